/*
 * Decides from live signing results and a background key check whether the CA may sign at all.
 * build_kms_ca checks the settings, builds the signer and the CA, then starts the loop that calls
 * check_health. sign_cert and check_health both do their network work without the lock and report
 * into the same fields under mutex_, partly through count_failure and poison. epoch_ lets a check
 * notice that a failure arrived while it was reading. inspect_kms_key looks at a key without any
 * of this state.
 */
#include "ca_service/core/custody/kms/kms_ca.h"

#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/allowed_keys.h"
#include "ca_service/core/custody/kms/kms_errors.h"

namespace ca_service::core::kms {
namespace {

std::shared_ptr<spdlog::logger> kms_ca_log() {
  static const auto log = get_logger("ca_service.core.kms.kms_ca");
  return log;
}

// The 65-byte point is the last field of a P-256 CA public key blob.
Bytes point_of_blob(const Bytes& blob) {
  // The 65 bytes are one format byte and two 32-byte coordinates; the blob must be at least that
  // long.
  return Bytes(blob.end() - 65, blob.end());
}

bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  const std::string_view name(group, len);
  return name == "prime256v1" || name == "P-256";
}

// The uncompressed point of a P-256 key; empty for any other key.
Bytes p256_point_or_empty(const EVP_PKEY* key) {
  if (!is_p256(key)) return {};
  try {
    return ossl::p256_uncompressed_point(key);
  } catch (const std::exception&) {
    // check_health compares this result with the pinned point, and an empty value never equals its
    // 65 bytes, so a key of another type poisons the CA.
    return {};
  }
}

}  // namespace

KmsCertAuthority::KmsCertAuthority(std::shared_ptr<P256DigestSigner> signer,
                                   const std::optional<Json>& allowed_fingerprints,
                                   std::chrono::milliseconds check_interval, int failures_to_trip,
                                   ClockFn clock)
    : DigestCertAuthority(std::move(signer), allowed_fingerprints, std::move(clock)),
      pinned_point_(point_of_blob(public_key_bytes())),
      check_interval_(check_interval),
      failures_to_trip_(failures_to_trip),
      health_loop_("kms-health") {}

KmsCertAuthority::~KmsCertAuthority() { stop(); }

Bytes KmsCertAuthority::sign_cert(ByteView user_public_key, std::string_view key_id,
                                  const std::vector<std::string>& principals,
                                  std::int64_t valid_seconds) {
  {
    std::lock_guard lock(mutex_);
    // The lock covers just this test, so several threads can sign at once, and a thread that
    // passed keeps going even if the CA turns not ready meanwhile.
    if (!ready_) throw KmsNotReady("is not usable right now (" + error_ + ")");
  }
  Bytes certificate;
  try {
    certificate = DigestCertAuthority::sign_cert(user_public_key, key_id, principals, valid_seconds);
  } catch (const KmsNotReady& e) {
    // KMS refused this Sign (access revoked, key disabled): the next one would be refused too,
    // so stop offering to sign until a health check sees KMS healthy again.
    std::lock_guard lock(mutex_);
    if (!poisoned_) {
      ready_ = false;
      error_ = e.reason();
    }
    // Makes a health check that began before this refusal drop its result, or it could set ready_
    // back to true on older evidence.
    ++epoch_;
    throw;
  } catch (const KmsOutcomeUnknown& e) {
    // count_failure takes mutex_ itself, so it must be called without holding it.
    count_failure(e.what());
    throw;
  } catch (const RemoteSignatureError&) {
    poison("a signature from KMS did not verify against the pinned key");
    throw;
  }
  // A success ends the run of failures: failure, success, failure leaves the count at 1, below the
  // default limit of 2. It does not set ready_, which is left to check_health, so the reason for
  // not being ready is kept too.
  std::lock_guard lock(mutex_);
  failures_ = 0;
  if (ready_ && !poisoned_) error_.clear();
  return certificate;
}

bool KmsCertAuthority::is_unlocked() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::string KmsCertAuthority::health_error() const {
  std::lock_guard lock(mutex_);
  // The text can be non-empty while is_unlocked is true, after a first failure that did not yet
  // reach the limit.
  return error_;
}

bool KmsCertAuthority::is_poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void KmsCertAuthority::check_health() {
  try {
    std::uint64_t epoch;
    {
      std::lock_guard lock(mutex_);
      // If this reads 7 and a failing sign raises epoch_ to 8 during the key read, the check ends
      // without changing state.
      epoch = epoch_;
    }
    Bytes der;
    try {
      der = signer().public_key_spki_der();
    } catch (const KmsKeyMismatch& e) {
      // A different key is final, while any other read error in the handler below is counted and
      // may pass.
      poison(std::string("the KMS key behind this ARN is no longer the one this CA started with (") +
             e.what() + ")");
      return;
    } catch (const std::exception& e) {
      count_failure(describe_failure(e));
      return;
    }
    ossl::EvpPkey key;
    try {
      key = ossl::public_key_from_spki_der(der);
    } catch (const std::exception& e) {
      // An answer that cannot be decoded does not prove that the key changed, so it counts as a
      // failure instead of poisoning.
      count_failure("unreadable public key (" + describe_failure(e) + ")");
      return;
    }
    if (p256_point_or_empty(key.get()) != pinned_point_) {
      poison("the public key behind this ARN changed");
      return;
    }
    std::lock_guard lock(mutex_);
    if (poisoned_ || epoch_ != epoch) return;  // a failure meanwhile outranks this evidence
    if (!ready_) kms_ca_log()->info("AWS KMS reachable again");
    failures_ = 0;
    ready_ = true;
    error_.clear();
  } catch (const std::exception& e) {
    count_failure(describe_failure(e));
  }
}

// With a limit of 2, the first failure stores the reason and the CA stays ready; the second clears
// ready_ and logs. Later ones still raise the count and the epoch but log nothing, as ready_ is
// already false.
void KmsCertAuthority::count_failure(const std::string& reason) {
  std::lock_guard lock(mutex_);
  ++failures_;
  ++epoch_;
  if (!poisoned_) error_ = reason;
  if (failures_ >= failures_to_trip_ && ready_) {
    ready_ = false;
    kms_ca_log()->error("AWS KMS check failed {} times: {}", failures_, reason);
  }
}

// Nothing sets poisoned_ back to false, and check_health stops at it, so epoch_ need not change
// here.
void KmsCertAuthority::poison(const std::string& reason) {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
  ready_ = false;
  error_ = reason;
  kms_ca_log()->error("AWS KMS CA disabled until restart: {}", reason);
}

void KmsCertAuthority::start_health_loop() {
  // The lambda holds this, so the thread has to end before the object goes; the destructor calls
  // stop for that.
  health_loop_.start([this] {
    while (health_loop_.wait(check_interval_)) check_health();
  });
}

void KmsCertAuthority::stop() { health_loop_.stop(); }

namespace {

// The pin list's error comes from the shared list reader, which names `yubikey_keys`.
std::string rename_every(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string pin_message(P256DigestSigner& signer, const std::string& arn, const std::string& region,
                        const std::string& plain_failure) {
  std::string fingerprint;
  std::string ssh_fingerprint;
  // Asks the signer for the key again, and if this fails the operator still gets the plain
  // message.
  try {
    const ossl::EvpPkey key = ossl::public_key_from_spki_der(signer.public_key_spki_der());
    const Bytes blob = encode_ca_public_key(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
    fingerprint = blob_fingerprint(blob);
    ssh_fingerprint = ssh_keygen_fingerprint(blob);
  } catch (const std::exception&) {
    return plain_failure;
  }
  return "this KMS key is not on kms_key_fingerprints. Its fingerprint is " + fingerprint +
         " (ssh-keygen shows " + ssh_fingerprint +
         "). Do not copy it from this message alone: work it out from AWS yourself and compare, "
         "e.g. aws kms get-public-key --key-id " + arn + " --region " + region +
         " --query PublicKey --output text | base64 -d | openssl pkey -pubin -inform DER -out "
         "k.pem && ssh-keygen -i -m PKCS8 -f k.pem > k.pub && ssh-keygen -lf k.pub . If they "
         "match, add the SHA256:<hex> value to kms_key_fingerprints and restart.";
}

}  // namespace

std::unique_ptr<KmsCertAuthority> build_kms_ca(const KmsCaSettings& settings) {
  if (settings.key_arn.empty()) {
    throw std::runtime_error(
        "key_source=\"aws_kms\" needs [ca] kms_key_arn (the full ARN of your ECC_NIST_P256 key)");
  }
  std::string region;
  try {
    region = parse_kms_key_arn(settings.key_arn);
  } catch (const ValueError& e) {
    throw std::runtime_error(e.what());
  }
  std::string pins_error = settings.key_fingerprints_error;
  if (pins_error.empty()) pins_error = parse_yubikey_keys(settings.key_fingerprints).error;
  if (!pins_error.empty()) {
    throw std::runtime_error(rename_every(pins_error, "yubikey_keys", "kms_key_fingerprints"));
  }

  auto signer = std::make_shared<AwsKmsSigner>(settings.key_arn, settings.profile, 3, settings.transport);
  std::unique_ptr<KmsCertAuthority> ca;
  try {
    ca = std::make_unique<KmsCertAuthority>(signer, settings.key_fingerprints.value_or(Json::array()),
                                            settings.check_interval);
  } catch (const ValueError& e) {
    const std::string text = e.what();
    // The case is recognised by its wording, so this phrase must match the constructor's error;
    // otherwise the operator gets the bare text without the fingerprints.
    if (text.find("is not in the allowed fingerprints") != std::string::npos) {
      throw std::runtime_error(pin_message(*signer, settings.key_arn, region, text));
    }
    throw std::runtime_error(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the AWS KMS key: " + describe_failure(e));
  }
  // Started last, so a failed construction leaves no health thread running.
  ca->start_health_loop();
  kms_ca_log()->info("Loaded AWS KMS CA: key={} fingerprint={}", settings.key_arn, ca->fingerprint());
  return ca;
}

Json inspect_kms_key(const std::string& key_arn, const std::string& profile,
                     KmsTransportOptions transport) {
  const std::string region = parse_kms_key_arn(key_arn);
  AwsKmsSigner signer(key_arn, profile, 1, std::move(transport));
  const ossl::EvpPkey key = ossl::public_key_from_spki_der(signer.public_key_spki_der());
  if (!is_p256(key.get())) throw KmsKeyMismatch("the KMS key is not an ECDSA P-256 key");
  const Bytes blob = encode_ca_public_key(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
  Json result = Json::object();
  result["region"] = region;
  result["fingerprint"] = blob_fingerprint(blob);
  result["ssh_fingerprint"] = ssh_keygen_fingerprint(blob);
  // The one-line OpenSSH form: key type, then the blob in base64.
  result["public_key"] = "ecdsa-sha2-nistp256 " + base64_encode(blob);
  return result;
}

}  // namespace ca_service::core::kms
