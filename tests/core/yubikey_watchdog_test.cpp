// The presence watchdog: its debounce and logging against a fake CA and lister, the automatic
// unlock against a virtual token, and the whole removal path through a real pcscd.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "ca_service/base/logging.h"
#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_watchdog.h"
#include "support/process.h"
#include "support/virtual_piv_card.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ThrowsMessage;
using namespace ca_service::testing;

// Collects log output for as long as the object lives. Tests create it before the watchdog, so
// messages from its construction and start are captured too.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { add_log_sink(sink_); }
  // The logger shares ownership of the sink, and the sink writes into out_. Without this removal,
  // later log calls would write to a destroyed stream.
  ~LogCapture() { remove_log_sink(sink_); }
  std::string text() const { return out_.str(); }
  // Counts the places where the text starts. The search resumes one character after each hit, so
  // overlapping matches count too: "aa" occurs twice in "aaa".
  int count(std::string_view needle) const {
    const std::string all = text();
    int n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  // Must stay above sink_, which holds a reference to it: the stream is then built first and
  // destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A CA that only records whether it is locked.
class FakeTokenCA final : public LockableCertAuthority {
 public:
  explicit FakeTokenCA(bool unlocked) : unlocked_(unlocked) {}
  Bytes sign_cert(ByteView, std::string_view, const std::vector<std::string>&, std::int64_t) override { return {}; }
  Bytes public_key_bytes() const override { return {}; }
  std::string fingerprint() const override { return "SHA256:fake"; }
  CAKeyType key_type() const override { return CAKeyType::P256; }
  std::uint32_t serial() const override { return 7; }
  bool is_unlocked() const override { return unlocked_; }
  void unlock(const SecretString&) override { unlocked_ = true; }
  // Counts each call, also when the CA is already locked. This lets a test tell one lock from
  // repeated ones, which is_unlocked() cannot show.
  void lock() override {
    unlocked_ = false;
    ++locks;
  }
  // Stays empty because the tests give the watchdog a separate lister, so presence never depends
  // on this fake.
  std::vector<YubiKeyDeviceInfo> probe_devices() override { return {}; }
  int locks = 0;

 private:
  // Atomic because the start and stop test lets the watchdog's own thread reach this object while
  // the test thread holds it as well.
  std::atomic<bool> unlocked_;
};

// A lister whose answer the test sets between polls.
struct FakeDevices {
  // What the next poll will see. The lister returns a copy, so a list the watchdog keeps does not
  // change when the test edits this one.
  std::vector<YubiKeyDeviceInfo> devices;
  // When set, the lister throws, whatever devices holds.
  bool fail = false;
  // The returned function keeps a pointer to this object, so the object has to outlive the
  // watchdog. The tests declare it first for that reason. It has no lock, so it must not be
  // changed while a started watchdog is polling.
  DeviceLister lister() {
    return [this] {
      if (fail) throw std::runtime_error("stack stopped answering");
      return devices;
    };
  }
};

// Sets only the serial, the one field these tests use to tell tokens apart.
YubiKeyDeviceInfo token(std::uint32_t serial) {
  YubiKeyDeviceInfo info;
  info.serial = serial;
  return info;
}

// Follows one token through present, missing, removed and back, with the default threshold of two
// misses.
TEST(YubiKeyWatchdog, SecondConsecutiveMissLocksTheUnlockedCaOnce) {
  LogCapture log;
  auto ca = std::make_shared<FakeTokenCA>(true);
  FakeDevices listed{{token(7)}};
  YubiKeyWatchdog watchdog(ca, {.serial = 7, .lister = listed.lister()});
  // Before the first poll nothing is known, which is kept apart from "absent".
  EXPECT_EQ(watchdog.present(), std::nullopt);

  EXPECT_EQ(watchdog.poll_once(), true);
  EXPECT_EQ(watchdog.devices().size(), 1u);
  listed.devices.clear();
  // Miss 1 of 2: the answer stays true and the CA stays unlocked, so a single bad listing does not
  // cost the operator a PIN entry.
  EXPECT_EQ(watchdog.poll_once(), true) << "one miss is not yet a removal";
  EXPECT_TRUE(ca->is_unlocked());
  // Miss 2 reaches the threshold. The state turns to absent, the CA is locked and the removal is
  // logged, all in this one poll.
  EXPECT_EQ(watchdog.poll_once(), false);
  EXPECT_FALSE(ca->is_unlocked());
  EXPECT_TRUE(watchdog.devices().empty());
  EXPECT_EQ(log.count("YubiKey 7 removed — CA locked. The PIN must be entered again after plugging the token back in."), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watchdog.poll_once(), false);
  EXPECT_EQ(ca->locks, 1) << "a token that stays away is not locked again";

  listed.devices = {token(7)};
  // Coming back needs no debounce: one sighting is enough for the answer to be true again.
  EXPECT_EQ(watchdog.poll_once(), true);
  EXPECT_FALSE(ca->is_unlocked()) << "a re-plug never unlocks without a PIN";
}

// Presence is matched by serial, so a list that is not empty is not enough when a certain token is
// watched.
TEST(YubiKeyWatchdog, AnotherTokenDoesNotStandInForTheWatchedOne) {
  auto ca = std::make_shared<FakeTokenCA>(true);
  FakeDevices listed{{token(7), token(8)}};
  YubiKeyWatchdog watchdog(ca, {.serial = 7, .lister = listed.lister()});
  watchdog.poll_once();
  listed.devices = {token(8)};
  // The first miss for 7, although 8 is listed; the next poll is the second one and locks.
  watchdog.poll_once();
  EXPECT_EQ(watchdog.poll_once(), false);
  EXPECT_FALSE(ca->is_unlocked());

  // Watching "any token", the other one does count.
  auto any_ca = std::make_shared<FakeTokenCA>(true);
  // Serial 0 accepts any token. The same list, holding only 8, now counts as present in both
  // polls.
  YubiKeyWatchdog any(any_ca, {.serial = 0, .lister = listed.lister()});
  any.poll_once();
  EXPECT_EQ(any.poll_once(), true);
  EXPECT_TRUE(any_ca->is_unlocked());
}

TEST(YubiKeyWatchdog, PullingFromALockedCaIsReportedOnceAndAFailedListingCountsAsAbsent) {
  LogCapture log;
  auto ca = std::make_shared<FakeTokenCA>(false);
  FakeDevices listed{{token(7)}};
  YubiKeyWatchdog watchdog(ca, {.serial = 0, .lister = listed.lister()});
  watchdog.poll_once();
  listed.fail = true;  // a stack that stops answering locks like a pulled token
  // The first failure is tolerated and the second turns the state to absent with one log line. The
  // remaining three polls must add nothing.
  for (int i = 0; i < 5; ++i) watchdog.poll_once();
  EXPECT_EQ(watchdog.present(), false);
  EXPECT_EQ(log.count("YubiKey (any) removed — CA was already locked."), 1);
  // The message about entering the PIN again belongs to a CA that was unlocked, so it must not
  // appear here.
  EXPECT_THAT(log.text(), Not(HasSubstr("CA locked. The PIN")));
}

// The token was never seen, so its absence is not a removal and must not be logged as one. The CA
// is told to lock all the same, which the counter shows because this CA was locked from the start.
TEST(YubiKeyWatchdog, FirstConclusiveObservationWithoutTheTokenLocksSilently) {
  LogCapture log;
  auto ca = std::make_shared<FakeTokenCA>(false);
  FakeDevices listed;
  // With the threshold of 0 raised to 1, the very first miss is conclusive and poll_once() answers
  // false at once.
  YubiKeyWatchdog watchdog(ca, {.serial = 7, .miss_threshold = 0, .lister = listed.lister()});
  EXPECT_EQ(watchdog.poll_once(), false) << "a threshold below 1 counts as 1";
  EXPECT_EQ(ca->locks, 1);
  EXPECT_THAT(log.text(), Not(HasSubstr("removed")));
}

TEST(YubiKeyWatchdog, StartsOnceAndStopsPromptly) {
  LogCapture log;
  auto ca = std::make_shared<FakeTokenCA>(true);
  FakeDevices listed{{token(7)}};
  YubiKeyWatchdog watchdog(ca, {.serial = 7, .poll_seconds = 0.02, .lister = listed.lister()});
  watchdog.start();
  // The second call must not start another thread or log again, which the count of 1 below
  // confirms.
  watchdog.start();
  EXPECT_EQ(log.count("YubiKey watchdog started (serial=7, every 0.02s) — the CA locks on removal"), 1);
  // Waits up to 250 times 10 ms, about 2.5 seconds, for the background thread's first result, and
  // leaves the loop as soon as it is there.
  for (int i = 0; i < 250 && watchdog.present() != true; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watchdog.present(), true);
  const auto before = std::chrono::steady_clock::now();
  watchdog.stop();
  // A wide limit for slow machines that still catches a stop() that hangs. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The automatic unlock against a virtual token: a wrong PIN reaches the token at most once.
TEST(YubiKeyWatchdog, AutoUnlockTriesAWrongPinOnlyOnce) {
  auto stack = std::make_shared<InProcessCardStack>();
  auto card = std::make_shared<VirtualPivCard>(99);
  const Bytes raw = card->put_key("9c", SlotKeyKind::P256);
  stack->insert("Yubico YubiKey OTP+FIDO+CCID 00 00", card);
  auto client = std::make_shared<YubiKeyClient>(stack);
  // Built without a PIN and therefore locked, so the watchdog has a reason to try its unattended
  // one.
  auto ca = std::make_shared<YubiKeyCertAuthority>(client, 99, "9c", std::nullopt, CAKeyType::P256, raw);
  // The lister asks the CA itself for its devices, and the captured shared pointer keeps the CA
  // alive as long as the watchdog may call it.
  YubiKeyWatchdog watchdog(ca, {.serial = 99, .lister = [ca] { return ca->probe_devices(); },
                                .auto_unlock_pin = SecretString("999999")});
  // The token is present in all four polls, and the failed unlock does not change that answer.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(watchdog.poll_once(), true);
  // One verification for four polls, which leaves 2 of 3 tries. Trying again at every poll would
  // have blocked the PIN by the third one.
  EXPECT_EQ(card->pin_verifications(), 1);
  EXPECT_EQ(card->pin_attempts_remaining(), 2);
  EXPECT_FALSE(ca->is_unlocked());
}

TEST(YubiKeyWatchdog, PurgeWithoutASecretStoreAnswersFalse) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before the variable is removed, because the pointer from getenv may no longer be valid
  // afterwards.
  const std::string bus = saved_bus ? saved_bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  // With no bus address and a runtime directory that does not exist, no session bus can be found.
  // The function has to answer false and not throw.
  EXPECT_FALSE(purge_pin(12345));
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

// Through a real pcscd: the token leaves, the CA locks at the second poll and refuses the next
// signature; the token comes back and the CA stays locked without a PIN, or unlocks once from
// the unattended PIN.
struct ReplugCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  // Without a value the watchdog has no PIN to unlock with after the token returns.
  std::optional<std::string> auto_unlock_pin;
};

class WatchdogThroughPcscd : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(WatchdogThroughPcscd, PulledTokenLocksTheCaAtTheSecondPoll) {
  PcscdFixture::instance();
  auto client = std::make_shared<YubiKeyClient>(piv::pcsc_stack());
  auto card = std::make_shared<VirtualPivCard>(60606);
  const Bytes raw = card->put_key("9c", SlotKeyKind::ED25519);
  VirtualToken token(0, card);
  // The PIN given here leaves the CA unlocked from the start, without any call to unlock().
  auto ca = std::make_shared<YubiKeyCertAuthority>(client, 60606, "9c", SecretString(DEFAULT_PIN), CAKeyType::ED25519, raw);
  YubiKeyWatchdogOptions options{.serial = 60606, .lister = [ca] { return ca->probe_devices(); }};
  if (GetParam().auto_unlock_pin) options.auto_unlock_pin = SecretString(*GetParam().auto_unlock_pin);
  YubiKeyWatchdog watchdog(ca, std::move(options));
  TempDir dir;
  const Bytes user = ossl::ed25519_raw_public(ossl::generate_ed25519().get());

  // The first signature opens the session and costs the first PIN verification. The polls that
  // follow must reuse that session.
  ca->sign_cert(user, "before", {"alice"});
  EXPECT_EQ(watchdog.poll_once(), true);
  EXPECT_TRUE(ca->has_session()) << "the probe answered through the held session";

  token.pull();
  // As with the fake lister, the first miss changes nothing; the CA locks only at the second.
  EXPECT_EQ(watchdog.poll_once(), true);
  EXPECT_TRUE(ca->is_unlocked());
  EXPECT_EQ(watchdog.poll_once(), false);
  EXPECT_FALSE(ca->is_unlocked());
  // The refusal has to carry the locked message and not an error from the card layer, since the CA
  // was locked before this call.
  EXPECT_THAT([&] { ca->sign_cert(user, "gone", {"alice"}); },
              ThrowsMessage<std::runtime_error>(YUBIKEY_LOCKED_MESSAGE));

  token.insert();
  EXPECT_EQ(watchdog.poll_once(), true);
  if (GetParam().auto_unlock_pin) {
    EXPECT_TRUE(ca->is_unlocked());
    // The old session went with the pulled token, so this signature has to open a new one, which
    // adds the last of the three verifications.
    EXPECT_FALSE(ca->sign_cert(user, "back", {"alice"}).empty());
    EXPECT_EQ(card->pin_verifications(), 3);  // first session, the auto-unlock check, the new session
  } else {
    EXPECT_FALSE(ca->is_unlocked());
    // Only the first session's verification is counted, so no PIN was sent to the token after the
    // lock.
    EXPECT_EQ(card->pin_verifications(), 1);
  }
}

// Runs the same removal twice, differing only in whether the watchdog holds a PIN, and names each
// run after its case.
INSTANTIATE_TEST_SUITE_P(Replug, WatchdogThroughPcscd,
                         ::testing::Values(ReplugCase{"WithoutPin", std::nullopt},
                                           ReplugCase{"WithUnattendedPin", std::string(DEFAULT_PIN)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ca_service::core
