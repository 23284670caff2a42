/*
 * Produces field values for each tag and kind in full_fields() order. sample_values() first fills
 * each field by its rule class, or through context_value() where the tag and kind can decide, then
 * patches fields that depend on one another, and last empties those that may be empty if asked.
 * That order matters because later steps overwrite earlier ones. all_tag_kinds() lists the pairs
 * to feed it.
 */
#include "samples.h"

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/field_rules.h"
#include "ca_service/chain/objects/specs.h"

namespace ca_service::chain::testing {

// Generated once per process: the tests compare values, never fixed bytes of these keys.
const std::string& point_a() {
  static const std::string p = hex_encode(ossl::p256_uncompressed_point(ossl::generate_p256().get()));
  return p;
}
const std::string& point_b() {
  static const std::string p = hex_encode(ossl::p256_uncompressed_point(ossl::generate_p256().get()));
  return p;
}

std::string fp_of(std::string_view hex) { return ossl::sha256_hex(hex_decode(hex)); }

namespace {

// `kind` must hold a value for a field named "action" and for the "kind" of ctl1. A name with no
// case here gives an empty string.
std::string context_value(std::string_view tag, std::optional<std::string_view> kind,
                          std::string_view name) {
  if (name == "action" || (name == "kind" && tag == "ctl1")) return std::string(*kind);
  if (name == "kind") return tag == "row.used" ? "invite_id" : "genesis";
  if (name == "role") {
    if (tag == "ctla1") return "active";
    return "user";
  }
  if (name == "state") return "live";
  if (name == "purpose") return "head";
  if (name == "result") return "stored";
  if (name == "code") return tag == "permref1" ? "conflict" : "";
  if (name == "cmd_kind") return "permv1";
  if (name == "device_key_type") return "p256";
  if (name == "reuse_old_state") return "off";
  return "";
}

}  // namespace

std::vector<std::string> sample_values(std::string_view tag, std::optional<std::string_view> kind,
                                       bool minimal) {
  const FieldList& names = full_fields(tag, kind);
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    std::string v;
    switch (rule_class(name)) {
      case RuleClass::id: v = "id." + std::string(name); break;
      case RuleClass::hostname: v = "host-1.example.org"; break;
      case RuleClass::timestamp: v = "2025-01-02T03:04:05Z"; break;
      case RuleClass::hash:
      case RuleClass::hex64: v = ossl::sha256_hex(as_bytes(name)); break;
      // Standby keys get the second point, so a standby key differs from the other P-256 keys of
      // the same object.
      case RuleClass::p256: v = name.starts_with("standby") ? point_b() : point_a(); break;
      case RuleClass::hex: v = point_a(); break;
      case RuleClass::integer: v = "7"; break;
      case RuleClass::boolean: v = "1"; break;
      case RuleClass::list: v = ossl::sha256_hex(as_bytes("a")) + "," + ossl::sha256_hex(as_bytes("b")); break;
      case RuleClass::context: v = context_value(tag, kind, name); break;
    }
    out.push_back(v);
  }
  const auto set = [&](std::string_view name, std::string value) {
    // `out` runs parallel to `names`; a name the object lacks changes nothing.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) out[i] = std::move(value);
    }
  };
  // Puts in the fingerprint of point_a(), the value that P-256 fields outside the standby ones
  // were given. The two agree because point_a() returns the same point on each call.
  if (tag == "row.root" || (tag == "ctl1" && kind == "genesis")) set("root_fp", fp_of(point_a()));
  if (tag == "row.phone") set("phone_fp", fp_of(point_a()));
  if (tag == "row.server" && !minimal) set("state", "tomb");
  if (tag == "ctl1" && kind == "genesis") {
    set("pair_generation", "1");
    set("epoch", "1");
    set("prev_profile_hash", std::string(64, '0'));
  }
  // An activation names the epoch before the new one, here 6 and 7, and no standby, as
  // ReplacementWorld::activation() also does.
  if (tag == "ctl1" && kind == "activate") {
    set("expected_epoch", "6");
    set("epoch", "7");
    for (const char* f : {"standby_ca_id", "standby_record_pub", "standby_ssh_fp"}) set(f, "");
  }
  if (minimal) {
    const bool keep_standby = tag == "ctl1" && kind == "genesis";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // may_be_empty() judges one field at a time; the standby fields of a genesis are kept
      // whatever it says.
      if (may_be_empty(tag, kind, names[i]) && !(keep_standby && names[i].starts_with("standby"))) {
        out[i].clear();
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> all_tag_kinds() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const std::string_view tag : ALL_TAGS) {
    const ObjectSpec& spec = SPECS.at(tag);
    if (spec.variants.empty()) {
      out.emplace_back(std::string(tag), std::nullopt);
    } else {
      for (const auto& [kind, fields] : spec.variants) out.emplace_back(std::string(tag), std::string(kind));
    }
  }
  return out;
}

}  // namespace ca_service::chain::testing
