// The query step (see query.h).

#include "query.h"

#include <string>

#include "ca_service/base/errors.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::permroot {

// Signs a question with the root's key, sends it through the relay to one CA and accepts an answer
// only when it is bound to that question. The outcome then becomes printed fields and an exit
// code. The asker's view is process-wide state read while the query is built, so it has to be set
// before a query runs.
AskerView g_asker;

QueryOutcome run_query(const Root& root, const std::string& deployment, const RelayClient& relay,
                       const std::string& to, const QueryOptions& q) {
  ca_service::chain::QueryFields fields;
  fields.lookup_id = q.lookup_id;
  if (q.purpose != "head") {
    // A "head" query skips this and leaves the asker fields as QueryFields initialises them.
    fields.asker_pair_generation = g_asker.generation;
    fields.asker_epoch = g_asker.epoch;
    fields.asker_seq = g_asker.seq;
    fields.asker_hash = g_asker.hash;
  }
  // Dereferences root.signer, so the root must hold one.
  const ca_service::chain::Query query =
      ca_service::chain::make_query(q.purpose, *root.signer, deployment, fields);
  Json request = Json::object();
  request["type"] = "perm_query_request";
  request["request_id"] = chain::fresh_request_id("query-");
  request["canonical"] = chain::wire_text(query.canonical());
  request["sig"] = chain::wire_text(query.sig());
  const Json response = relay.send(to, request);
  QueryOutcome out;
  out.status = text_of(response, "status");
  // Read from the query itself and before the status check, so a refused outcome still carries its
  // nonce.
  out.nonce = query.object().get("nonce");
  // A refusal is returned, not thrown, with `answer` empty; callers must check before using it.
  if (out.status != "answered") return out;
  out.answer = carried_object(response);
  if (!out.answer || out.answer->tag() != "ctla1") throw ValueError("the answer is not a ctla1");
  // An answer to another question is of no use, whatever else it says.
  if (out.answer->get("nonce") != out.nonce || out.answer->get("purpose") != q.purpose) {
    throw ValueError("the answer does not name this query's nonce and purpose");
  }
  return out;
}

int cmd_query(const Root& root, const std::string& deployment, const RelayClient& relay,
              const std::string& to, const QueryOptions& q, bool json) {
  const QueryOutcome outcome = run_query(root, deployment, relay, to, q);
  Output out(json);
  out.set("status", outcome.status);
  out.set("nonce", outcome.nonce);
  if (outcome.answer) {
    for (const char* key : {"role", "seq", "hash", "profile_hash", "responder_ca_id",
                            "responder_record_fp", "pending_cmd_hash", "pending_received_at",
                            "manifest_hash"}) {
      out.set(key, outcome.answer->get(key));
    }
  }
  out.print();
  // A refusal gives 1; an exception from run_query leaves earlier, with nothing printed.
  return outcome.status == "answered" ? 0 : kExitRefused;
}

}  // namespace ca_service::permroot
