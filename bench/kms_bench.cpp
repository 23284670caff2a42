// Sign latency of the KMS CA through the local fake KMS (TLS handshake, SigV4, JSON, signature
// check), beside the cost of SigV4 alone. Informational: loopback hides network latency.

#include <benchmark/benchmark.h>

#include "ca_service/base/ossl.h"
#include "ca_service/core/custody/kms/kms_ca.h"
#include "core/kms_test_env.h"

namespace {

using namespace ca_service;

// Building the fake, the key and the CA comes before the state loop, so only sign_cert is timed.
void BM_KmsSignCert(benchmark::State& state) {
  testing::KmsTestEnv kms;
  const std::string arn = kms.fake.create_key();
  const ossl::EvpPkey key = ossl::public_key_from_spki_der(kms.fake.public_key_spki_der(arn));
  // The pin is computed from the public key the fake has just created, since the key differs from
  // run to run and no fixed fingerprint could match it.
  const Json pins = Json::array(
      {core::key_fingerprint(core::CAKeyType::P256, ossl::p256_uncompressed_point(key.get()))});
  auto signer = std::make_shared<core::kms::AwsKmsSigner>(arn, "");
  core::kms::KmsCertAuthority ca(signer, pins);
  const Bytes user_key(32, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ca.sign_cert(user_key, "req-bench", {"alice"}));
  }
  // Read once after the loop and set as a plain counter, so it shows the fake's running total, not
  // a rate or a per-iteration average.
  state.counters["rejected"] = kms.fake.rejected_requests();
}
// A fixed count replaces the library's own search for one: 200 signatures per run, however long
// each takes.
BENCHMARK(BM_KmsSignCert)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SigV4Sign(benchmark::State& state) {
  core::kms::AwsCredentials credentials;
  credentials.access_key_id = "AKIDEXAMPLE";
  credentials.secret_access_key = SecretString("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  core::kms::SigV4Request request;
  request.method = "POST";
  request.headers = {{"Host", "kms.eu-west-1.amazonaws.com"},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "TrentService.Sign"}};
  request.body = std::string(200, 'x');
  core::kms::SigV4Options options;
  options.region = "eu-west-1";
  options.service = "kms";
  // Taken once, outside the loop, so each iteration signs identical input and the clock read is
  // not timed.
  options.time = system_now();
  for (auto _ : state) benchmark::DoNotOptimize(core::kms::sigv4_sign(request, credentials, options));
}
BENCHMARK(BM_SigV4Sign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
