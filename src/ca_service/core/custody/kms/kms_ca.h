#pragma once

// The AWS KMS certificate authority: a DigestCertAuthority whose readiness follows a periodic
// health check, and the start-up and inspection entry points of the "aws_kms" key source.
//
// States: ready -> not ready after two failures in a row (failed checks or unknown-outcome
// signs) or at once on a refused Sign; not ready -> ready after one clean health check that saw
// no failure counted while it ran (the epoch rule); ready/not ready -> poisoned, for good, when
// the key behind the ARN changes or a signature does not verify against the pinned key.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ca_service/base/background_loop.h"
#include "ca_service/base/json_text.h"
#include "ca_service/core/signing/digest_ca.h"
#include "ca_service/core/custody/kms/aws_kms_signer.h"

namespace ca_service::core::kms {

// Thread-safe: signing threads, the "kms-health" thread and readers of is_unlocked /
// health_error meet at one private lock, never held across a network call.
class KmsCertAuthority final : public DigestCertAuthority {
 public:
  // Reads the signer's key and checks it against the pins (DigestCertAuthority's rules and
  // errors). Does not start the health thread.
  KmsCertAuthority(std::shared_ptr<P256DigestSigner> signer,
                   const std::optional<Json>& allowed_fingerprints,
                   std::chrono::milliseconds check_interval = std::chrono::seconds(60),
                   int failures_to_trip = 2, ClockFn clock = system_now);
  ~KmsCertAuthority() override;

  // Not ready: KmsNotReady "is not usable right now ({error})" without calling KMS. Otherwise
  // signs through KMS; a refused Sign makes the CA not ready at once, an unknown outcome counts
  // a failure, a signature that does not verify poisons the CA. The error is rethrown.
  Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                  const std::vector<std::string>& principals,
                  std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) override;

  bool is_unlocked() const override;
  // The last failure's text; empty when healthy.
  std::string health_error() const;
  bool is_poisoned() const;

  // One health check: reads the public key and compares it with the pinned point. Never throws.
  void check_health();
  // Starts the "kms-health" thread (first check one interval after the start); a second call,
  // or one after stop(), does nothing.
  void start_health_loop();
  // Ends the health thread (cutting its wait short) and waits for it. Idempotent; final.
  void stop();

 private:
  void count_failure(const std::string& reason);
  void poison(const std::string& reason);

  const Bytes pinned_point_;
  const std::chrono::milliseconds check_interval_;
  const int failures_to_trip_;

  mutable std::mutex mutex_;
  int failures_ = 0;
  bool ready_ = true;
  bool poisoned_ = false;
  std::uint64_t epoch_ = 0;
  std::string error_;

  BackgroundLoop health_loop_;  // last: its destructor ends the run before the members it uses go
};

// What start-up knows about the "aws_kms" key source.
struct KmsCaSettings {
  std::string key_arn;                                 // [ca] kms_key_arn
  std::string profile;                                 // [ca] aws_profile; empty: default chain
  std::optional<Json> key_fingerprints;                // [ca] kms_key_fingerprints as read
  std::string key_fingerprints_error;                  // the error recorded while loading it
  KmsTransportOptions transport;                       // tests shorten time-outs
  std::chrono::milliseconds check_interval = std::chrono::seconds(60);
};

// A started KMS CA, or std::runtime_error with the operator message start-up shows: missing or
// malformed ARN, a damaged pin list, a key that is not pinned (the pin message with both
// fingerprint forms and how to verify them), or "cannot read the AWS KMS key: {description}".
std::unique_ptr<KmsCertAuthority> build_kms_ca(const KmsCaSettings& settings);

// Read-only look at a key before an operator switches to it: {"region", "fingerprint",
// "ssh_fingerprint", "public_key"}. One read attempt; ARN, client and key errors propagate.
Json inspect_kms_key(const std::string& key_arn, const std::string& profile,
                     KmsTransportOptions transport = {});

}  // namespace ca_service::core::kms
