// The signing core's cost beside the bare signature it wraps: one certificate per iteration
// for each CA key type, and a bare OpenSSL signature over a body of the same size.

#include <benchmark/benchmark.h>

#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/digest_ca.h"
#include "ca_service/core/signing/file_ca.h"

namespace {

using namespace ca_service;

// A P-256 remote signer that signs in process, so the benchmark measures the CA, not a network.
class LocalP256Signer final : public core::P256DigestSigner {
 public:
  LocalP256Signer() : key_(ossl::generate_p256()) {}
  Bytes public_key_spki_der() override { return ossl::public_key_spki_der(key_.get()); }
  Bytes sign_p256_digest_der(ByteView digest) override {
    return ossl::ecdsa_sign_digest(key_.get(), digest);
  }

 private:
  ossl::EvpPkey key_;
};

const Bytes kUserKey(32, 0x42);
const std::vector<std::string> kPrincipals{"alice"};

Bytes sample_body(core::CAKeyType type, ByteView blob) {
  return core::build_cert_body(kUserKey, "req-0123456789", kPrincipals, 300, blob, type, 1'800'000'000);
}

void BM_SignCert_Ed25519File(benchmark::State& state) {
  auto ca = core::FileCertAuthority::generate();
  for (auto _ : state) benchmark::DoNotOptimize(ca.sign_cert(kUserKey, "req-0123456789", kPrincipals, 300));
}
BENCHMARK(BM_SignCert_Ed25519File);

void BM_BareSignature_Ed25519(benchmark::State& state) {
  const auto key = ossl::generate_ed25519();
  const Bytes body = sample_body(core::CAKeyType::ED25519, Bytes(51, 1));
  for (auto _ : state) benchmark::DoNotOptimize(ossl::ed25519_sign(key.get(), body));
}
BENCHMARK(BM_BareSignature_Ed25519);

void BM_SignCert_P256Digest(benchmark::State& state) {
  auto signer = std::make_shared<LocalP256Signer>();
  const auto pub = ossl::public_key_from_spki_der(signer->public_key_spki_der());
  const std::string fp =
      core::key_fingerprint(core::CAKeyType::P256, ossl::p256_uncompressed_point(pub.get()));
  core::DigestCertAuthority ca(signer, Json::array({fp}));
  for (auto _ : state) benchmark::DoNotOptimize(ca.sign_cert(kUserKey, "req-0123456789", kPrincipals, 300));
}
BENCHMARK(BM_SignCert_P256Digest);

// The digest CA verifies every remote answer before issuing; the bare figure is the signature
// alone, so the verification is part of what the ratio shows.
void BM_BareSignature_P256(benchmark::State& state) {
  const auto key = ossl::generate_p256();
  const Bytes body = sample_body(core::CAKeyType::P256, Bytes(104, 1));
  for (auto _ : state) benchmark::DoNotOptimize(ossl::ecdsa_sha256_sign(key.get(), body));
}
BENCHMARK(BM_BareSignature_P256);

void BM_BareSignatureAndVerify_P256(benchmark::State& state) {
  const auto key = ossl::generate_p256();
  const Bytes body = sample_body(core::CAKeyType::P256, Bytes(104, 1));
  for (auto _ : state) {
    const Bytes sig = ossl::ecdsa_sha256_sign(key.get(), body);
    benchmark::DoNotOptimize(ossl::ecdsa_sha256_verify(key.get(), body, sig));
  }
}
BENCHMARK(BM_BareSignatureAndVerify_P256);

}  // namespace

BENCHMARK_MAIN();
