// The cross-field checks of each tag and kind (declared in field_rules.h). They run after every
// field passed its own rule, so each value here already has the form of its class.

#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/field_rules.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {
namespace {

// Cross-field failures carry no field name, since the breach lies between fields, so the error
// text is the reason alone.
[[noreturn]] void fail(std::string reason) { throw FormatError(std::move(reason)); }

// Hashes the decoded key bytes, not the hex text: a 130-character P-256 key is hashed as 65 bytes.
// The field rules have already held the key to well-formed hex, which the decoding relies on.
bool is_fingerprint_of(std::string_view fp, std::string_view pubkey_hex) {
  return ossl::sha256_hex(hex_decode(pubkey_hex)) == fp;
}

// True when all named fields are empty or all are set.
bool all_or_none(const FieldValues& v, std::initializer_list<std::string_view> names) {
  // Counts the filled fields: 0 of 3 or 3 of 3 passes, while 1 or 2 of 3 fails. Each name must
  // exist in the object, because get throws std::out_of_range for a name it lacks.
  std::size_t set = 0;
  for (const std::string_view name : names) set += v.get(name).empty() ? 0 : 1;
  return set == 0 || set == names.size();
}

void standby_all_or_none(const FieldValues& v) {
  if (!all_or_none(v, {"standby_ca_id", "standby_record_pub", "standby_ssh_fp"})) {
    fail("the three standby fields must be all empty or all set");
  }
}

void pending_pair(const FieldValues& v) {
  if (!all_or_none(v, {"pending_cmd_hash", "pending_received_at"})) {
    fail("pending_cmd_hash and pending_received_at must be both empty or both set");
  }
}

// Pins the values that the field rules leave open for a genesis object: the integer rule takes any
// epoch and the hash rule any 64 hex characters, but here only 1 and the all-zero hash pass.
void check_genesis(const FieldValues& v) {
  if (!is_fingerprint_of(v.get("root_fp"), v.get("root_pubkey_hex"))) {
    fail("root_fp is not sha256(root_pubkey_hex)");
  }
  if (v.get("pair_generation") != "1" || v.get("epoch") != "1") {
    fail("genesis pair_generation and epoch must be 1");
  }
  if (v.get("prev_profile_hash") != std::string(64, '0')) {
    fail("genesis prev_profile_hash must be 64 zeros");
  }
  // may_be_empty lets genesis leave the standby fields empty, so this test is what makes them
  // mandatory. It also has to precede the two comparisons below, which would accept an empty
  // standby as different from the active side.
  if (v.get("standby_ca_id").empty() || v.get("standby_record_pub").empty() ||
      v.get("standby_ssh_fp").empty()) {
    fail("genesis must carry a complete standby (contract §12)");
  }
  if (v.get("standby_ca_id") == v.get("active_ca_id")) {
    fail("genesis standby ca_id must differ from active_ca_id (contract §2)");
  }
  // Comparing text is enough to compare keys: the p256 rule admits one spelling for each point,
  // uncompressed and in lowercase hex.
  if (v.get("standby_record_pub") == v.get("active_record_pub")) {
    fail("genesis standby record key must differ from active_record_pub (contract §2)");
  }
}

void check_activate(const FieldValues& v) {
  if (v.get("isolation_confirmed") != "1") fail("isolation_confirmed must be 1");
  // The integer rule sets no upper limit, so a long digit string can reach this point, and
  // int_value then returns nothing for it.
  const auto expected = int_value(v.get("expected_epoch"));
  const auto epoch = int_value(v.get("epoch"));
  // Compared exactly in 64 bits: a value that does not fit, or whose successor would not, is
  // refused rather than wrapped.
  if (!expected || !epoch || *expected == UINT64_MAX) fail("epoch is too large");
  // An expected_epoch of 4 demands epoch 5. The largest pair that passes is 18446744073709551614
  // with 18446744073709551615; the addition cannot wrap, because the maximum was refused above.
  if (*epoch != *expected + 1) fail("the profile epoch must equal expected_epoch + 1");
  // The field rules accept the standby fields of an activate both filled and empty; only the empty
  // form gets past this test.
  if (!v.get("standby_ca_id").empty() || !v.get("standby_record_pub").empty() ||
      !v.get("standby_ssh_fp").empty()) {
    fail("activate must have no standby");
  }
}

// The hex rule for device_pubkey_hex accepts any even length, as the right form depends on
// device_key_type. That choice can only be made here, where both values are at hand.
void check_device_key(const FieldValues& v) {
  const std::string_view key = v.get("device_pubkey_hex");
  if (v.get("device_key_type") == "p256") {
    try {
      // Borrows the tag and name of another P-256 field so that the length, prefix and curve tests
      // are not written twice. The catch then puts device_pubkey_hex in place of the borrowed
      // name, so the error points at the field the object really has.
      check_field("row.root", std::nullopt, "root_pubkey_hex", key);  // the whole p256 rule
    } catch (const FormatError& e) {
      throw FormatError(e.reason(), "device_pubkey_hex");
    }
  } else if (key.size() != 64) {
    // Every key type other than p256 lands here and needs 64 hex characters, which decode to 32
    // bytes.
    throw FormatError("an ed25519 device key must be 32 bytes", "device_pubkey_hex");
  }
}

}  // namespace

void check_cross_fields(std::string_view tag, std::optional<std::string_view> kind,
                        const FieldValues& v) {
  // Tag and kind select the checks, and a combination without a branch passes with none. An absent
  // kind compares unequal to every literal, so it selects no kind-specific branch.
  if (tag == "permv1") {
    if (kind == "server.add" &&
        !all_or_none(v, {"reuse_old_server_id", "reuse_old_hostname", "reuse_statement_ts",
                         "reuse_old_state", "reuse_nonce"})) {
      fail("the five reuse fields must be all empty or all set");
    }
  } else if (tag == "row.root") {
    if (!is_fingerprint_of(v.get("root_fp"), v.get("root_pubkey_hex"))) {
      fail("root_fp is not sha256(root_pubkey_hex)");
    }
  } else if (tag == "row.phone") {
    if (!is_fingerprint_of(v.get("phone_fp"), v.get("phone_pubkey_hex"))) {
      fail("phone_fp is not sha256(phone_pubkey_hex)");
    }
  } else if (tag == "row.server") {
    // State and reuse_after have to agree: live goes with an empty time and tomb with a filled
    // one. Code that later reads reuse_after from a tomb row can therefore parse it without
    // testing for empty.
    const bool empty_after = v.get("reuse_after").empty();
    if (v.get("state") == "live" && !empty_after) {
      fail("a live server must have an empty reuse_after");
    }
    if (v.get("state") == "tomb" && empty_after) fail("a tomb server must carry reuse_after");
  } else if (tag == "pairprof1") {
    standby_all_or_none(v);
  } else if (tag == "ctl1") {
    if (kind == "genesis") {
      check_genesis(v);
    } else if (kind == "activate") {
      check_activate(v);
    } else if (kind == "replace.commit") {
      standby_all_or_none(v);
    } else if (kind == "replace.prepare") {
      // The failed pair and the pending pair are tested separately, so a prepare may carry either
      // one, both or neither.
      if (v.get("isolation_confirmed") != "1") fail("isolation_confirmed must be 1");
      if (!all_or_none(v, {"failed_ca_id", "failed_record_fp"})) {
        fail("failed_ca_id and failed_record_fp must be both empty or both set");
      }
      pending_pair(v);
    } else if (kind == "replace.abort") {
      if (v.get("new_isolated") != "1") fail("new_isolated must be 1");
    }
  } else if (tag == "manifest1") {
    pending_pair(v);
  } else if (tag == "ctlq1") {
    // may_be_empty knows the tag but not the purpose, so it lets the asker fields be empty in
    // every query. This test narrows that to purpose head; from_seq stays optional for all
    // purposes.
    if (v.get("purpose") != "head" &&
        (v.get("asker_pair_generation").empty() || v.get("asker_epoch").empty() ||
         v.get("asker_seq").empty() || v.get("asker_hash").empty())) {
      fail("asker fields are required unless purpose is head");
    }
    if (v.get("purpose") == "lookup_control" && v.get("lookup_id").empty()) {
      fail("lookup_control requires lookup_id");
    }
  } else if (tag == "ctla1") {
    // These two fields stand or fall together, independently of the pending pair below. The
    // manifest_hash and attached_hash fields may also be empty and are tied to nothing here.
    if (!all_or_none(v, {"from_seq", "suffix_hash"})) {
      fail("from_seq and suffix_hash must be both empty or both set");
    }
    pending_pair(v);
  } else if (tag == "ctlr1") {
    // The field rule allows an empty code whatever the result is; these two tests bind it, so a
    // stored answer has no code and a rejected one always names its reason.
    if (v.get("result") == "stored" && !v.get("code").empty()) {
      fail("a stored ctlr1 must have an empty code");
    }
    if (v.get("result") == "rejected" && v.get("code").empty()) {
      fail("a rejected ctlr1 must carry a code");
    }
  } else if (tag == "devenroll1") {
    check_device_key(v);
  }
}

}  // namespace ca_service::chain
