/*
 * Decides whether a single field value is well formed, given the tag and kind of the object that
 * holds it. A field name maps to one rule class through a table built from the header's name
 * lists, and check_field runs that class's test and turns a failure into a FormatError naming the
 * field. Empty values are settled first by may_be_empty, so the class tests can rely on having at
 * least one character. Context fields are the exception to one rule per name, as their accepted
 * values depend on the tag and sometimes on the kind. FieldValues and int_value serve the
 * cross-field checks that follow.
 */
#include "ca_service/chain/objects/field_rules.h"

#include <charconv>
#include <map>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/chain/objects/format_error.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/objects/value_sets.h"

namespace ca_service::chain {
namespace {

using Classes = std::map<std::string_view, RuleClass, std::less<>>;

// Built once on first use and read-only afterwards. The keys are views of string literals in the
// header's constant arrays, so they stay valid for the whole run.
const Classes& classes() {
  static const Classes map = [] {
    Classes out;
    const auto add = [&](const auto& names, RuleClass cls) {
      // emplace does not overwrite, so a name listed in two arrays would keep the class that is
      // added first.
      for (const std::string_view name : names) out.emplace(name, cls);
    };
    add(ID_FIELDS, RuleClass::id);
    add(HOSTNAME_FIELDS, RuleClass::hostname);
    add(TIMESTAMP_FIELDS, RuleClass::timestamp);
    add(HASH_FIELDS, RuleClass::hash);
    add(P256_FIELDS, RuleClass::p256);
    add(HEX_FIELDS, RuleClass::hex);
    add(HEX64_FIELDS, RuleClass::hex64);
    add(INT_FIELDS, RuleClass::integer);
    add(BOOL_FIELDS, RuleClass::boolean);
    add(LIST_FIELDS, RuleClass::list);
    add(CONTEXT_FIELDS, RuleClass::context);
    return out;
  }();
  return map;
}

// Spelled out as ASCII ranges so that the answer does not depend on the process locale, as isalnum
// would.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

bool is_lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view check_id(std::string_view v) {
  // Only the upper bound is tested: check_field has already dealt with the empty value, which
  // gives the lower bound of 1.
  if (v.size() > 64) return "must be 1-64 chars of [A-Za-z0-9._-]";
  for (const char c : v) {
    if (!is_id_char(c)) return "must be 1-64 chars of [A-Za-z0-9._-]";
  }
  return {};
}

std::string_view check_hostname(std::string_view v) {
  if (v.size() > 253) return "must be a lowercase ASCII hostname";
  for (const char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      return "must be a lowercase ASCII hostname";
    }
  }
  // Refusing outer dots and double dots here guarantees that every label cut out below has at
  // least one character, which its front() and back() calls need.
  if (v.front() == '.' || v.back() == '.') return "must not start or end with a dot";
  if (v.find("..") != std::string_view::npos) return "must not contain an empty label";
  std::size_t start = 0;
  // Walks the labels between dots. For "a1.b" the first label is positions 0 to 1 and start
  // becomes 3; the second ends at 4, start becomes 5, and 5 is past the size of 4, which ends the
  // loop.
  while (start <= v.size()) {
    std::size_t end = v.find('.', start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view label = v.substr(start, end - start);
    if (label.size() > 63) return "a label must be 1-63 chars";
    if (label.front() == '-' || label.back() == '-') return "a label must not start or end with '-'";
    start = end + 1;
  }
  return {};
}

bool is_hex64(std::string_view v) { return is_lower_hex(v, 64); }

std::string_view check_hex(std::string_view v) {
  if (v.empty() || v.size() % 2 != 0) return "must be an even-length lowercase hex string";
  for (const char c : v) {
    if (!is_lower_hex_char(c)) return "must be an even-length lowercase hex string";
  }
  return {};
}

// The group is created on the first call and owned by the static, so callers borrow the pointer
// and must not free it.
const EC_GROUP* p256_group() {
  static const ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

std::string_view check_p256(std::string_view v) {
  if (const auto bad = check_hex(v); !bad.empty()) return bad;
  // 130 hex characters are 65 bytes: the 04 prefix and two 32-byte coordinates. Insisting on the
  // prefix shuts out the compressed form, so a point has just one accepted text and equal keys
  // compare equal as strings.
  if (v.size() != 130 || v.substr(0, 2) != "04") {
    return "must be a 65-byte uncompressed P-256 point";
  }
  const Bytes raw = hex_decode(v);
  const ossl::EcPoint point(EC_POINT_new(p256_group()));
  // The order matters: the allocation is tested before the point is used, and the curve test runs
  // only on a point that was decoded. A failed allocation is therefore reported like a point off
  // the curve.
  const bool on_curve =
      point && EC_POINT_oct2point(p256_group(), point.get(), raw.data(), raw.size(), nullptr) == 1 &&
      EC_POINT_is_on_curve(p256_group(), point.get(), nullptr) == 1;
  if (!on_curve) {
    ossl::last_error();  // leaves no stale OpenSSL error behind for an unrelated caller
    return "point is not on P-256";
  }
  return {};
}

std::string_view check_int(std::string_view v) {
  // Zero is the one number that may start with 0, so "0" passes and "007" does not. Each number
  // thus has a single text form. Size is not limited here; int_value finds out whether it fits in
  // 64 bits.
  if (v == "0") return {};
  if (v.front() < '1' || v.front() > '9') return "must be a decimal integer without sign or leading zero";
  for (const char c : v) {
    if (c < '0' || c > '9') return "must be a decimal integer without sign or leading zero";
  }
  return {};
}

std::string_view check_list(std::string_view v) {
  std::size_t start = 0;
  // Each item ends at a comma or at the end of the text. After a trailing comma start equals the
  // size, the last item is empty and fails the hex test, so "<item>," is refused, as is a doubled
  // comma.
  while (true) {
    const std::size_t comma = v.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? v.size() : comma;
    if (!is_hex64(v.substr(start, end - start))) return "list items must be 64 lowercase hex chars";
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// The error quotes the rejected value after the text in what, and carries the field name
// separately so that callers can read it.
template <std::size_t N>
void require_in(const std::array<std::string_view, N>& set, std::string_view value,
                std::string_view what, std::string_view name) {
  if (!contains(set, value)) {
    throw FormatError(std::string(what) + " " + quote(value), std::string(name));
  }
}

// Raised when a known field turns up under a tag for which no value set exists, whatever the value
// is.
[[noreturn]] void undefined_for(std::string_view name, std::string_view tag) {
  throw FormatError(std::string(name) + " is not defined for " + std::string(tag),
                    std::string(name));
}

// Picks the value set by field name first and then, where one name has several meanings, by tag
// and kind. A role is held to ROLES in row.member, to GROUP_ROLES in an invitation and to
// ACTIVE_ROLES in ctla1.
void check_context(std::string_view tag, std::optional<std::string_view> kind,
                   std::string_view name, std::string_view v) {
  if (name == "action") {
    if (tag != "permv1" || !PERMV1_ACTIONS.contains(v)) {
      throw FormatError("unknown action " + quote(v), std::string(name));
    }
  } else if (name == "role") {
    if (tag == "row.member") {
      require_in(ROLES, v, "invalid role", name);
    } else if (tag == "phoneinv1" || tag == "phonenroll1" ||
               (tag == "permv1" && kind == "member.set_role")) {
      require_in(GROUP_ROLES, v, "invalid role", name);
    } else if (tag == "ctla1") {
      require_in(ACTIVE_ROLES, v, "invalid role", name);
    } else {
      undefined_for(name, tag);
    }
  } else if (name == "kind") {
    if (tag == "ctl1" || tag == "ctlr1") {
      if (!CTL1_KINDS.contains(v)) throw FormatError("invalid kind " + quote(v), std::string(name));
    } else if (tag == "row.used") {
      require_in(USED_KINDS, v, "invalid kind", name);
    } else {
      undefined_for(name, tag);
    }
  } else if (name == "state") {
    require_in(STATES, v, "invalid state", name);
  } else if (name == "purpose") {
    require_in(POLICY_PURPOSES, v, "invalid purpose", name);
  } else if (name == "result") {
    require_in(RESULTS, v, "invalid result", name);
  } else if (name == "code") {
    if (tag == "permref1") {
      require_in(REFUSAL_CODES, v, "unknown refusal code", name);
    } else if (tag == "ctlr1") {
      require_in(CTL_REJECT_CODES, v, "unknown control rejection code", name);
    } else {
      undefined_for(name, tag);
    }
  } else if (name == "cmd_kind") {
    require_in(CMD_KINDS, v, "invalid cmd_kind", name);
  } else if (name == "device_key_type") {
    require_in(DEVICE_KEY_TYPES, v, "invalid device_key_type", name);
  } else if (name == "reuse_old_state") {
    require_in(REUSE_OLD_STATES, v, "invalid reuse_old_state", name);
  } else {
    // Reached only when a name was added to CONTEXT_FIELDS without a branch above. That is a
    // mistake in the program and not in the input, hence logic_error instead of FormatError.
    throw std::logic_error("context field without a value set: " + std::string(name));
  }
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_standby(std::string_view name) {
  return one_of(name, {"standby_ca_id", "standby_record_pub", "standby_ssh_fp"});
}

}  // namespace

RuleClass rule_class(std::string_view name) {
  const auto it = classes().find(name);
  if (it == classes().end()) throw std::logic_error("field without a rule: " + std::string(name));
  return it->second;
}

// Derived from the class table, so a name added to one of the lists there shows up here with no
// second list to maintain.
const std::set<std::string_view, std::less<>>& rule_names() {
  static const std::set<std::string_view, std::less<>> names = [] {
    std::set<std::string_view, std::less<>> out;
    for (const auto& [name, cls] : classes()) out.insert(name);
    return out;
  }();
  return names;
}

// Looks at one field without its neighbours; whether empty fields must go together is left to the
// cross-field checks. The answer is false unless a line here grants the exception, so the fields
// of a new tag are mandatory until they are listed.
bool may_be_empty(std::string_view tag, std::optional<std::string_view> kind,
                  std::string_view name) {
  // Stands before the tag tests because it holds for every tag: the empty text is how a list with
  // no items is written.
  if (name == "ca_ssh_fps") return true;
  if (tag == "permv1") {
    return kind == "server.add" && one_of(name, {"reuse_old_server_id", "reuse_old_hostname",
                                                 "reuse_statement_ts", "reuse_old_state",
                                                 "reuse_nonce"});
  }
  if (tag == "row.server") return name == "reuse_after";
  if (tag == "pairprof1") return is_standby(name);
  if (tag == "ctl1") {
    // The three kinds share this allowance and part ways in check_cross_fields: genesis must fill
    // the standby, activate must leave it empty, and replace.commit may do either as a whole.
    if (kind == "genesis" || kind == "activate" || kind == "replace.commit") {
      return is_standby(name);
    }
    return kind == "replace.prepare" && one_of(name, {"failed_ca_id", "failed_record_fp",
                                                      "pending_cmd_hash", "pending_received_at"});
  }
  if (tag == "manifest1") return one_of(name, {"pending_cmd_hash", "pending_received_at"});
  if (tag == "ctlq1") {
    return one_of(name, {"asker_pair_generation", "asker_epoch", "asker_seq", "asker_hash",
                         "from_seq", "lookup_id"});
  }
  if (tag == "ctla1") {
    return one_of(name, {"from_seq", "suffix_hash", "pending_cmd_hash", "pending_received_at",
                         "manifest_hash", "attached_hash"});
  }
  if (tag == "ctlr1") return one_of(name, {"code", "nonce"});
  if (tag == "permref1") return name == "cmd_id";
  return false;
}

void check_field(std::string_view tag, std::optional<std::string_view> kind,
                 std::string_view name, std::string_view value) {
  // Looked up before the empty test, so an unknown field name throws even when its value is empty.
  const RuleClass cls = rule_class(name);
  // The single place where emptiness is decided. The class tests below call front() and back()
  // without a guard, so this must stay ahead of the switch.
  if (value.empty()) {
    if (may_be_empty(tag, kind, name)) return;
    throw FormatError("field must not be empty", std::string(name));
  }
  std::string_view bad;
  switch (cls) {
    case RuleClass::id: bad = check_id(value); break;
    case RuleClass::hostname: bad = check_hostname(value); break;
    case RuleClass::timestamp:
      try {
        // Called only for its check, and the parsed time is dropped. The reason is thrown again
        // with this field's name attached.
        parse_timestamp(value);
      } catch (const FormatError& e) {
        throw FormatError(e.reason(), std::string(name));
      }
      break;
    case RuleClass::hash:
    case RuleClass::hex64:
      if (!is_hex64(value)) bad = "must be 64 lowercase hex chars";
      break;
    case RuleClass::p256: bad = check_p256(value); break;
    case RuleClass::hex: bad = check_hex(value); break;
    case RuleClass::integer: bad = check_int(value); break;
    case RuleClass::boolean:
      if (value != "0" && value != "1") bad = "must be 0 or 1";
      break;
    case RuleClass::list: bad = check_list(value); break;
    case RuleClass::context: check_context(tag, kind, name, value); break;
  }
  // Most tests hand back a reason as text, empty meaning valid, and it gets its field name here.
  // The timestamp and context tests throw on their own and leave bad empty.
  if (!bad.empty()) throw FormatError(std::string(bad), std::string(name));
}

// Finds the value by the position of its name, stopping at the shorter of the two sequences. The
// object owns neither names nor values, so both must outlive it and any view returned from it.
std::string_view FieldValues::get(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i) {
    if (names_[i] == name) return values_[i];
  }
  throw std::out_of_range("no field " + std::string(name));
}

std::optional<std::uint64_t> int_value(std::string_view text) {
  std::uint64_t out = 0;
  // The end test makes sure the whole text was used. 18446744073709551615 is returned as a number,
  // while 18446744073709551616 is out of range and gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace ca_service::chain
