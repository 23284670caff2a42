// The Settings tab: the unsaved-changes guard, saving, the file key actions and the YubiKey
// controls without YubiKey support.

#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/ui/settings_tab.h"
#include "ca_service/ui/yubikey_panel.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WindowFixture;

// Reads the whole file through stream iterators. A file that can't be opened gives an empty string
// rather than an error, so a missing file shows up as a failed text comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA with a P-256 key, for the export line.
class P256Ca final : public core::CertAuthority {
 public:
  Bytes sign_cert(ByteView, std::string_view, const std::vector<std::string>&, std::int64_t) override {
    // The export needs only the public key bytes and the key type, so a call that reached signing
    // would raise an error instead of passing unnoticed.
    throw ValueError("not used");
  }
  // The start of an SSH key blob: a four-byte big-endian length of 19, which is the length of
  // "ecdsa-sha2-nistp256", then only the first five letters of that name. These nine bytes are
  // enough for the export check because their base64 form is short and has no padding.
  Bytes public_key_bytes() const override { return {0, 0, 0, 19, 'e', 'c', 'd', 's', 'a'}; }
  std::string fingerprint() const override { return "SHA256:" + std::string(64, 'c'); }
  core::CAKeyType key_type() const override { return core::CAKeyType::P256; }
};

TEST(Settings, LeavingWithUnsavedChangesAsksAndEachAnswerDoesWhatItSays) {
  WindowFixture f;
  auto& window = f.window();
  auto& tabs = *window.tabs();
  auto& settings = *window.settings();
  tabs.setCurrentIndex(CAApp::SETTINGS);
  // Opening the tab fills no field in a way that counts as an edit. Without this check the guard
  // could ask its question about changes nobody made.
  EXPECT_FALSE(settings.is_dirty());
  EXPECT_EQ(settings.save_button()->text().toStdString(), "Save Settings");

  // One edit each in a text field, a number field and a check box, so the dirty check and the
  // later restore are tried on three kinds of widget.
  settings.gateway_url()->setText("ws://10.0.0.1:8443/v1/ca/ws");
  settings.cert_ttl()->setValue(120);
  settings.tls_insecure()->setChecked(true);
  EXPECT_TRUE(settings.is_dirty());
  EXPECT_EQ(settings.dirty_label()->text().toStdString(), "● Unsaved changes");
  EXPECT_EQ(settings.save_button()->text().toStdString(), "Save Settings *");

  // Cancel (and closing the question) stays on Settings with the edits.
  f.prompter->choices = {"Cancel", ""};
  // The prompter hands out one scripted answer per question: this switch gets "Cancel", and the
  // second one below gets the empty string that stands for a closed dialog. Both have to put the
  // tab index back to Settings.
  tabs.setCurrentIndex(CAApp::LEDGER);
  EXPECT_EQ(tabs.currentIndex(), CAApp::SETTINGS);
  EXPECT_EQ(f.prompter->last().title, "Unsaved changes");
  EXPECT_EQ(f.prompter->last().text, "You have unsaved changes in Settings.\n\nSave them before switching tabs?");
  tabs.setCurrentIndex(CAApp::LEDGER);
  EXPECT_EQ(tabs.currentIndex(), CAApp::SETTINGS);
  EXPECT_TRUE(settings.is_dirty());

  // Discard restores every tracked value and goes on.
  f.prompter->choices = {"Discard"};
  tabs.setCurrentIndex(CAApp::DASHBOARD);
  EXPECT_EQ(tabs.currentIndex(), CAApp::DASHBOARD);
  EXPECT_FALSE(settings.is_dirty());
  // The fixture sets neither the gateway address nor the lifetime, so the values that come back
  // are the defaults of CAConfig.
  EXPECT_EQ(settings.gateway_url()->text().toStdString(), "ws://127.0.0.1:8443/v1/ca/ws");
  EXPECT_EQ(settings.cert_ttl()->value(), 300);
  EXPECT_FALSE(settings.tls_insecure()->isChecked());
  // Discard touches only the widgets. The configuration file has not been written by any step so
  // far.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "ca_service.toml"));

  // Save writes the file, applies the lifetime at once and goes on.
  tabs.setCurrentIndex(CAApp::SETTINGS);
  settings.cert_ttl()->setValue(120);
  f.prompter->choices = {"Save"};
  // The prompter keeps every dialog since the window was built, including the questions above, so
  // the count is taken just before the switch and the check below looks at the difference.
  const std::size_t asked = f.prompter->shown.size();
  tabs.setCurrentIndex(CAApp::ROOT_CERTS);
  EXPECT_EQ(tabs.currentIndex(), CAApp::ROOT_CERTS);
  EXPECT_EQ(f.prompter->shown.size(), asked + 2);  // the question, then the saved message
  EXPECT_EQ(f.prompter->last().title, "Settings");
  const std::string path = (f.dir / "ca_service.toml").string();
  EXPECT_EQ(f.prompter->last().text, "Settings saved to:\n" + path +
                                         "\n\nRestart the CA Service if you changed key source or gateway URL.");
  EXPECT_EQ(window.status_text(), "Settings saved to " + path);
  // The lifetime is checked in the shared configuration, which the running service reads, and then
  // again by parsing the saved file, because a save has to update both.
  EXPECT_EQ(f.services.config->get().cert_ttl, Json(120));
  EXPECT_EQ(CAConfig::from_toml(path).cert_ttl, Json(120));
  EXPECT_FALSE(settings.is_dirty());
}

TEST(Settings, SaveKeepsAwsKmsAndFailedWriteChangesNothing) {
  WindowFixture f;
  // Changed before the first call of window(), so the Settings tab is built from a configuration
  // that already names aws_kms.
  f.services.config->update([](CAConfig& c) { c.key_source = "aws_kms"; });
  auto& settings = *f.window().settings();
  // The box shows "yubikey" for aws_kms, so what it displays can't be taken as the configured
  // source. Saving has to keep the configured value even after the box is moved to "file" below.
  EXPECT_EQ(settings.key_source()->currentText().toStdString(), "yubikey");
  settings.key_source()->setCurrentText("file");
  settings.save();
  EXPECT_EQ(f.services.config->get().key_source, "aws_kms");
  EXPECT_EQ(CAConfig::from_toml(f.dir / "ca_service.toml").key_source, "aws_kms");

  // The parent directory doesn't exist, so the write has to fail. The tab is already built at this
  // point, which means save() must take the path from the shared configuration when it runs.
  f.services.config->update([&](CAConfig& c) { c.config_path = f.dir / "missing-dir" / "x.toml"; });
  settings.cert_ttl()->setValue(90);
  settings.save();
  EXPECT_EQ(f.prompter->last().title, "Save Error");
  EXPECT_THAT(f.prompter->last().text, StartsWith("Failed to write " + (f.dir / "missing-dir" / "x.toml").string() + ": "));
  // Still 300 and not the 90 typed above: the shared configuration must not take new values that
  // never reached the disk. The tab stays dirty, so the edit is kept and can be saved again.
  EXPECT_EQ(f.services.config->get().cert_ttl, Json(300));
  EXPECT_TRUE(settings.is_dirty());

  // Puts the default 300 back into the field in place of 90. As the status text says, this is not
  // a save.
  settings.reset_to_defaults();
  EXPECT_EQ(settings.cert_ttl()->value(), 300);
  EXPECT_EQ(f.window().status_text(), "Settings reset to defaults (not saved)");
}

TEST(Settings, ExportWritesTheKeyLineOfTheRunningCaKeyType) {
  WindowFixture f(std::make_shared<P256Ca>());
  const auto out = f.dir / "ca.pub";
  f.prompter->texts = {out.string()};
  f.window().settings()->export_public_key();
  // The algorithm name follows the CA's key type, and the middle part is the base64 of its nine
  // public key bytes: 0, 0, 0, 19 and "ecdsa" become the twelve characters AAAAE2VjZHNh.
  EXPECT_EQ(read_file(out), "ecdsa-sha2-nistp256 AAAAE2VjZHNh ca@corvane\n");
  EXPECT_EQ(f.prompter->last().title, "Export Success");
  EXPECT_EQ(f.window().status_text(), "CA public key exported to " + out.string());

  WindowFixture closed(std::make_shared<core::NullCertAuthority>("no key"));
  // A target path is scripted although the export must fail. Otherwise the missing file could just
  // as well come from a cancelled file dialog.
  closed.prompter->texts = {(closed.dir / "x.pub").string()};
  closed.window().settings()->export_public_key();
  EXPECT_EQ(closed.prompter->last().title, "Export Error");
  EXPECT_FALSE(std::filesystem::exists(closed.dir / "x.pub"));
}

TEST(Settings, GenerateNewKeyNeverReplacesAnExistingFile) {
  WindowFixture f;
  auto& settings = *f.window().settings();
  settings.key_source()->setCurrentText("file");
  // An empty path has to be refused before any key is made, with a message that names the field to
  // fill.
  settings.key_path()->setText("");
  settings.generate_file_key();
  EXPECT_EQ(f.prompter->last().text, "Set a Key Path first.");

  const auto path = f.dir / "new_key.pem";
  settings.key_path()->setText(QString::fromStdString(path.string()));
  settings.generate_file_key();
  EXPECT_EQ(f.prompter->last().title, "Generate Key");
  // The key is loaded back from the disk, so the fingerprint in the message is compared with the
  // file that was really written.
  const std::string fingerprint = core::FileCertAuthority::from_file(path).fingerprint();
  EXPECT_EQ(f.prompter->last().text, "New key saved. Fingerprint:\n" + fingerprint + "\n\nSave Settings to use it.");
  const std::string before = read_file(path);

  // Same path again, now with a key in it. The file is compared byte for byte with the copy taken
  // before, because replacing it would lose the first key.
  settings.generate_file_key();
  EXPECT_EQ(f.prompter->last().text, "A key already exists at " + path.string() + ".\nMove or delete it first.");
  EXPECT_EQ(read_file(path), before);
}

TEST(Settings, YubiKeyControlsSayNotAvailableWithoutSupportAndConnectionTestNeedsAUrl) {
  WindowFixture f;
  auto& settings = *f.window().settings();
  settings.key_source()->setCurrentText("yubikey");
  auto& panel = *settings.yubikey();
  // The fixture leaves services.yubikey unset, and the panel answers that with a disabled device
  // list and a status text.
  EXPECT_FALSE(panel.device()->isEnabled());
  EXPECT_EQ(panel.status()->text().toStdString(), "YubiKey support is not available in this build");
  EXPECT_EQ(panel.pin_state()->text().toStdString(), "🟢 Unlocked");  // a file CA needs no PIN

  settings.gateway_url()->setText("");
  settings.test_connection();
  EXPECT_EQ(settings.test_result()->text().toStdString(), "URL is empty");

  // Nothing is expected to listen on port 1 of the local machine, so the attempt ends quickly in a
  // refused connection.
  settings.gateway_url()->setText("ws://127.0.0.1:1/v1/ca/ws");
  settings.test_connection();
  // Checked before the event loop runs again: test_connection() returns at once, and the outcome
  // arrives only while wait_until() processes events.
  EXPECT_EQ(settings.test_result()->text().toStdString(), "Testing...");
  ASSERT_TRUE(testing::wait_until([&] { return !f.window().busy(); }));
  EXPECT_THAT(settings.test_result()->text().toStdString(), StartsWith("✗ ConnectionRefusedError: "));

  // Versions on both sides of 5.7, one with only two parts, and two texts that are no version at
  // all. Text that can't be read as a version counts as not offering Ed25519.
  EXPECT_TRUE(firmware_offers_ed25519("5.7.1"));
  EXPECT_TRUE(firmware_offers_ed25519("6.0"));
  EXPECT_FALSE(firmware_offers_ed25519("5.4.3"));
  EXPECT_FALSE(firmware_offers_ed25519("five"));
  EXPECT_FALSE(firmware_offers_ed25519(""));
}

}  // namespace
}  // namespace ca_service::ui
