#include "chaos/sign_checks.h"

#include <map>
#include <set>

namespace ca_service::testing::chaos {
namespace {

void check_ledger_duplicates(const LedgerView& active, const LedgerView& standby,
                             std::vector<std::string>& out) {
  std::map<std::string, int> signed_count;
  for (const LedgerView* ledger : {&active, &standby}) {
    for (const std::string& id : ledger->created) ++signed_count[id];
  }
  for (const auto& [id, count] : signed_count) {
    if (count > 1) {
      out.push_back("request id " + id + " was signed " + std::to_string(count) +
                    " times across the two ledgers");
    }
  }
}

void check_standby_ledger(const LedgerView& standby, std::vector<std::string>& out) {
  for (const std::string& id : standby.created) {
    out.push_back("the standby issued a certificate for " + id);
  }
  for (const auto& [id, state] : standby.requests) {
    out.push_back("the standby claimed request id " + id + " (" + state +
                  "): its signing gate let a request through");
  }
}

void check_answers(const LedgerView& active, const LedgerView& standby,
                   const std::string& active_id, const std::vector<IssuedAnswer>& answered,
                   std::vector<std::string>& out) {
  const std::set<std::string> active_created(active.created.begin(), active.created.end());
  const std::set<std::string> standby_created(standby.created.begin(), standby.created.end());
  std::map<std::string, int> answers;
  for (const IssuedAnswer& answer : answered) {
    if (++answers[answer.request_id] == 2) {
      out.push_back("request id " + answer.request_id + " was answered with a certificate twice");
    }
    const bool on_active = answer.ca_id == active_id;
    const LedgerView& ledger = on_active ? active : standby;
    const auto claim = ledger.requests.find(answer.request_id);
    if (!(on_active ? active_created : standby_created).count(answer.request_id) ||
        claim == ledger.requests.end() ||
        claim->second != "issued") {
      out.push_back(answer.ca_id + " answered a certificate for " + answer.request_id +
                    " that its ledger does not record as issued");
    }
  }
}

}  // namespace

std::vector<std::string> check_signatures(const LedgerView& active, const LedgerView& standby,
                                          const std::string& active_id,
                                          const std::vector<IssuedAnswer>& answered) {
  std::vector<std::string> out;
  check_ledger_duplicates(active, standby, out);
  check_standby_ledger(standby, out);
  check_answers(active, standby, active_id, answered, out);
  return out;
}

}  // namespace ca_service::testing::chaos
