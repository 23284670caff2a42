/*
 * Holds what the CAs wrote in their ledgers against each other and against the certificates the
 * driver received, and turns broken at-most-once rules into texts. The ledgers are searched on
 * their own first, which finds an id signed twice even if no answer reached the driver. Then each
 * answer is looked up in the ledger of the CA that gave it.
 */
#include "chaos/sign_checks.h"

#include <algorithm>

namespace ca_service::testing::chaos {
namespace {

void check_ledger_duplicates(const Ledgers& ledgers, std::vector<std::string>& out) {
  for (const auto& [ca_id, ledger] : ledgers) {
    std::map<std::string, int> signed_count;
    for (const LedgerMark& mark : ledger.created) ++signed_count[mark.request_id];
    for (const auto& [id, count] : signed_count) {
      if (count > 1) {
        out.push_back("request id " + id + " was signed " + std::to_string(count) + " times by " +
                      ca_id);
      }
    }
  }
}

// Both traces must be there: an entry in `created` and a claim whose state is "issued". A CA
// without a ledger in the map has recorded nothing.
bool recorded_as_issued(const Ledgers& ledgers, const IssuedAnswer& answer) {
  const auto ledger = ledgers.find(answer.ca_id);
  if (ledger == ledgers.end()) return false;
  const auto& created = ledger->second.created;
  const bool entry = std::any_of(created.begin(), created.end(), [&](const LedgerMark& mark) {
    return mark.request_id == answer.request_id;
  });
  const auto claim = ledger->second.requests.find(answer.request_id);
  return entry && claim != ledger->second.requests.end() && claim->second.state == "issued";
}

}  // namespace

std::vector<std::string> check_signatures(const Ledgers& ledgers,
                                          const std::vector<IssuedAnswer>& answered) {
  std::vector<std::string> out;
  check_ledger_duplicates(ledgers, out);
  std::map<std::pair<std::string, std::string>, int> answers;  // (ca_id, request_id)
  for (const IssuedAnswer& answer : answered) {
    // Tested for exactly 2, so a third answer for the same pair adds no second text.
    if (++answers[{answer.ca_id, answer.request_id}] == 2) {
      out.push_back(answer.ca_id + " answered request id " + answer.request_id +
                    " with a certificate twice");
    }
    if (!recorded_as_issued(ledgers, answer)) {
      out.push_back(answer.ca_id + " answered a certificate for " + answer.request_id +
                    " that its ledger does not record as issued");
    }
  }
  return out;
}

}  // namespace ca_service::testing::chaos
