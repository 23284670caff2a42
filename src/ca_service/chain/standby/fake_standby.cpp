/*
 * Answers ACK requests in process with a real signature but no store behind it. The constructor
 * makes sure the signer is the profile's standby key. ack then runs the shared standby check on
 * records other than a genesis and signs the acknowledgement with build_ack.
 */
#include "ca_service/chain/standby/fake_standby.h"

#include <charconv>

#include "ca_service/chain/standby/standby_check.h"

namespace ca_service::chain {

FakeStandby::FakeStandby(DecodedObject profile, TableSource current_table,
                         const RecordSigner& signer)
    : profile_(std::move(profile)),
      current_table_(std::move(current_table)),
      signer_(signer),
      fingerprint_(signer_fingerprint(signer)),
      standby_ca_id_(profile_.get("standby_ca_id")) {
  if (fingerprint_ != profile_key_fp(profile_, "standby_record_pub")) {
    throw ValueError("fake standby key does not match the profile standby key");
  }
}

FakeStandby::FakeStandby(DecodedObject profile, Table table, const RecordSigner& signer)
    : FakeStandby(std::move(profile), [table = std::move(table)] { return table; }, signer) {}

AckObject FakeStandby::ack(const DecodedObject& record, ByteView record_sig,
                           ByteView command_canonical, const Signatures& command_sigs) {
  if (record.get("cmd_kind") != "genesis") {
    const std::string& seq_text = record.get("seq");
    std::uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
    // Rejects overflow, trailing characters such as "12x", and zero, for which seq - 1 below would
    // wrap to the largest 64-bit value.
    if (ec != std::errc() || end != seq_text.data() + seq_text.size() || seq == 0) {
      throw StandbyRefusal("conflict", "record does not extend our head");
    }
    // A record with seq 8 is checked against a head at 7, so successive calls need not form a
    // chain.
    check_standby_record(profile_, current_table_(), Head{seq - 1, record.get("prev_hash")},
                         record, record_sig, command_canonical, command_sigs);
  }
  return build_ack(record, standby_ca_id_, fingerprint_, signer_);
}

}  // namespace ca_service::chain
