/*
 * Builds commands along two paths. parse_command takes received bytes and signatures, checks the
 * signature names and brings the signatures to raw bytes; it does not verify them, which is left
 * to check_command. make_command starts from field values, encodes and decodes them to get the
 * object, then signs it with the given keys. Both paths take the permitted signature names from
 * one table.
 */
#include "ca_service/chain/objects/command.h"

#include <algorithm>

#include "ca_service/base/quoted.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {

// A tag added here also needs a branch in signer_fp, check_signatures and check_command, whose
// last branches take whatever tag is left over.
const std::map<std::string_view, std::set<std::string_view>, std::less<>> SIGNATURE_NAMES = {
    {"permv1", {"sig"}},
    {"devenroll1", {"owner_sig", "device_sig"}},
    {"phonenroll1", {"sig", "phoneinv1_sig"}},
};

namespace {

// ['a', 'b']: sorted names in quoted form.
template <class Names>
std::string name_list(const Names& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) out += (i ? ", " : "") + quote(sorted[i]);
  return out + "]";
}

const std::set<std::string_view>& expected_names(const std::string& tag) {
  const auto it = SIGNATURE_NAMES.find(tag);
  if (it == SIGNATURE_NAMES.end()) throw FormatError(tag + " is not a command");
  return it->second;
}

template <class Map>
void check_names(const std::string& tag, const Map& given) {
  const std::set<std::string_view>& expected = expected_names(tag);
  std::vector<std::string> names;
  for (const auto& [name, sig] : given) names.push_back(name);
  // Map keys are unique, so equal counts plus membership mean equal sets. For devenroll1,
  // owner_sig alone fails on the count, and owner_sig with sig fails on membership.
  const bool same = names.size() == expected.size() &&
                    std::all_of(names.begin(), names.end(),
                                [&](const std::string& n) { return expected.contains(n); });
  if (!same) {
    throw FormatError(tag + ": expected signatures " + name_list(expected) + ", got " +
                      name_list(names));
  }
}

}  // namespace

// The hash is taken from the member obj_, since the parameter has been moved from; obj_ must
// therefore stay declared before hash_.
Command::Command(DecodedObject obj, Signatures signatures)
    : obj_(std::move(obj)), signatures_(std::move(signatures)), hash_(obj_.hash()) {}

const std::string& Command::signer_fp() const {
  if (tag() == "devenroll1") return field("owner_fp");
  if (tag() == "phonenroll1") return field("inviter_fp");
  return field("signer_fp");
}

void Command::validate_format() const {
  obj_.revalidate();
  check_names(tag(), signatures_);
}

Command parse_command(ByteView canonical,
                      const std::map<std::string, SignatureInput, std::less<>>& signatures) {
  DecodedObject obj = decode(canonical);
  check_names(obj.tag(), signatures);
  Signatures raw;
  for (const auto& [name, sig] : signatures) {
    try {
      raw.emplace(name, coerce_signature(sig));
    } catch (const ValueError& e) {
      throw FormatError("signature " + name + ": " + e.what(), name);
    }
  }
  Command cmd(std::move(obj), std::move(raw));
  cmd.validate_format();
  return cmd;
}

Command make_command(std::string_view tag, std::span<const std::string> values,
                     const std::map<std::string, const EVP_PKEY*, std::less<>>& signers) {
  // Checked before encoding, because the codec also knows tags that are not commands, such as
  // phoneinv1.
  const auto it = SIGNATURE_NAMES.find(tag);
  if (it == SIGNATURE_NAMES.end()) throw ValueError(std::string(tag) + " is not a command");
  DecodedObject obj = decode(encode(tag, values));
  const bool same = signers.size() == it->second.size() &&
                    std::all_of(signers.begin(), signers.end(),
                                [&](const auto& s) { return it->second.contains(s.first); });
  if (!same) {
    throw ValueError(std::string(tag) + ": expected signers " + name_list(it->second));
  }
  Signatures sigs;
  for (const auto& [name, key] : signers) {
    // check_signatures verifies over these same bytes, so the choice must change in both places
    // together.
    const Bytes signed_bytes = name == "phoneinv1_sig" ? phoneinv1_bytes(obj) : obj.canonical();
    sigs.emplace(name, sign_with_key(key, signed_bytes));
  }
  return Command(std::move(obj), std::move(sigs));
}

// The order is that of the phoneinv1 fields, since encode assigns names by position. The phone's
// key is not among them, so an inviter can sign before that key is known.
Bytes phoneinv1_bytes(const DecodedObject& enroll) {
  const std::vector<std::string> inv = {enroll.get("deployment_id"), enroll.get("invite_id"),
                                        enroll.get("inviter_fp"),    enroll.get("group_id"),
                                        enroll.get("role"),          enroll.get("issued_ts"),
                                        enroll.get("expires_ts")};
  return encode("phoneinv1", inv);
}

}  // namespace ca_service::chain
