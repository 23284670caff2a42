/*
 * Compares the stores of an active CA and its standby while both may be moving, and returns each
 * broken rule as a line of text. A check reads the states, judges the distance between the heads,
 * compares the rows both sides hold, indexes new commands and then looks up the accepted ones in
 * that index. The watch remembers how far it has compared and indexed, so repeated checks read
 * only new rows. A settled pair must also meet stricter rules on state, heads and hashes.
 */
#include "chaos/chain_watch.h"

#include <algorithm>
#include <optional>

namespace ca_service::testing::chaos {
namespace {

using chain::PermStore;
using chain::StoreState;

std::string where(std::int64_t seq) { return "seq " + std::to_string(seq); }

// The first part of the entry at `seq` on which the two stores differ, or empty.
std::string first_difference(PermStore& a, PermStore& b, std::int64_t seq) {
  const chain::StoredRecord ra = a.record(seq);
  const chain::StoredRecord rb = b.record(seq);
  if (ra.canonical() != rb.canonical()) return "record bytes";
  if (ra.sig != rb.sig) return "record signature";
  const chain::StoredCommand ca = a.command(seq);
  const chain::StoredCommand cb = b.command(seq);
  if (ca.canonical() != cb.canonical()) return "command bytes";
  if (ca.signatures != cb.signatures) return "command signatures";
  const std::optional<chain::StoredAck> aa = a.ack(seq);
  const std::optional<chain::StoredAck> ab = b.ack(seq);
  if (!aa || !ab) return "ACK missing on the " + std::string(aa ? "standby" : "active") + " side";
  if (aa->canonical() != ab->canonical()) return "ACK bytes";
  if (aa->sig != ab->sig) return "ACK signature";
  return {};
}

}  // namespace

ChainWatch::ChainWatch(const std::filesystem::path& active_store,
                       const std::filesystem::path& standby_store) {
  active_.name = "active";
  active_.store = std::make_unique<PermStore>(active_store);
  standby_.name = "standby";
  standby_.store = std::make_unique<PermStore>(standby_store);
}

std::vector<std::string> ChainWatch::check(const CommandHashes& accepted, bool settled) {
  std::vector<std::string> out;
  // The active first: the standby only moves ahead of it, so reading it second never shows a
  // standby behind an active that has merely advanced in between.
  const std::optional<StoreState> active = active_.store->state();
  const bool active_pending = active_.store->pending().has_value();
  const std::optional<StoreState> standby = standby_.store->state();
  if (!active || !standby) {
    // Empty stores are normal at the very start. They become an error once a command was accepted
    // or the pair is said to have settled.
    if (settled || !accepted.empty()) {
      out.push_back(std::string("a store has no genesis: ") + (active ? "standby" : "active"));
    }
    return out;
  }
  check_heads(*active, active_pending, *standby, settled, out);
  // Only rows that both sides hold can be compared. With heads 7 and 8 this stops at 7, and row 8
  // waits for a later check.
  compare_rows(std::min(active->head_seq, standby->head_seq), out);
  // Both sides must be indexed before check_accepted, which searches only these maps and would
  // otherwise report new commands as missing.
  index(active_, active->head_seq, out);
  index(standby_, standby->head_seq, out);
  check_accepted(accepted, out);
  if (settled) check_settled(*active, active_pending, *standby, out);
  return out;
}

// With the active at 7, a standby at 7 is fine and one at 8 is fine while the active has a command
// pending. A standby at 6 or 9 is reported at once. For 8 with nothing pending the active's head
// is read again: if it is 8 by now, the active just committed in between.
void ChainWatch::check_heads(const StoreState& active, bool active_pending,
                             const StoreState& standby, bool settled,
                             std::vector<std::string>& out) {
  const std::int64_t a = active.head_seq;
  const std::int64_t s = standby.head_seq;
  const std::string heads = " (active head " + std::to_string(a) + " " + active.ca_state +
                            ", standby head " + std::to_string(s) + ")";
  if (s < a) out.push_back("the active CA committed a record its standby does not hold" + heads);
  if (s > a + 1) out.push_back("the standby is more than one record ahead" + heads);
  if (s == a + 1 && !active_pending && active.ca_state != "PENDING") {
    // The active may have committed between the two reads: only its head now can tell.
    const auto now = static_cast<std::int64_t>(active_.store->head().seq);
    if (now < s) out.push_back("the standby is a record ahead of an active with nothing pending" + heads);
  }
  // Comes on top of the rules above, so a settled standby that is behind gives two lines.
  if (settled && s != a) out.push_back("the heads differ after the pair settled" + heads);
}

void ChainWatch::compare_rows(std::int64_t upto, std::vector<std::string>& out) {
  // Starts after the last row compared, so an earlier row that changes later is not noticed by
  // this watch.
  for (std::int64_t seq = compared_ + 1; seq <= upto; ++seq) {
    const std::string difference = first_difference(*active_.store, *standby_.store, seq);
    if (!difference.empty()) out.push_back("the stores differ at " + where(seq) + ": " + difference);
  }
  // A difference is reported once; later checks go on from the rows after it.
  compared_ = std::max(compared_, upto);
}

void ChainWatch::index(Side& side, std::int64_t head, std::vector<std::string>& out) {
  for (std::int64_t seq = side.indexed + 1; seq <= head; ++seq) {
    const chain::StoredCommand command = side.store->command(seq);
    const std::string& cmd_id = command.get("cmd_id");
    // emplace keeps the first seq of a cmd_id, so a duplicate is reported with the place where it
    // was first stored.
    const auto [it, fresh] = side.cmds.emplace(cmd_id, seq);
    if (!fresh) {
      out.push_back("cmd_id " + cmd_id + " is stored twice in the " + side.name + " store, at " +
                    where(it->second) + " and " + where(seq));
    }
    // Unlike the map above, this takes the newest entry: after a duplicate, accepted commands are
    // compared with the later hash.
    side.hashes[cmd_id] = command.object.hash();
  }
  // The mark never moves back, even if a head is lower than at an earlier check; going back would
  // index rows twice and report them as duplicates.
  side.indexed = std::max(side.indexed, head);
}

void ChainWatch::check_accepted(const CommandHashes& accepted, std::vector<std::string>& out) {
  for (const auto& [cmd_id, hash] : accepted) {
    // Each command is looked up at the first check that lists it and gets no second try. The
    // caller may therefore list a command only when both stores must already hold it.
    if (checked_.count(cmd_id)) continue;
    for (const Side* side : {&active_, &standby_}) {
      const auto it = side->hashes.find(cmd_id);
      if (it == side->hashes.end()) {
        out.push_back("accepted command " + cmd_id + " is missing from the " + side->name + " store");
      } else if (it->second != hash) {
        out.push_back("accepted command " + cmd_id + " is stored with another hash in the " +
                      side->name + " store");
      }
    }
    // Reported once here; the final check, on a fresh watch, looks at every command again.
    checked_.insert(cmd_id);
  }
}

// Each side is judged by itself first, and one line gathers all that is wrong with it. DEGRADED is
// not enough for the active here.
void ChainWatch::check_settled(const StoreState& active, bool active_pending,
                               const StoreState& standby, std::vector<std::string>& out) {
  if (active.ca_state != "READY" || active.restart_lock || active_pending) {
    out.push_back("the active CA did not settle: " + active.ca_state +
                  (active.restart_lock ? " with the restart lock set" : "") +
                  (active_pending ? " with a command pending" : ""));
  }
  if (standby.ca_state != "STANDBY" || standby.restart_lock) {
    out.push_back("the standby did not settle: " + standby.ca_state +
                  (standby.restart_lock ? " with the restart lock set" : ""));
  }
  // Unequal heads were already reported by check_heads, and their hashes would be expected to
  // differ, so the hashes are compared only at the same head.
  if (active.head_seq == standby.head_seq) {
    if (active.state_hash != standby.state_hash) out.push_back("equal heads, different state hashes");
    if (active.profile_hash != standby.profile_hash) out.push_back("equal heads, different profiles");
    if (active.head_hash != standby.head_hash) out.push_back("equal heads, different head hashes");
  }
}

}  // namespace ca_service::testing::chaos
