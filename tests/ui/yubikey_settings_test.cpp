// The Settings tab's YubiKey controls over the real YubiKey client and CA, with virtual tokens in
// an in-process smart-card stack: device listing and preselection, unlock and lock of the
// running CA, reading a slot, and the key generation dialog.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/ui/generate_key_dialog.h"
#include "ca_service/ui/settings_tab.h"
#include "ca_service/ui/yubikey_panel.h"
#include "support/virtual_piv_card.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ca_service::testing::InProcessCardStack;
using ca_service::testing::SlotKeyKind;
using ca_service::testing::VirtualPivCard;
using testing::WindowFixture;

// Two tokens attached: 111 on firmware 5.4.3 (no Ed25519), 222 on 5.7.1 holding the running
// CA's P-256 key in slot 9c.
struct TwoTokens {
  std::shared_ptr<InProcessCardStack> stack = std::make_shared<InProcessCardStack>();
  std::shared_ptr<VirtualPivCard> old_card = std::make_shared<VirtualPivCard>(111, core::piv::Version{5, 4, 3});
  std::shared_ptr<VirtualPivCard> ca_card = std::make_shared<VirtualPivCard>(222, core::piv::Version{5, 7, 1});
  // The client talks to the same stack object that the tests hold, so cards pulled from the stack
  // later are gone for the client too.
  std::shared_ptr<const core::YubiKeyClient> client = std::make_shared<core::YubiKeyClient>(stack);
  std::shared_ptr<core::YubiKeyCertAuthority> ca;

  TwoTokens() {
    // The key is put on the card first, because the CA below is constructed with its public bytes
    // and has to match what slot 9c holds.
    const Bytes raw = ca_card->put_key("9c", SlotKeyKind::P256);
    stack->insert("Yubico YubiKey OTP+FIDO+CCID 00 00", old_card);
    stack->insert("Yubico YubiKey OTP+FIDO+CCID 01 00", ca_card);
    ca = std::make_shared<core::YubiKeyCertAuthority>(client, 222, "9c", std::nullopt, core::CAKeyType::P256, raw);
  }
};

// A window whose configuration names token 222 and whose running CA is the YubiKey CA on it.
struct YubiKeyWindow {
  TwoTokens tokens;
  // Must stay below tokens: members are initialized in declaration order, and this one takes the
  // CA from it.
  WindowFixture f{tokens.ca};

  // Sets the configuration and the YubiKey operations but does not build the window. A test can
  // therefore still pull tokens before its first call of settings() or panel().
  YubiKeyWindow() {
    f.services.config->update([](CAConfig& c) {
      c.key_source = "yubikey";
      c.yubikey_serial = 222;
      c.yubikey_slot = "9c";
    });
    f.services.yubikey = make_yubikey_ops(tokens.client, nullptr);
  }
  SettingsTab& settings() { return *f.window().settings(); }
  YubiKeyPanel& panel() { return *settings().yubikey(); }
  // ASSERT_TRUE returns only from this helper. After a timeout the failure is recorded, but the
  // calling test goes on.
  void settle() { ASSERT_TRUE(testing::wait_until([&] { return !f.window().busy(); })); }
};

TEST(YubiKeySettings, ConfiguredSecondTokenIsPreselectedAndSavingKeepsIt) {
  YubiKeyWindow w;
  auto& panel = w.panel();
  // Building the window starts a listing of the tokens that finishes through the event loop, so
  // the device list is reliable only after this wait.
  w.settle();
  ASSERT_EQ(panel.device()->count(), 2);
  EXPECT_EQ(panel.device()->itemText(0).toStdString(), "111 (FW 5.4.3)");
  // Token 111 stands first in the list, yet 222 is selected, because the configured serial decides
  // and not the position.
  EXPECT_EQ(panel.device()->currentText().toStdString(), "222 (FW 5.7.1)");
  EXPECT_EQ(panel.status()->text().toStdString(), "Found 2 device(s): 111 (FW 5.4.3), 222 (FW 5.7.1)");
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🔴 Locked");
  // The preselection made by the program must not count as an edit by the user.
  EXPECT_FALSE(w.settings().is_dirty());

  w.settings().save();
  EXPECT_EQ(CAConfig::from_toml(w.f.dir / "ca_service.toml").yubikey_serial, 222);

  // Choosing the other token clears the PIN field and never locks the running CA.
  panel.pin()->setText("123456");
  panel.device()->setCurrentIndex(0);
  // setCurrentIndex() does not emit activated(), which Qt sends only when a user picks an entry,
  // so the test emits it to act as that user.
  emit panel.device()->activated(0);
  EXPECT_EQ(panel.pin()->text().toStdString(), "");
  EXPECT_EQ(panel.status()->text().toStdString(), "Selected 111 (FW 5.4.3)");
  EXPECT_TRUE(w.settings().is_dirty());
  // The chosen token is one of the tracked values, so discarding brings the selection back from
  // 111 to the configured 222.
  w.settings().discard_changes();
  EXPECT_EQ(panel.selected_serial(), 222);
}

TEST(YubiKeySettings, SavingWithNoTokenAttachedKeepsTheConfiguredSerial) {
  YubiKeyWindow w;
  // The names have to be the ones the tokens were inserted under. Both go before panel() builds
  // the window, so the first listing already finds none.
  w.tokens.stack->pull("Yubico YubiKey OTP+FIDO+CCID 00 00");
  w.tokens.stack->pull("Yubico YubiKey OTP+FIDO+CCID 01 00");
  auto& panel = w.panel();
  w.settle();
  EXPECT_EQ(panel.status()->text().toStdString(), "No YubiKey detected");
  EXPECT_EQ(panel.device()->count(), 0);
  w.settings().cert_ttl()->setValue(120);
  // The device list is empty, so there is no serial to read from it. The save has to keep 222 and
  // still write the changed lifetime.
  w.settings().save();
  const CAConfig saved = CAConfig::from_toml(w.f.dir / "ca_service.toml");
  EXPECT_EQ(saved.yubikey_serial, 222);
  EXPECT_EQ(saved.cert_ttl, Json(120));
}

TEST(YubiKeySettings, UnlockAndLockActOnTheRunningCa) {
  YubiKeyWindow w;
  auto& panel = w.panel();
  w.settle();
  auto& prompter = *w.f.prompter;

  // With an empty field the panel asks for a PIN and leaves the CA alone.
  panel.unlock();
  EXPECT_EQ(prompter.last().title, "Unlock");
  EXPECT_EQ(prompter.last().text, "Enter the PIN first.");

  // A PIN the card rejects. The failure must leave the CA locked, and the label has to agree with
  // it.
  panel.pin()->setText("999999");
  panel.unlock();
  EXPECT_THAT(prompter.last().text, StartsWith("Unlock failed: "));
  EXPECT_FALSE(w.tokens.ca->is_unlocked());
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🔴 Locked");

  panel.pin()->setText(QString::fromStdString(std::string(ca_service::testing::DEFAULT_PIN)));
  // Emitted as if Enter were pressed in the field, which shows that the key is connected to the
  // same unlock action.
  emit panel.pin()->returnPressed();
  EXPECT_TRUE(w.tokens.ca->is_unlocked());
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🟢 Unlocked");
  EXPECT_EQ(w.f.window().status_text(), "YubiKey PIN unlocked — ready to sign");

  // While the CA holds its card for signing, listing still shows that token with its firmware,
  // and its own slot can still be read.
  w.tokens.ca->sign_cert(ossl::ed25519_raw_public(ossl::generate_ed25519().get()), "k", {"alice"});
  // Guards the checks that follow: they mean something only if the signature above has left the CA
  // with an open session on its card.
  ASSERT_TRUE(w.tokens.ca->has_session());
  panel.list_devices();
  w.settle();
  EXPECT_EQ(panel.device()->currentText().toStdString(), "222 (FW 5.7.1)");
  panel.read_key();  // the CA's own slot, answered without asking the held card
  EXPECT_EQ(panel.status()->text().toStdString(), "slot 9c: p256, 65B");
  panel.read_key();  // the CA's own slot, answered without asking the held card
  EXPECT_EQ(panel.status()->text().toStdString(), "slot 9c: p256, 65B");

  // Locked behind the window's back (the watchdog saw the token go): the next status tick shows it.
  w.tokens.ca->lock();
  // The CA was locked directly, so the panel was not told. Its label changes only when
  // update_status() asks the CA again.
  w.f.window().update_status();
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🔴 Locked");
  // Unlocks the CA directly so that panel.lock() below has a PIN to clear; otherwise the check
  // would pass on a CA that was locked already.
  w.tokens.ca->unlock(SecretString(ca_service::testing::DEFAULT_PIN));

  panel.lock();
  EXPECT_FALSE(w.tokens.ca->is_unlocked());
  EXPECT_EQ(panel.pin()->text().toStdString(), "");
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🔴 Locked");
  EXPECT_EQ(w.f.window().status_text(), "YubiKey PIN cleared from memory");
}

TEST(YubiKeySettings, ReadKeyReportsTheSlotsKeyOrWhyNot) {
  YubiKeyWindow w;
  auto& panel = w.panel();
  w.settle();
  panel.read_key();
  // 65 bytes is an uncompressed P-256 point: one marker byte and two coordinates of 32 bytes.
  EXPECT_EQ(panel.status()->text().toStdString(), "slot 9c: p256, 65B");
  EXPECT_EQ(w.f.prompter->last().title, "YubiKey");
  EXPECT_EQ(w.f.prompter->last().text,
            "Read p256 public key from slot 9c.\nSave settings + restart CA Service to use this key.");

  // Points the panel at slot 9a of the other token, where no key was put, so the read has to fail.
  panel.restore(111, "9a");
  // Drops the success message from the first read, so the empty list checked below speaks only for
  // the failed one.
  w.f.prompter->clear();
  panel.read_key();
  EXPECT_THAT(panel.status()->text().toStdString(), StartsWith("Read failed: "));
  // A failed read is reported in the status line alone, while a successful one also opens a
  // message.
  EXPECT_TRUE(w.f.prompter->shown.empty());
}

TEST(YubiKeySettings, GenerateDialogChecksItsFieldsThenGeneratesOnTheToken) {
  YubiKeyWindow w;
  w.settle();
  // Stays empty until the callback runs, which tells a finished generation from one that never
  // happened. It is declared before the dialog because the callback refers to it.
  std::optional<std::tuple<std::string, std::string, std::size_t>> generated;
  // The dialog is built directly with the facts about the token passed in: serial 111, slot 9a,
  // Ed25519 not offered and the slot empty.
  GenerateKeyDialog dialog(w.f.window(), &w.panel(), 111, "9a", /*ed25519_offered=*/false,
                           /*slot_occupied=*/false, SecretString(),
                           [&](const std::string& slot, const std::string& type, std::size_t n) {
                             generated = {slot, type, n};
                           });
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Generate YubiKey Key");
  EXPECT_EQ(dialog.key_type()->itemText(0).toStdString(), "Ed25519 (needs FW ≥ 5.7)");
  // Ed25519 stays in the list as the first entry, with the firmware it needs in its text, but the
  // selection falls on P-256 because this token doesn't offer it.
  EXPECT_EQ(dialog.key_type()->currentText().toStdString(), "P-256");
  EXPECT_EQ(dialog.management_key()->text().toStdString(), FACTORY_PIV_MANAGEMENT_KEY_HEX);

  struct Case {
    const char* management_key;
    const char* pin;
    const char* message;
  };
  // Each case spoils one field and leaves the other filled: no management key, no PIN, and a key
  // whose last two characters are not hex digits. A single message per case shows which check
  // answered.
  for (const Case& c : {Case{"", "123456", "Management key required"}, Case{FACTORY_PIV_MANAGEMENT_KEY_HEX, "", "PIN required"},
                        Case{"01020304zz", "123456", "Management key must be hex"}}) {
    dialog.management_key()->setText(c.management_key);
    dialog.pin()->setText(c.pin);
    dialog.generate();
    EXPECT_EQ(w.f.prompter->last().title, "Generate") << c.message;
    EXPECT_EQ(w.f.prompter->last().text, c.message);
  }

  dialog.management_key()->setText(FACTORY_PIV_MANAGEMENT_KEY_HEX);
  dialog.pin()->setText("123456");
  // The fields are valid now, so the work starts and ends through the event loop. settle() has to
  // come before the result is read.
  dialog.generate();
  w.settle();
  ASSERT_TRUE(generated.has_value()) << w.f.prompter->last().text;
  // The callback reports the slot, the type name and the size of the public key, again 65 bytes
  // for P-256.
  EXPECT_EQ(*generated, std::make_tuple(std::string("9a"), std::string("p256"), std::size_t{65}));
  // Looks at the virtual card itself, so the key must really be in the slot and not just be
  // reported by the callback.
  EXPECT_TRUE(w.tokens.old_card->slot_public_key("9a").has_value());
  // The dialog is never run with exec(), so this result can only come from the dialog accepting
  // itself after success.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace ca_service::ui
