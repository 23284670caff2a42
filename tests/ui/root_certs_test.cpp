// The Root Certs tab: every import path's message, the paste dialog, removal and revocation.

#include <fstream>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/json_text.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/ui/paste_root_dialog.h"
#include "ca_service/ui/root_certs_tab.h"
#include "support/approval_factory.h"
#include "support/log_lines.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WindowFixture;

// Feeds the Root Certs tab through its import, paste and revoke entry points and checks the
// prompter's last message together with the store and the files behind it. The prompter also plays
// the operator: queued confirms and texts are used up in order, one for each question the tab
// asks. Certificates come from ApprovalFactory, so a good root and a well-formed certificate of
// the wrong role are both at hand. The last test covers the window's periodic refresh, where a log
// capture shows whether the directory was read again.
TEST(RootCerts, EachImportGivesItsMessageAndOnlyAGoodRootIsWritten) {
  WindowFixture f;
  auto& tab = *f.window().root_certs();
  ca_service::testing::ApprovalFactory approvals;
  // 65 bytes starting with 0x04 is the form of an uncompressed P-256 point, which the import
  // recognises as a raw key.
  Bytes p256(65, 0x11);
  p256[0] = 0x04;
  struct Case {
    Bytes data;
    std::string title;
    std::string text_start;
  };
  // The first two rows are told apart by their form, before any decoding: 65 bytes and 32 bytes.
  // Forty bytes match neither and fail in the decoder. The admin certificate decodes well and is
  // refused for its role.
  const Case refused[] = {
      {p256, "Wrong format — raw public key",
       "This looks like a raw P-256 public key (65 bytes), not a signed root cert.\n\nOn Tessaly, use "
       "the NEW button 'Copy Root Cert (base64)'"},
      {Bytes(32, 0x22), "Wrong format — raw public key",
       "This looks like a raw Ed25519 public key (32 bytes), not a signed root cert.\n\nUse Tessaly's "
       "'Copy Root Cert (base64)' button instead of 'Copy Public Key'."},
      {Bytes(40, 0x33), "Import failed", "Failed to decode cert: "},
      {approvals.admin_cert().encode(), "Import failed", "Cert role is 'admin', must be 'root'"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(tab.import_bytes(c.data));
    EXPECT_EQ(f.prompter->last().kind, "error");
    EXPECT_EQ(f.prompter->last().title, c.title);
    EXPECT_THAT(f.prompter->last().text, StartsWith(c.text_start));
  }
  EXPECT_EQ(f.services.root_store->size(), 0u);
  // The directory may be missing or there but empty; what must not exist is a file left by a
  // refused import.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "root_certs") &&
               !std::filesystem::is_empty(f.dir / "root_certs"));

  ASSERT_TRUE(tab.import_bytes(approvals.root_cert_bytes()));
  const auto& root = approvals.root_cert();
  // The expected name comes from the same function as the store's default naming, so the test does
  // not fix the naming scheme itself.
  const std::string filename = core::default_root_file_name(root);
  EXPECT_EQ(f.prompter->last().title, "Root Imported");
  EXPECT_EQ(f.prompter->last().text, "Imported " + quote(root.subject_name) + "\nSubject ID: " +
                                         hex_encode(root.subject_id) + "\nKey type: " +
                                         root.subject_key_type + "\nSaved as: " + filename);
  EXPECT_EQ(f.window().status_text(), "Imported root cert: " + filename);
  ASSERT_EQ(tab.roots_table()->rowCount(), 1);
  // 12 bytes of the subject ID are shown, which is 24 hex characters, and then an ellipsis.
  EXPECT_EQ(tab.roots_table()->item(0, 1)->text().toStdString(),
            hex_encode(ByteView(root.subject_id.data(), 12)) + "…");
  EXPECT_EQ(tab.roots_table()->item(0, 4)->text().toStdString(), filename);
  EXPECT_EQ(tab.roots_count()->text().toStdString(), "1 root(s)");

  // Remove asks first; No keeps the root, Yes deletes its file.
  tab.roots_table()->selectRow(0);
  // The answers are used in order: the first remove_selected() gets No, the second Yes. The row
  // stays selected in between, so it is not selected again.
  f.prompter->confirms = {false, true};
  tab.remove_selected();
  EXPECT_EQ(f.prompter->last().title, "Remove Root");
  EXPECT_THAT(f.prompter->last().text, HasSubstr("\n\nFile: " + filename + "\n\nWARNING: All chains"));
  EXPECT_EQ(f.services.root_store->size(), 1u);
  tab.remove_selected();
  EXPECT_EQ(f.services.root_store->size(), 0u);
  EXPECT_EQ(f.window().status_text(), "Removed root cert: " + filename);
}

TEST(RootCerts, PasteAcceptsWrappedBase64AndKeepsTheDialogOnBadText) {
  // Blank text is no error: it gives nullopt, which keeps "nothing pasted" apart from "not
  // base64".
  EXPECT_EQ(decode_pasted_root("  \n"), std::nullopt);
  // Once the whitespace is gone this is AAECAw==: AAEC gives 0, 1, 2 and Aw== gives 3.
  EXPECT_EQ(decode_pasted_root("AAEC\r\n Aw==\n"), (Bytes{0, 1, 2, 3}));
  EXPECT_THROW(decode_pasted_root("AAEC*Aw=="), ValueError);

  WindowFixture f;
  ca_service::testing::ApprovalFactory approvals;
  std::string b64 = base64_encode(approvals.root_cert_bytes());
  // Breaks the text up the way a mail or terminal might: at 40 two spaces go in, at 81 a newline,
  // and so on in turn. The size is read anew in each round because every insert makes the text
  // longer.
  for (std::size_t i = 40; i < b64.size(); i += 41) b64.insert(i, i % 2 ? "\n" : "  ");

  PasteRootDialog bad(*f.prompter, nullptr);
  // The dash belongs to the URL-safe base64 alphabet, which is not accepted here.
  bad.text()->setPlainText("AAEC-Aw==");
  bad.import_button()->click();
  EXPECT_EQ(bad.result(), 0);  // still open
  EXPECT_EQ(f.prompter->last().title, "Paste failed");
  EXPECT_EQ(f.prompter->last().text,
            "Not valid base64. Copy the full string from Tessaly without extra characters.");

  PasteRootDialog good(*f.prompter, nullptr);
  good.text()->setPlainText(QString::fromStdString(b64));
  good.import_button()->click();
  EXPECT_EQ(good.result(), QDialog::Accepted);
  // The dialog hands back decoded bytes and does not import them; that is the separate
  // import_bytes() call below.
  EXPECT_EQ(good.data(), approvals.root_cert_bytes());
  EXPECT_TRUE(f.window().root_certs()->import_bytes(good.data()));
}

TEST(RootCerts, RevokeRefusesShortIdsAndRecordsGoodOnes) {
  WindowFixture f;
  auto& tab = *f.window().root_certs();
  // Three answers for three calls: 62 hex digits are 31 bytes, one short; "zz" is not hex; the
  // last has the right length once its spaces are trimmed.
  f.prompter->texts = {std::string(62, 'a'), std::string("zz"), std::string("  ") + std::string(64, 'B') + " "};
  tab.revoke_by_id();
  EXPECT_EQ(f.prompter->last().title, "Invalid ID");
  EXPECT_EQ(f.prompter->last().text, "subject_id must be 32 bytes (64 hex chars)");
  tab.revoke_by_id();
  EXPECT_EQ(f.prompter->last().title, "Invalid ID");
  EXPECT_EQ(f.services.revoked->size(), 0u);

  tab.revoke_by_id();
  // The ID was typed in capitals and is expected in lower case, in the table and in the file
  // alike.
  const std::string id(64, 'b');
  ASSERT_EQ(tab.revoked_table()->rowCount(), 1);
  EXPECT_EQ(tab.revoked_table()->item(0, 0)->text().toStdString(), id);
  EXPECT_EQ(tab.revoked_count()->text().toStdString(), "1 revoked");
  EXPECT_EQ(f.window().status_text(), "Revoked bbbbbbbbbbbbbbbb…");
  std::ifstream file(f.dir / "revoked.json");
  // The file is read back from disk, so a revocation held just in memory would fail here.
  const Json saved = parse_json(std::string(std::istreambuf_iterator<char>(file), {}));
  EXPECT_EQ(saved["subject_ids"], Json::array({id}));

  tab.revoked_table()->selectRow(0);
  // One Yes for the question that unrevoke_selected() asks.
  f.prompter->confirms = {true};
  tab.unrevoke_selected();
  EXPECT_EQ(f.prompter->last().text, "Unrevoke bbbbbbbbbbbbbbbb…?");
  EXPECT_EQ(f.services.revoked->size(), 0u);
  EXPECT_EQ(tab.revoked_table()->rowCount(), 0);
}

// The two-second refresh of the open tab picks up a root file dropped into the directory, and
// reloads (and logs) nothing while the directory stays as it is.
TEST(RootCerts, PeriodicRefreshReloadsOnlyWhenTheDirectoryChanged) {
  WindowFixture f;
  auto& window = f.window();
  window.tabs()->setCurrentIndex(CAApp::ROOT_CERTS);
  ca_service::testing::ApprovalFactory approvals;
  f.services.root_store->add(approvals.root_cert());
  // Lets the tab take in the added root now, so that its load is over before the log capture
  // starts.
  window.root_certs()->refresh();
  ca_service::testing::LogLines log;
  // Two rounds with nothing changed; a "Loaded" line from either would mean a needless reload.
  window.update_status();
  window.update_status();
  EXPECT_FALSE(log.contains("Loaded")) << ::testing::PrintToString(log.lines());

  ca_service::testing::ApprovalFactory other;
  // Written straight into the directory under a name of its own, past the store. The stream is a
  // temporary, so the file is closed and complete before the next refresh looks at it.
  std::ofstream(f.dir / "root_certs" / "dropped.cert", std::ios::binary)
      .write(reinterpret_cast<const char*>(other.root_cert_bytes().data()),
             static_cast<std::streamsize>(other.root_cert_bytes().size()));
  window.update_status();
  EXPECT_EQ(window.root_certs()->roots_table()->rowCount(), 2);
  EXPECT_EQ(window.root_certs()->roots_count()->text().toStdString(), "2 root(s)");
}

}  // namespace
}  // namespace ca_service::ui
