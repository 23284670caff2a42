#pragma once

// A permission command as it travels: its decoded canonical object and its named signatures.
//
//   permv1       sig            by the key named in signer_fp (an enrolled phone or the root)
//   devenroll1   owner_sig      by the key named in owner_fp
//                device_sig     by the device key in device_pubkey_hex
//   phonenroll1  sig            by the new phone key in phone_pubkey_hex
//                phoneinv1_sig  by the key named in inviter_fp, over the rebuilt phoneinv1 bytes

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

inline constexpr std::array<std::string_view, 3> COMMAND_TAGS = {"permv1", "devenroll1",
                                                                 "phonenroll1"};
// Command tag -> the names of the signatures it carries.
extern const std::map<std::string_view, std::set<std::string_view>, std::less<>> SIGNATURE_NAMES;

using Signatures = std::map<std::string, Bytes, std::less<>>;

// Immutable. Built by parse_command or make_command, which check the transport shape.
class Command {
 public:
  const DecodedObject& obj() const { return obj_; }
  const Signatures& signatures() const { return signatures_; }

  const std::string& tag() const { return obj_.tag(); }
  // The permv1 action; absent for the other tags.
  const std::optional<std::string>& kind() const { return obj_.kind(); }
  const Bytes& canonical() const { return obj_.canonical(); }
  const std::string& hash() const { return hash_; }
  const std::string& field(std::string_view name) const { return obj_.get(name); }
  const std::string& deployment_id() const { return field("deployment_id"); }
  const std::string& cmd_id() const { return field("cmd_id"); }
  const std::string& base_seq() const { return field("base_seq"); }
  const std::string& base_hash() const { return field("base_hash"); }
  // signer_fp of a permv1, owner_fp of a devenroll1, inviter_fp of a phonenroll1.
  const std::string& signer_fp() const;

  // Throws FormatError unless the object re-encodes to its own bytes, the tag is a command tag
  // and the signature names are exactly the tag's.
  void validate_format() const;

 private:
  friend Command parse_command(ByteView, const std::map<std::string, SignatureInput, std::less<>>&);
  friend Command make_command(std::string_view, std::span<const std::string>,
                              const std::map<std::string, const EVP_PKEY*, std::less<>>&);
  Command(DecodedObject obj, Signatures signatures);

  DecodedObject obj_;
  Signatures signatures_;
  std::string hash_;
};

// Decodes a command and its signatures (base64 text strictly decoded, or raw bytes). Throws
// FormatError: "<tag> is not a command", "<tag>: expected signatures [...], got [...]",
// "signature <name>: <base64 error>", or any decoding error.
Command parse_command(ByteView canonical,
                      const std::map<std::string, SignatureInput, std::less<>>& signatures);
inline Command parse_command(std::string_view canonical,
                             const std::map<std::string, SignatureInput, std::less<>>& signatures) {
  return parse_command(as_bytes(canonical), signatures);
}

// The same for signatures already held as raw bytes (as the store keeps them).
inline Command parse_command(ByteView canonical, const Signatures& signatures) {
  std::map<std::string, SignatureInput, std::less<>> inputs;
  for (const auto& [name, sig] : signatures) inputs.emplace(name, sig);
  return parse_command(canonical, inputs);
}

// Encodes, decodes and signs a command with one private key per signature name. Throws
// ValueError "<tag> is not a command", "<tag>: expected signers [...]", or encoding errors.
Command make_command(std::string_view tag, std::span<const std::string> values,
                     const std::map<std::string, const EVP_PKEY*, std::less<>>& signers);

// The canonical phoneinv1 bytes rebuilt from a phonenroll1's like-named fields.
Bytes phoneinv1_bytes(const DecodedObject& phonenroll);

}  // namespace ca_service::chain
