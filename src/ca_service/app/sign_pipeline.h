#pragma once

// One gateway sign request in, one answer out: checks, approval verification, lifetime, the
// at-most-once signature and the ledger record. Also the identity-certificate check answer.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/app/config.h"

namespace ca_service {
namespace core {
class CertAuthority;
class CheckpointManager;
class GatewayVerifier;
class Ledger;
class PersistentRevocationList;
class PersistentRootStore;
}  // namespace core

// What the window shows of a certificate issued while it runs.
struct IssuedCertNotice {
  std::string request_id;
  std::string principal;
  std::string target_host;
  std::string issued_at;
  std::string expires_at;
  std::int64_t valid_seconds = 0;
  std::string gateway;
  std::string gateway_url;
};

// A one-slot holder for the window, empty unless the window runs. The sink must only post the
// notice onto the window's thread and return; it is called from signing threads. Thread-safe.
class AppRef {
 public:
  void set(std::function<void(const IssuedCertNotice&)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  void notify(const IssuedCertNotice& notice) const {
    std::function<void(const IssuedCertNotice&)> sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(notice);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(const IssuedCertNotice&)> sink_;
};

// The permission chain's signing gate: while it exists, SSH signing holds its lock shared for a
// whole request and asks it whether signing may go on. Signatures run together; a command,
// control operation or role change (which hold the lock exclusively) never overlaps one.
class PermSignGate {
 public:
  virtual ~PermSignGate() = default;
  // The permission chain's intake lock (outermost of all locks).
  virtual chain::IntakeLock& lock() = 0;
  // Empty when signing may proceed, else why not.
  virtual std::string refusal_reason() = 0;
};

// The live objects a sign request works with, bound once at start-up. All are shared with the
// rest of the service and safe to use from several signing threads at once.
struct SignDeps {
  std::shared_ptr<core::CertAuthority> ca;
  std::shared_ptr<core::Ledger> ledger;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<core::PersistentRootStore> root_store;
  std::shared_ptr<core::PersistentRevocationList> revoked;
  std::shared_ptr<core::CheckpointManager> checkpoints;  // may be null
  std::shared_ptr<AppRef> app_ref;                        // may be null
  std::string gateway_fallback_id;
  std::shared_ptr<const core::GatewayVerifier> gateway_verifier;  // null: verification off
  ClockFn clock = system_now;
};

// Takes the answer to a ca_sign_request; called exactly once per request. Must not throw.
using SignReply = std::function<void(Json answer)>;

// Answers a ca_sign_request through `reply`, exactly once; never throws, every failure becomes
// the answer's `error`. The answer is handed on either on this thread before this returns or,
// when the certificate's ledger record waits for a group commit, on the ledger's commit thread
// once that record is durable: the calling thread never waits for the disk. `reply` must not
// wait for another thread's ledger write. With a gate, the gate's lock is held shared from the
// start until `reply` has returned.
void sign_request(const Json& msg, const SignDeps& deps, PermSignGate* gate, SignReply reply);

// sign_request() that waits for the answer and returns it.
Json sign_blocking(const Json& msg, const SignDeps& deps, PermSignGate* gate = nullptr);

// What the ledger records with an issued certificate.
struct IssuedRecord {
  std::string payload;  // the entry's JSON payload
  std::string actor_key_id;
  std::vector<std::string> v2_key_fps;
};

// Runs `sign` only when `request_id` was never claimed and no other call is signing it, then
// claims the id and records `issued` in one durable commit, and only then hands the certificate
// to `done`: a certificate that leaves this call is in the ledger, and a request id never gets
// two. Throws, with `done` never called, ValueError "request <id> was already signed or
// attempted ..." when the id was claimed before, and what `sign` throws. Once the signature is
// made, `done` is called exactly once (see Ledger::claim_issued_then for the thread): with the
// certificate, or with an empty one and the error, that same ValueError should another process
// have claimed the id meanwhile (the certificate then discarded) or the commit's failure. After
// `sign` was tried the caller records any failure with a FAILED entry that claims the id
// (Ledger::claim_failed or record_failed_then), so the id is spent.
void sign_at_most_once(core::Ledger& ledger, std::string_view request_id,
                       const std::function<Bytes()>& sign, IssuedRecord issued,
                       std::function<void(const Bytes& certificate, std::exception_ptr error)> done);

// The answer to an identity_cert_validate_request. Never throws; writes nothing to the ledger.
Json answer_identity_cert_validate(const Json& msg, const core::PersistentRootStore& roots,
                                   const core::PersistentRevocationList& revoked);

}  // namespace ca_service
