// The YubiKey path through the stack a real token uses (our PC/SC client, pcscd, the vpcd
// driver, a virtual card): signatures per second, and how long a pulled token takes to lock an
// unlocked CA with the watchdog's default poll interval and debounce. Informational figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_watchdog.h"
#include "support/virtual_piv_card.h"

namespace {

using namespace ca_service;
using namespace ca_service::core;
using namespace ca_service::testing;

void BM_SignThroughPcscd(benchmark::State& state) {
  PcscdFixture::instance();
  const bool ed25519 = state.range(0) == 1;
  auto card = std::make_shared<VirtualPivCard>(424242);
  const Bytes raw = card->put_key("9c", ed25519 ? SlotKeyKind::ED25519 : SlotKeyKind::P256);
  VirtualToken token(0, card);
  auto client = std::make_shared<YubiKeyClient>(piv::pcsc_stack());
  YubiKeyCertAuthority ca(client, 424242, "9c", SecretString(DEFAULT_PIN),
                          ed25519 ? CAKeyType::ED25519 : CAKeyType::P256, raw);
  const Bytes user = ossl::ed25519_raw_public(ossl::generate_ed25519().get());
  ca.sign_cert(user, "warm-up", {"alice"});  // opens the session outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(ca.sign_cert(user, "req", {"alice"}));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(ed25519 ? "Ed25519 (whole message to the card)" : "P-256 (digest to the card)");
}
BENCHMARK(BM_SignThroughPcscd)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the moment the card leaves its reader to the moment the CA reports itself locked.
void BM_PulledTokenLocksTheCa(benchmark::State& state) {
  PcscdFixture::instance();
  auto card = std::make_shared<VirtualPivCard>(515151);
  const Bytes raw = card->put_key("9c", SlotKeyKind::P256);
  VpcdCardLink link(card, PcscdFixture::instance().port(0));
  auto client = std::make_shared<YubiKeyClient>(piv::pcsc_stack());
  const Bytes user = ossl::ed25519_raw_public(ossl::generate_ed25519().get());
  for (auto _ : state) {
    link.insert();
    PcscdFixture::instance().wait_for_card(0, true);
    auto ca = std::make_shared<YubiKeyCertAuthority>(client, 515151, "9c", SecretString(DEFAULT_PIN),
                                                     CAKeyType::P256, raw);
    ca->sign_cert(user, "req", {"alice"});
    YubiKeyWatchdog watchdog(ca, {.serial = 515151, .lister = [ca] { return ca->probe_devices(); }});
    watchdog.start();
    while (watchdog.present() != true) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto pulled = std::chrono::steady_clock::now();
    link.pull();
    // Bounded: the watchdog locks within two polls plus pcscd's own presence poll.
    for (int i = 0; i < 2000 && ca->is_unlocked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count());
    watchdog.stop();
  }
}
BENCHMARK(BM_PulledTokenLocksTheCa)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
