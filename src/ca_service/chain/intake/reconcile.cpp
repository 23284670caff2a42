/*
 * Walks a chain of early returns in which later checks rely on earlier ones: the answer's role and
 * asker head first, then the distance between the two sequence numbers, then the inflight copy
 * against our head and the standby's record. When several rules are broken, the order decides
 * which reason is reported.
 */
#include "ca_service/chain/intake/reconcile.h"

#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {
namespace {

ReconcileOutcome stay_closed(std::string reason) {
  return {std::string(ReconcileOutcome::STAY_CLOSED), std::move(reason)};
}

// The sign is tested before the cast, since a negative pre_seq would turn into a huge unsigned
// number.
bool inflight_follows(const StoredInflight& inflight, const Head& own) {
  return inflight.pre_seq >= 0 && static_cast<std::uint64_t>(inflight.pre_seq) == own.seq &&
         inflight.pre_hash == own.hash;
}

}  // namespace

ReconcileOutcome reconcile(const Head& own,
                           const std::optional<StoredInflight>& inflight,
                           const VerifiedAnswer& answer) {
  const Head& theirs = answer.head();
  if (answer.role() != "standby") return stay_closed("answer is not from the standby role");
  // The answer describes the standby relative to the head we asked with, so it says nothing
  // reliable once our head has moved.
  if (!answer.asker_head() || *answer.asker_head() != own) {
    return stay_closed("answer is for a different asker head");
  }
  if (theirs.seq == own.seq) {
    if (theirs.hash != own.hash) return stay_closed("fork at the same sequence number");
    if (inflight && !inflight_follows(*inflight, own)) {
      return stay_closed("inflight predecessor does not match the current head");
    }
    return {std::string(ReconcileOutcome::CLEAR), {}};
  }
  if (theirs.seq < own.seq) return stay_closed("standby head is lower than the active head");
  // With our head at 7, a standby at 8 passes and one at 9 stays closed.
  if (theirs.seq > own.seq + 1) return stay_closed("standby is ahead by more than one record");
  // The standby is exactly one record ahead.
  if (inflight && !inflight_follows(*inflight, own)) {
    return stay_closed("inflight predecessor does not match the current head");
  }
  // An answer one ahead whose query asked for no suffix passes verification without the record;
  // there is then nothing to apply.
  if (answer.suffix().empty()) return stay_closed("standby answer carries no record to apply");
  if (inflight) {
    std::optional<DecodedObject> record;
    try {
      record = decode(inflight->record_canonical);
    } catch (const ValueError&) {
      return stay_closed("inflight record is unreadable");
    }
    // Both records would take the same place after our head, so a differing hash means the standby
    // holds another record than the one written ahead here.
    if (record->hash() != answer.suffix().front().record.hash()) {
      return stay_closed("inflight record differs from the standby suffix");
    }
  }
  return {std::string(ReconcileOutcome::APPLY_ONE), {}};
}

}  // namespace ca_service::chain
