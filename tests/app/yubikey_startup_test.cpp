// The YubiKey branch of the real binary's start-up, through a private pcscd and a virtual
// token: the headless PIN rule, the serial pin written once into the allowed-key list, and the
// one-time migration's own rules.

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/app/app.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/process.h"
#include "support/virtual_piv_card.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ca_service::testing;

// A file that does not exist reads as an empty string, because the stream just fails to open. The
// polling loops below rely on that when they look for the log before it is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary folder, which serves as the home and the configuration
// directory of the binary under test, so that tests share no saved state. It offers two ways in:
// write_config() for the TOML file and run() for starts that are expected to end on their own.
class YubiKeyStartup : public ::testing::Test {
 protected:
  void SetUp() override { PcscdFixture::instance(); }
  CommandResult run(const fs::path& config, std::map<std::string, std::string> extra = {}) {
    // `extra` is a copy, and these two assignments replace entries of the same name, so a caller
    // cannot point the binary at another home through it.
    extra["XDG_CONFIG_HOME"] = home_.path().string();
    extra["HOME"] = home_.path().string();
    // The call collects the output of a finished process and allows it 30 seconds. A start that
    // succeeds keeps serving, so the tests for that case use Subprocess and stop it themselves.
    return run_command({CA_SERVICE_BINARY, "--no-ui", "--config", config.string()}, {}, std::chrono::seconds(30), extra);
  }
  // The body is placed under the [ca] header, so callers pass bare keys only. The path is fixed,
  // so a second call in the same test replaces the first file. The temporary stream closes at the
  // end of its statement, so the text is on disk before the path is returned.
  fs::path write_config(const std::string& body) {
    const fs::path p = home_ / "ca_service.toml";
    std::ofstream(p) << "[ca]\n" << body << "\n";
    return p;
  }
  TempDir home_;
};

TEST_F(YubiKeyStartup, HeadlessWithoutPinExitsWithThePinMessage) {
  auto card = std::make_shared<VirtualPivCard>(1212);
  card->put_key("9c", SlotKeyKind::P256);
  VirtualToken token(0, card);
  // No CA_YUBIKEY_PIN is passed here, while the serial names the one attached token, so the
  // missing PIN is what ends the start.
  const auto result = run(write_config("key_source = \"yubikey\"\nyubikey_serial = 1212\n"));
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr(HEADLESS_PIN_MESSAGE));
  EXPECT_THAT(result.output, HasSubstr("pin_source=locked (operator must unlock)"));
  // The start must give up before it tries a PIN on the card, since a wrong try would use up one
  // of the card's limited attempts.
  EXPECT_EQ(card->pin_verifications(), 0);
}

TEST_F(YubiKeyStartup, HeadlessFailsWhenNoKeyCanBeChosen) {
  VirtualToken one(0, std::make_shared<VirtualPivCard>(31));
  VirtualToken two(1, std::make_shared<VirtualPivCard>(32));
  // The PIN is supplied, so the failure comes from the choice of token: serial 0 names none, and
  // two are attached.
  const auto result = run(write_config("yubikey_serial = 0\n"), {{"CA_YUBIKEY_PIN", std::string(DEFAULT_PIN)}});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output, HasSubstr("2 YubiKeys attached (serials 31, 32)"));
}

TEST_F(YubiKeyStartup, FirstStartOnASerialPinWritesTheAllowedKeyOnce) {
  auto card = std::make_shared<VirtualPivCard>(3434);
  const Bytes raw = card->put_key("9a", SlotKeyKind::ED25519);
  VirtualToken token(0, card);
  // Slot 9c is listed first but holds no key, so the probe has to go on to 9a. The log line
  // checked below names both slots in that order.
  const fs::path config = write_config("yubikey_serial = 3434\nyubikey_slots = [\"9c\", \"9a\"]\n");
  const std::string fp = core::key_fingerprint(core::CAKeyType::ED25519, raw);

  // Headless with the PIN: the service runs until stopped; the start-up lines are enough here.
  std::map<std::string, std::string> env = {{"CA_YUBIKEY_PIN", std::string(DEFAULT_PIN)},
                                            {"XDG_CONFIG_HOME", home_.path().string()},
                                            {"HOME", home_.path().string()}};
  // Runs the service until its log contains `until`, the process ends, or 500 waits of 20 ms
  // (about 10 seconds) have passed, then stops it and returns the log. The old log is removed
  // first, otherwise the second start would match the line left by the first.
  const auto start = [&](const std::string& until) {
    const fs::path log = home_ / "service.log";
    fs::remove(log);
    Subprocess service({CA_SERVICE_BINARY, "--no-ui", "--config", config.string()}, log, env);
    for (int i = 0; i < 500 && read_file(log).find(until) == std::string::npos && !service.poll(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service.stop(SIGTERM, std::chrono::seconds(10));
    // Read only after the stop, so lines written during shutdown are included in the checks.
    return read_file(log);
  };
  std::string log = start("YubiKey watchdog started");
  EXPECT_THAT(log, HasSubstr("Loaded YubiKey CA: serial=3434 slot=9a type=ed25519 pin_source=env (probed ['9c', '9a'])"));
  EXPECT_THAT(log, HasSubstr("Pinned YubiKey key " + fp.substr(0, 19) + "… saved to yubikey_keys in " + config.string()));
  EXPECT_THAT(log, HasSubstr("YubiKey watchdog started (serial=3434, every 1.0s) — the CA locks on removal"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(DEFAULT_PIN))));
  // The log shows just the first 19 characters of the fingerprint, while the file must hold all of
  // it.
  EXPECT_THAT(read_file(config), HasSubstr(fp));

  // The same configuration file now carries the fingerprint, so this start finds the token through
  // the allowed-key list and must not announce a second save.
  log = start("YubiKey watchdog started");
  EXPECT_THAT(log, HasSubstr("Loaded YubiKey CA by allowed key: serial=3434 slot=9a type=ed25519"));
  EXPECT_THAT(log, Not(HasSubstr("Pinned YubiKey key")));
}

TEST_F(YubiKeyStartup, RecordKeyInAnotherSlotOfTheTokenIsLoadedWithTheCa) {
  auto card = std::make_shared<VirtualPivCard>(5656);
  card->put_key("9c", SlotKeyKind::P256);
  // put_key() returns the public key, from which the expected fingerprint and hex text are built.
  // The CA key sits in 9c, so a mix-up of the two slots would show in the log line.
  const Bytes record = card->put_key("9d", SlotKeyKind::P256);
  VirtualToken token(0, card);
  const fs::path config = write_config(
      "yubikey_serial = 5656\npermchain_enabled = true\npermchain_record_key = \"yubikey:9d\"\n"
      "permchain_db_path = \"" + (home_ / "perm.db").string() + "\"\n");
  const fs::path log_path = home_ / "service.log";
  Subprocess service({CA_SERVICE_BINARY, "--no-ui", "--config", config.string()}, log_path,
                     {{"CA_YUBIKEY_PIN", std::string(DEFAULT_PIN)},
                      {"XDG_CONFIG_HOME", home_.path().string()},
                      {"HOME", home_.path().string()}});
  // Waits for the last start-up line of interest, with the same limit of about 10 seconds, and
  // leaves early if the process ends.
  for (int i = 0; i < 500 && read_file(log_path).find("YubiKey watchdog started") == std::string::npos &&
                  !service.poll();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service.stop(SIGTERM, std::chrono::seconds(10));
  const std::string log = read_file(log_path);
  EXPECT_THAT(log, HasSubstr("CA record key yubikey:9d: record_fingerprint=" +
                             chain::fingerprint_raw(record) + " record_pub=" + hex_encode(record)));
  EXPECT_THAT(log, Not(HasSubstr("cannot be used")));
  EXPECT_THAT(log, Not(HasSubstr(std::string(DEFAULT_PIN))));
}

TEST(SerialPinMigration, AnExistingListInTheFileWinsAndAFailedSaveStaysOnThePin) {
  TempDir dir;
  const fs::path path = dir / "ca_service.toml";
  const std::string fp = "SHA256:" + std::string(64, 'b');
  const std::string other = "SHA256:" + std::string(64, 'c');

  CAConfig config;
  config.yubikey_serial = 77;
  config.config_path = path;
  // Saved before the migration, so that the file exists with the serial and without a key list.
  config.to_toml(path);
  detail::migrate_serial_pin_to_keys(config, fp);
  ASSERT_TRUE(config.yubikey_keys);
  EXPECT_EQ(*config.yubikey_keys, std::vector<std::string>{fp});
  EXPECT_THAT(read_file(path), HasSubstr(fp));

  // Another start that still runs on the pin finds the decision in the file and keeps it.
  CAConfig stale;
  // This copy knows only the serial, though the file already lists `fp`. Passing `other` shows
  // which side wins: the copy takes over `fp`, and the file stays the same to the byte.
  stale.yubikey_serial = 77;
  stale.config_path = path;
  const std::string before = read_file(path);
  detail::migrate_serial_pin_to_keys(stale, other);
  EXPECT_EQ(stale.yubikey_keys, std::optional<std::vector<std::string>>(std::vector<std::string>{fp}));
  EXPECT_EQ(read_file(path), before);

  CAConfig unsaved;
  unsaved.yubikey_serial = 77;
  // The parent folder does not exist, so the save fails. The list must then stay unset in memory
  // too, or the running configuration would differ from what the next start reads.
  unsaved.config_path = dir / "missing-folder" / "ca_service.toml";
  detail::migrate_serial_pin_to_keys(unsaved, fp);
  EXPECT_FALSE(unsaved.yubikey_keys);

  CAConfig found_from_zero;  // serial 0: never written
  found_from_zero.config_path = dir / "zero.toml";
  detail::migrate_serial_pin_to_keys(found_from_zero, fp);
  EXPECT_FALSE(found_from_zero.yubikey_keys);
  EXPECT_FALSE(fs::exists(dir / "zero.toml"));
}

}  // namespace
}  // namespace ca_service
