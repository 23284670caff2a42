// The control API's YubiKey routes through the real binary and virtual tokens in a private
// pcscd: the device and allowed-key views, unlock and lock, and allow / prefer / remove down to
// the removal of the running key, which locks the CA for good.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/control_api_fixture.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "ca_service/core/signing/trust_lock.h"
#include "support/virtual_piv_card.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ControlApi;
using testing::read_file;
using testing::SlotKeyKind;
using testing::VirtualPivCard;
using testing::VirtualToken;

class ControlYubiKey : public ControlApi {
 protected:
  void SetUp() override { testing::PcscdFixture::instance(); }

  void write_yubikey_config(const std::string& lines) {
    fs::create_directories(runtime());
    std::ofstream(runtime() / "ca_service.toml")
        << "[ca]\nkey_source = \"yubikey\"\ngateway_ws_url = \"ws://127.0.0.1:9/v1/ca/ws\"\n" << lines;
  }

  // Polls the status until `done` holds (the watchdog polls once a second); false on time-out.
  bool wait_status(const std::function<bool(const Json&)>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done(get("/api/status"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

TEST_F(ControlYubiKey, AllowPreferAndRemoveTheRunningKey) {
  auto card_a = std::make_shared<VirtualPivCard>(1212);
  const std::string fp_a = core::key_fingerprint(core::CAKeyType::P256, card_a->put_key("9c", SlotKeyKind::P256));
  auto card_b = std::make_shared<VirtualPivCard>(3434);
  const std::string fp_b = core::key_fingerprint(core::CAKeyType::ED25519, card_b->put_key("9c", SlotKeyKind::ED25519));
  card_b->put_key("9a", SlotKeyKind::RSA2048);

  // One token at start-up, no allowed-key list and no PIN: the CA runs on token A, locked.
  VirtualToken token_a(0, card_a);
  write_yubikey_config("yubikey_serial = 0\nyubikey_slots = [\"9c\", \"9a\", \"9d\"]\n");
  start();
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_present"] == true; })) << read_file(log_);
  Json status = get("/api/status");
  EXPECT_EQ(status["ca_key_loaded"], true);
  EXPECT_EQ(status["ca_fingerprint"], fp_a);
  EXPECT_EQ(status["yubikey_ca_serial"], 1212);
  EXPECT_EQ(status["yubikey_keys"], nullptr);
  EXPECT_EQ(status["pin_unlocked"], false);

  // Unlock checks the PIN on the token; lock forgets it.
  EXPECT_THAT(post("/api/yubikey/unlock", {{"pin", "000000"}}, 400)["error"].get<std::string>(),
              HasSubstr("Invalid YubiKey PIN. (2 attempt(s) left"));
  EXPECT_EQ(post("/api/yubikey/unlock", {{"pin", "123456"}}), Json({{"ok", true}, {"pin_unlocked", true}}));
  EXPECT_EQ(post("/api/yubikey/lock", Json::object()), Json({{"ok", true}, {"pin_unlocked", false}}));
  EXPECT_EQ(post("/api/yubikey/unlock", {{"pin", "123456"}}), Json({{"ok", true}, {"pin_unlocked", true}}));

  auto token_b = std::make_unique<VirtualToken>(1, card_b);
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_count"] == 2; })) << read_file(log_);
  EXPECT_EQ(get("/api/status")["yubikey_serials"], Json::array({1212, 3434}));
  const Json devices = get("/api/yubikey/devices")["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["serial"], 3434);
  EXPECT_EQ(devices[1]["version"], "5.7.1");

  // The running CA's token is answered from the CA; the other one is read slot by slot.
  Json keys = get("/api/yubikey/keys");
  EXPECT_EQ(keys["list_mode"], false);
  EXPECT_EQ(keys["tokens"][0],
            Json({{"serial", 1212},
                  {"in_use", true},
                  {"error", ""},
                  {"slots", Json::array({{{"slot", "9c"}, {"state", "key"}}})},
                  {"keys", Json::array({{{"slot", "9c"}, {"fingerprint", fp_a}, {"allowed", false}, {"key_type", "p256"}}})}}));
  EXPECT_EQ(keys["tokens"][1]["in_use"], false);
  EXPECT_EQ(keys["tokens"][1]["slots"], Json::array({{{"slot", "9c"}, {"state", "key"}},
                                                     {{"slot", "9a"}, {"state", "unusable"}},
                                                     {{"slot", "9d"}, {"state", "empty"}}}));
  EXPECT_EQ(keys["tokens"][1]["keys"][0]["key_type"], "ed25519");

  // What is trusted is what the token holds now.
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", 3434}, {"slot", "9d"}, {"fingerprint", fp_b}}, 400)["error"],
            "YubiKey #3434 has no usable CA key in slot 9d");
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", "3434"}, {"slot", "9c"}, {"fingerprint", fp_a}}, 400)["error"],
            "The key in slot 9c of YubiKey #3434 is not the one you were shown. Refresh and look again.");

  // The first allow keeps the running key on the new list.
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", 3434}, {"slot", " 9C"}, {"fingerprint", fp_b}}),
            Json({{"ok", true}, {"keys", {fp_a, fp_b}}, {"reload_required", false}}));
  EXPECT_THAT(read_file(runtime() / "ca_service.toml"), HasSubstr(fp_b));
  keys = get("/api/yubikey/keys");
  EXPECT_EQ(keys["allowed"], Json::array({{{"fingerprint", fp_a}, {"serial", 1212}, {"slot", "9c"}},
                                          {{"fingerprint", fp_b}, {"serial", 3434}, {"slot", "9c"}}}));
  EXPECT_EQ(keys["tokens"][1]["keys"][0]["allowed"], true);

  EXPECT_EQ(post("/api/yubikey/keys/prefer", {{"fingerprint", fp_b}}),
            Json({{"ok", true}, {"keys", {fp_b, fp_a}}, {"reload_required", true}}));
  const std::string toml = read_file(runtime() / "ca_service.toml");
  EXPECT_EQ(post("/api/yubikey/keys/prefer", {{"fingerprint", fp_b}})["keys"], Json({fp_b, fp_a}));
  EXPECT_EQ(read_file(runtime() / "ca_service.toml"), toml);
  EXPECT_EQ(post("/api/yubikey/keys/prefer", {{"fingerprint", "SHA256:" + std::string(64, 'e')}}, 400)["error"],
            "That key is not on the allowed list");

  // Once its token is gone, a listed key cannot be put first.
  token_b.reset();
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_count"] == 1; })) << read_file(log_);
  EXPECT_EQ(post("/api/yubikey/keys/prefer", {{"fingerprint", fp_a}})["keys"], Json({fp_a, fp_b}));
  EXPECT_EQ(post("/api/yubikey/keys/prefer", {{"fingerprint", fp_b}}, 400)["error"],
            "That key is not plugged in. Plug its YubiKey in to use it.");

  // Removing the running key locks the CA, and no unlock brings it back.
  EXPECT_EQ(post("/api/yubikey/keys/remove", {{"fingerprint", fp_a}}),
            Json({{"ok", true}, {"keys", {fp_b}}, {"reload_required", true}}));
  EXPECT_EQ(get("/api/status")["pin_unlocked"], false);
  const int verifications = card_a->pin_verifications();
  EXPECT_EQ(post("/api/yubikey/unlock", {{"pin", "123456"}}, 400)["error"], core::REMOVED_KEY_REFUSAL);
  EXPECT_EQ(card_a->pin_verifications(), verifications);
  EXPECT_EQ(get("/api/status")["pin_unlocked"], false);
  EXPECT_EQ(post("/api/yubikey/keys/remove", {{"fingerprint", fp_a}}, 400)["error"], "That key is not on the allowed list");
  EXPECT_THAT(read_file(log_), ::testing::Not(HasSubstr("123456")));
}

TEST_F(ControlYubiKey, RefusedSerialsFollowThePlugStateForGood) {
  auto card = std::make_shared<VirtualPivCard>(5656);
  const std::string fp = core::key_fingerprint(core::CAKeyType::P256, card->put_key("9c", SlotKeyKind::P256));
  const std::string listed = "SHA256:" + std::string(64, 'd');
  VirtualToken token(0, card);
  write_yubikey_config("yubikey_keys = [\"" + listed + "\"]\n");
  start();

  // The only token holds no allowed key: the CA starts fail-closed and names the token.
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_present"] == true; })) << read_file(log_);
  Json status = get("/api/status");
  EXPECT_EQ(status["ca_key_loaded"], false);
  EXPECT_EQ(status["yubikey_not_allowed"], true);
  EXPECT_EQ(status["yubikey_refused_serials"], Json::array({5656}));
  const Json keys = get("/api/yubikey/keys");
  EXPECT_EQ(keys["allowed"], Json::array({{{"fingerprint", listed}, {"serial", nullptr}, {"slot", nullptr}}}));
  EXPECT_EQ(keys["tokens"][0]["keys"], Json::array({{{"slot", "9c"}, {"fingerprint", fp}, {"allowed", false}, {"key_type", "p256"}}}));

  // Unplugged, it leaves the refused list, and plugging it back does not return it.
  token.pull();
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_present"] == false; })) << read_file(log_);
  EXPECT_EQ(get("/api/status")["yubikey_refused_serials"], Json::array());
  token.insert();
  ASSERT_TRUE(wait_status([](const Json& s) { return s["yubikey_present"] == true; })) << read_file(log_);
  EXPECT_EQ(get("/api/status")["yubikey_refused_serials"], Json::array());
}

}  // namespace
}  // namespace ca_service
