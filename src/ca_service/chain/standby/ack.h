#pragma once

// The standby CA's signed acknowledgement (`permack1`) of one chain record, the port through
// which the active CA asks for it, and its verification. The active CA commits a record only
// with an ACK that verify_ack accepts, so no record is committed that the standby did not
// re-check and store first.

#include <optional>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::chain {


// A chain record and the active CA's signature of it.
struct SignedRecord {
  DecodedObject record;
  Bytes sig;
};

// A decoded `permack1` and the standby's signature over its canonical bytes. Immutable.
// `stored_record` is set only when the standby answered a genesis with the genesis it had
// already stored, whose record differs from the one offered (a resent genesis builds its record
// with a new intake time): the ACK acknowledges that stored record, not the offered one.
class AckObject {
 public:
  AckObject(DecodedObject object, Bytes sig, std::optional<SignedRecord> stored_record = {})
      : object_(std::move(object)), sig_(std::move(sig)), stored_record_(std::move(stored_record)) {}
  const DecodedObject& object() const { return object_; }
  const Bytes& sig() const { return sig_; }
  const Bytes& canonical() const { return object_.canonical(); }
  const std::optional<SignedRecord>& stored_record() const { return stored_record_; }

 private:
  DecodedObject object_;
  Bytes sig_;
  std::optional<SignedRecord> stored_record_;
};

// An unsigned refusal of the standby: "not_accepting" (it will not ACK this record),
// "conflict" (the record collides with its chain) or "behind" (it lacks earlier records).
class StandbyRefusal : public ValueError {
 public:
  explicit StandbyRefusal(std::string code, std::string message = {})
      : ValueError(message.empty() ? code : message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// An ACK that does not prove the standby stored this record. `field` names the ACK or record
// field at fault, or "tag", "signature", "standby".
class AckError : public ValueError {
 public:
  explicit AckError(std::string field, std::string message = {})
      : ValueError(message.empty() ? "invalid permack1 field " + field : message),
        field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Where the active CA asks for an ACK: the standby in process, or its transport.
class StandbyPort {
 public:
  virtual ~StandbyPort() = default;
  // The ACK of `record`, carrying the command `command_canonical` with `command_sigs`. A
  // refusal is a StandbyRefusal; any other failure is raised as it is. A genesis whose `ctl1`
  // the standby already stored under another record is answered with that record's ACK and
  // the record itself (AckObject::stored_record), which the caller verifies before it uses it.
  virtual AckObject ack(const DecodedObject& record, ByteView record_sig,
                        ByteView command_canonical, const Signatures& command_sigs) = 0;
};

// The fingerprint of the raw P-256 key a profile holds in `field` ("active_record_pub",
// "standby_record_pub"), or empty text when the field holds no such key (a profile that names
// no standby).
std::string profile_key_fp(const DecodedObject& profile, std::string_view field);

// The `permack1` of `record` for the standby `standby_ca_id` whose record key has fingerprint
// `standby_record_fp`, signed by `signer`. The signer is not checked against the fingerprint:
// callers compare identities before they sign.
AckObject build_ack(const DecodedObject& record, std::string_view standby_ca_id,
                    std::string_view standby_record_fp, const RecordSigner& signer);

// Accepts an ACK only when it acknowledges exactly `record`, which carries `command` (the
// decoded command, or the genesis `ctl1`), under `profile`, and is signed by the profile's
// standby key. Fields are checked in a fixed order and the first fault is thrown as AckError.
// A profile without a standby accepts no ACK.
void verify_ack(const DecodedObject& profile, const DecodedObject& record,
                const DecodedObject& command, const AckObject& ack);

}  // namespace ca_service::chain
