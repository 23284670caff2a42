/*
 * Works out from the chain's profile history when each CA was the active one, then holds the times
 * in the ledgers against that. Control runs through three steps: the history is read from one
 * store and sorted, the sorted profiles are joined with the root's sending times into intervals,
 * and each ledger is judged against the intervals of its own CA. The middle step relies on the
 * order the first one gives, since it only ever looks at the last interval it made.
 */
#include "chaos/signing_times.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "ca_service/base/time.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/core/sqlite.h"

namespace ca_service::testing::chaos {
namespace {

// (generation, epoch) as numbers, for ordering; the store holds them as decimal text.
std::tuple<unsigned long long, unsigned long long> order_key(const ProfileStep& step) {
  // Compared as text, epoch "10" would come before "9"; as numbers (1, 9) comes before (1, 10).
  // std::stoull throws on text that does not start with a number.
  return {std::stoull(step.pair_generation), std::stoull(step.epoch)};
}

// `from` belongs to the interval and `until` does not, so at the instant of a hand-over only the
// CA taking over is inside.
bool inside(const std::vector<const ActiveInterval*>& intervals, SystemTime at) {
  return std::any_of(intervals.begin(), intervals.end(), [&](const ActiveInterval* interval) {
    return at >= interval->from && (!interval->until || at < *interval->until);
  });
}

std::string time_text(SystemTime at) { return ca_timestamp(at); }

}  // namespace

std::vector<ProfileStep> read_profile_history(const std::filesystem::path& store) {
  core::Connection db(store.string());
  // Lets a read wait up to 5 s for another connection's lock before it fails as busy.
  db.exec("PRAGMA busy_timeout = 5000");
  // An object absent from perm_control_object gives an empty control_id instead of dropping the
  // row, so active_intervals still sees that profile.
  core::Statement rows = db.prepare(
      "SELECT h.pair_generation, h.epoch, h.canonical, h.ctl1_hash, "
      "COALESCE((SELECT o.control_id FROM perm_control_object o WHERE o.hash = h.ctl1_hash), '') "
      "FROM perm_profile_history h");
  std::vector<ProfileStep> history;
  while (rows.step()) {
    const std::string canonical = rows.column_text(2);
    const chain::DecodedObject profile = chain::decode(as_bytes(canonical));
    history.push_back({rows.column_text(0), rows.column_text(1), profile.get("active_ca_id"),
                       rows.column_text(3), rows.column_text(4)});
  }
  std::sort(history.begin(), history.end(),
            [](const ProfileStep& a, const ProfileStep& b) { return order_key(a) < order_key(b); });
  return history;
}

ActiveIntervals active_intervals(const std::vector<ProfileStep>& history, const SentTimes& sent) {
  ActiveIntervals out;
  for (const ProfileStep& step : history) {
    const auto when = sent.find(step.control_id);
    if (when == sent.end()) {
      out.problems.push_back("profile (" + step.pair_generation + ", " + step.epoch +
                             ") naming " + step.active_ca_id +
                             " active was made by control object " + step.ctl1_hash +
                             (step.control_id.empty() ? "" : " (" + step.control_id + ")") +
                             " that the root never sent");
      // The interval before a skipped profile stays open until a later profile names another CA.
      continue;
    }
    // A profile that keeps the active CA (a replacement's commit) continues its interval.
    if (!out.intervals.empty() && out.intervals.back().ca_id == step.active_ca_id) continue;
    // Profiles naming A, A, B, sent at 10, 20 and 30, give A from 10 to 30 and B from 30 with no
    // end.
    if (!out.intervals.empty()) out.intervals.back().until = when->second;
    out.intervals.push_back({step.active_ca_id, when->second, std::nullopt});
  }
  return out;
}

std::vector<std::string> check_signing_times(const std::vector<ActiveInterval>& intervals,
                                             const Ledgers& ledgers) {
  std::vector<std::string> out;
  for (const auto& [ca_id, ledger] : ledgers) {
    std::vector<const ActiveInterval*> own;
    for (const ActiveInterval& interval : intervals) {
      if (interval.ca_id == ca_id) own.push_back(&interval);
    }
    // An unreadable time is reported and ends only this judgement; the rest of the ledger is still
    // checked.
    const auto judge = [&](const std::string& verb, const std::string& request_id,
                           const std::string& at) {
      SystemTime when;
      try {
        when = ledger_time(at);
      } catch (const std::exception&) {
        out.push_back(ca_id + "'s ledger holds an unreadable time '" + at + "' for " + request_id);
        return;
      }
      if (inside(own, when)) return;
      out.push_back(ca_id + " " + verb + " " + request_id + " at " + time_text(when) +
                    (own.empty() ? ", and it was never the active CA"
                                 : ", outside the time it was the active CA"));
    };
    std::set<std::string> signed_ids;
    for (const LedgerMark& mark : ledger.created) {
      judge("signed", mark.request_id, mark.at);
      signed_ids.insert(mark.request_id);
    }
    // A claim is judged on its own only when no certificate followed it.
    for (const auto& [request_id, claim] : ledger.requests) {
      if (!signed_ids.contains(request_id)) judge("claimed", request_id, claim.at);
    }
  }
  return out;
}

}  // namespace ca_service::testing::chaos
