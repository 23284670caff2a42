// The identity PKI's cost beside the bare signature checks it performs: a leaf -> admin -> root
// chain walk (3 checks), a sign request with two approvals (per approval: the payload
// signature, the approver's certificate and the root's self-signature, 6 checks in all), and the
// gateway envelope check (1 check over the canonical JSON hash). Each "Bare" benchmark performs
// the same number of verify_signature calls with nothing around them. The chain walk remembers
// certificate signatures that verified, so its repeated walks here show the cost a request pays
// when its approver's chain was seen before (the usual case); the payload signatures are new on
// every request and always checked.

#include <benchmark/benchmark.h>

#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/approval.h"
#include "ca_service/core/pki/approval_payload.h"
#include "ca_service/core/pki/cert_chain.h"
#include "ca_service/core/pki/gateway_verifier.h"
#include "ca_service/core/pki/identity_cert.h"

namespace {

using namespace ca_service;
using namespace ca_service::core;

struct Identity {
  ossl::EvpPkey key;
  std::string type;
  Bytes pub;
  Cert cert;
};

Identity make(const Identity* issuer, std::string role, std::string_view type) {
  Identity id;
  id.key = type == KEY_TYPE_P256 ? ossl::generate_p256() : ossl::generate_ed25519();
  auto [t, pub] = public_key_bytes(id.key.get());
  id.type = t;
  id.pub = pub;
  CertRequest req{.subject_public_key = pub, .subject_key_type = t, .subject_name = role, .role = role};
  if (issuer != nullptr) req.issuer_id = issuer->cert.subject_id;
  id.cert = issue_cert(issuer != nullptr ? issuer->key.get() : id.key.get(), req);
  return id;
}

Bytes sign_with(const Identity& id, const Bytes& msg) {
  return id.type == KEY_TYPE_P256 ? sign_p256(id.key.get(), msg) : sign_ed25519(id.key.get(), msg);
}

std::string_view key_type_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? KEY_TYPE_ED25519 : KEY_TYPE_P256;
}

void BM_VerifyChain(benchmark::State& state) {
  const auto type = key_type_arg(state);
  const Identity root = make(nullptr, "root", type);
  const Identity admin = make(&root, "admin", type);
  const Identity leaf = make(&admin, "user_device", type);
  RootStore roots;
  roots.add(root.cert);
  CertPool pool;
  pool.add(admin.cert);
  VerifyOptions options;
  options.roots = &roots;
  for (auto _ : state) verify_chain(leaf.cert, pool, options);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(type));
}
BENCHMARK(BM_VerifyChain)->Arg(0)->Arg(1);

// Three verify_signature calls over the same certificates: the floor under BM_VerifyChain.
void BM_BareChecks_VerifyChain(benchmark::State& state) {
  const auto type = key_type_arg(state);
  const Identity root = make(nullptr, "root", type);
  const Identity admin = make(&root, "admin", type);
  const Identity leaf = make(&admin, "user_device", type);
  const Bytes leaf_tbs = leaf.cert.tbs(), admin_tbs = admin.cert.tbs(), root_tbs = root.cert.tbs();
  for (auto _ : state) {
    verify_signature(type, admin.pub, leaf_tbs, leaf.cert.issuer_signature);
    verify_signature(type, root.pub, admin_tbs, admin.cert.issuer_signature);
    verify_signature(type, root.pub, root_tbs, root.cert.issuer_signature);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(type));
}
BENCHMARK(BM_BareChecks_VerifyChain)->Arg(0)->Arg(1);

struct SignRequestFixture {
  Identity root, admin1, admin2;
  RootStore roots;
  Json request;
  PkiVerifyOptions options;

  explicit SignRequestFixture(std::string_view type)
      : root(make(nullptr, "root", type)), admin1(make(&root, "admin", type)), admin2(make(&root, "super_admin", type)) {
    roots.add(root.cert);
    const std::string ts = "2024-05-01T11:55:00Z";
    options.now = SystemTime(std::chrono::microseconds(parse_approval_timestamp("2024-05-01T12:00:00Z").utc_micros));
    options.required_tiers = {1, 2};
    request = {{"request_id", "bench-1"}, {"principal", "deploy"}, {"target_host", "db-1"},
               {"public_key", std::string(64, 'a')}, {"valid_seconds", 300}};
    const std::string fp = ossl::sha256_hex(Bytes(32, 0xaa));
    Json chain = Json::array();
    int tier = 1;
    for (const Identity* who : {&admin1, &admin2}) {
      const Bytes payload = build_approval_payload_v2("bench-1", "approve", ts, "deploy", "db-1", "k", Json(tier), fp,
                                                      Json(300));
      chain.push_back({{"tier", tier},
                       {"sig_version", "2"},
                       {"approver_cert", base64_encode(who->cert.encode())},
                       {"approver_key_id", "k"},
                       {"timestamp", ts},
                       {"signature", base64_encode(sign_with(*who, payload))}});
      ++tier;
    }
    request["approval_chain"] = chain;
  }
};

void BM_VerifyPkiSignRequest(benchmark::State& state) {
  // The device and rule proofs are absent here; their skip warnings are not what is measured.
  get_logger("ca_service.core.approval")->set_level(spdlog::level::off);
  const SignRequestFixture f(key_type_arg(state));
  for (auto _ : state) {
    const PkiVerdict v = verify_pki_sign_request(f.request, f.roots, nullptr, f.options);
    if (!v.accepted) state.SkipWithError(v.reason.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(key_type_arg(state)) + ", 6 signature checks per request");
}
BENCHMARK(BM_VerifyPkiSignRequest)->Arg(0)->Arg(1);

void BM_BareChecks_SignRequest(benchmark::State& state) {
  const auto type = key_type_arg(state);
  const Identity root = make(nullptr, "root", type);
  const Identity admin = make(&root, "admin", type);
  const Bytes msg(120, 0x61);
  const Bytes sig = sign_with(admin, msg);
  const Bytes admin_tbs = admin.cert.tbs(), root_tbs = root.cert.tbs();
  for (auto _ : state) {
    for (int approval = 0; approval < 2; ++approval) {
      verify_signature(type, admin.pub, msg, sig);
      verify_signature(type, root.pub, admin_tbs, admin.cert.issuer_signature);
      verify_signature(type, root.pub, root_tbs, root.cert.issuer_signature);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(type) + ", 6 signature checks");
}
BENCHMARK(BM_BareChecks_SignRequest)->Arg(0)->Arg(1);

// A sign request signed by a fresh gateway key, with the verifier that accepts it.
struct SignedGatewayRequest {
  GatewayVerifier verifier;
  Json msg;
};

SignedGatewayRequest signed_gateway_request() {
  const auto key = ossl::generate_ed25519();
  const Bytes raw = ossl::ed25519_raw_public(key.get());
  auto verifier = GatewayVerifier::from_raw(raw, "ed25519");
  Json msg = SignRequestFixture(KEY_TYPE_ED25519).request;
  msg["type"] = "ca_sign_request";
  const Bytes sig = ossl::ed25519_sign(key.get(), canonical_hash(msg));
  msg["gateway_sig"] = {{"signature", base64_encode(sig)}, {"signer_id", verifier.signer_id()}};
  return {std::move(verifier), std::move(msg)};
}

void BM_GatewayVerifyPayload(benchmark::State& state) {
  const auto [verifier, msg] = signed_gateway_request();
  for (auto _ : state) verify_payload(verifier, msg);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(canonical_json(msg).size()));
}
BENCHMARK(BM_GatewayVerifyPayload);

// What the link pays per sign request for the gateway check: reading the frame's text into a
// value and verifying its envelope.
void BM_GatewayCheckFromFrame(benchmark::State& state) {
  const auto [verifier, msg] = signed_gateway_request();
  const std::string frame = dump_default(msg);
  for (auto _ : state) verify_payload(verifier, JsonDocument::parse(frame));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_GatewayCheckFromFrame);

}  // namespace

BENCHMARK_MAIN();
