// The Dashboard and Ledger tabs over a real ledger: activity rows, entry detail, and chain
// validation of an intact and of a tampered ledger.

#include <sqlite3.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/ledger/ledger.h"
#include "ca_service/ui/dashboard_tab.h"
#include "ca_service/ui/ledger_viewer_tab.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using testing::WindowFixture;

// Puts known entries into the fixture's ledger, drives the two tabs through the window, and reads
// the results back from table cells, labels and the recording prompter. fill() gives the entries
// fixed positions for a failed action and a null payload, which the tests then look up by row. The
// dashboard lists from the newest entry down, the Ledger tab from the oldest, so the same row
// number means different entries on the two. Validation is started and then waited for through
// window.busy() before its outcome is read.
std::string cell(QTableWidget& table, int row, int col) {
  auto* item = table.item(row, col);
  return item ? item->text().toStdString() : "<none>";
}

// Entry 2 is the failed one and entry 4 has no payload; the rest are alike. Numbering restarts at
// req-1 on every call, so a second fill repeats resource names while the ledger's own sequence
// goes on.
void fill(core::Ledger& ledger, int n) {
  for (int i = 1; i <= n; ++i) {
    ledger.append(i == 2 ? "FAILED" : "CREATE", "session", "req-" + std::to_string(i),
                  i == 4 ? std::nullopt : std::optional<std::string>(R"({"principal":"p"})"),
                  "SHA256:0123456789abcdef0123456789abcdef", "ca");
  }
}

// Rewrites one entry's payload behind the ledger's back (its triggers forbid updates).
void tamper(const std::filesystem::path& db, int sequence) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The trigger has to go first or the UPDATE is refused. Only the payload changes and the stored
  // entry_hash stays, so the hash recomputed from the row no longer matches it.
  const std::string sql = "DROP TRIGGER IF EXISTS prevent_update_ledger; UPDATE ledger SET payload = "
                          "'{\"principal\":\"mallory\"}' WHERE sequence = " + std::to_string(sequence) + ";";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // err stays null when the statements succeed, and sqlite3_free() accepts null.
  sqlite3_free(err);
  sqlite3_close(raw);
}

TEST(LedgerTabs, DashboardShowsNewestEntriesFirstWithShortenedActor) {
  WindowFixture f;
  fill(*f.services.ledger, 5);
  auto& dash = *f.window().dashboard();
  dash.refresh();
  auto& table = *dash.activity();
  ASSERT_EQ(table.rowCount(), 5);
  EXPECT_EQ(cell(table, 0, 2), "session/req-5");
  EXPECT_EQ(cell(table, 4, 2), "session/req-1");
  // The dashboard keeps 20 characters of the actor, "SHA256:" and 13 more, before the dots.
  EXPECT_EQ(cell(table, 0, 3), "SHA256:0123456789abc...");
  EXPECT_EQ(cell(table, 0, 0).size(), 19u);
  EXPECT_EQ(dash.entries_value()->text().toStdString(), "5");
  EXPECT_EQ(dash.gateway_value()->text().toStdString(), "Disconnected");

  // The ledger now holds 25 entries but the table stops at 20 rows. Row 0 is req-20 of this second
  // fill, the newest entry.
  fill(*f.services.ledger, 20);
  dash.refresh();
  EXPECT_EQ(table.rowCount(), 20);
  EXPECT_EQ(cell(table, 0, 2), "session/req-20");
}

TEST(LedgerTabs, LedgerTabListsEntriesAndShowsDetailWithNullPayload) {
  WindowFixture f;
  fill(*f.services.ledger, 4);
  auto& window = f.window();
  // Opening the tab is enough to load its rows; no refresh() is called here.
  window.tabs()->setCurrentIndex(CAApp::LEDGER);
  auto& tab = *window.ledger_viewer();
  auto& table = *tab.table();
  ASSERT_EQ(table.rowCount(), 4);
  EXPECT_EQ(tab.count_label()->text().toStdString(), "Entries: 4");
  EXPECT_EQ(cell(table, 1, 1), "FAILED");
  // Row 1 is the FAILED entry, in red; row 0 is a CREATE, in green. The checkpoint added further
  // down gets a third colour.
  EXPECT_EQ(table.item(1, 1)->foreground().color().name().toStdString(), "#dc3545");
  EXPECT_EQ(table.item(0, 1)->foreground().color().name().toStdString(), "#28a745");
  // This table cuts the actor shorter than the dashboard does: 16 characters, "SHA256:" and 9
  // more.
  EXPECT_EQ(cell(table, 0, 5), "SHA256:012345678...");
  EXPECT_THAT(cell(table, 0, 7), ::testing::MatchesRegex("[0-9a-f]{16}\\.\\.\\."));

  // New entries are picked up by the periodic refresh.
  f.services.ledger->append("CHECKPOINT", "system", "ledger", "{}", "SHA256:x", "ca");
  // The new entry lands in row 4, at the end, because this table runs from oldest to newest.
  window.update_status();
  ASSERT_EQ(table.rowCount(), 5);
  EXPECT_EQ(table.item(4, 1)->foreground().color().name().toStdString(), "#17a2b8");
  EXPECT_EQ(window.ledger_label()->text().toStdString(), "Ledger: 5 entries");
  EXPECT_EQ(window.gateway_label()->text().toStdString(), "Gateway: reconnecting…");

  // Row 3 is sequence 4, the entry fill() wrote without a payload. The detail pane gives the actor
  // in full, unlike the table, and prints the missing payload as null.
  table.selectRow(3);
  const std::string detail = tab.detail()->toPlainText().toStdString();
  EXPECT_THAT(detail, HasSubstr("Sequence:      4\nAction:        CREATE\nResource:      session/req-4\n"
                                "Actor:         ca (SHA256:0123456789abcdef0123456789abcdef)\n"));
  EXPECT_THAT(detail, HasSubstr("\nPayload:       null"));
}

TEST(LedgerTabs, ValidationOfIntactLedgerPasses) {
  WindowFixture f;
  fill(*f.services.ledger, 3);
  auto& window = f.window();
  auto& tab = *window.ledger_viewer();
  tab.validate_chain();
  // The outcome is read after busy() has turned false, since validation may still be running when
  // validate_chain() returns.
  ASSERT_TRUE(testing::wait_until([&] { return !window.busy(); }));
  EXPECT_EQ(tab.chain_status()->text().toStdString(), "Chain Status: VALID (3 entries verified)");
  EXPECT_EQ(f.prompter->last().title, "Validation Result");
  EXPECT_EQ(f.prompter->last().text, "Ledger chain validation passed.\n3 entries verified.");
  EXPECT_EQ(window.status_text(), "Ready");

  // The same check started from the dashboard reports in its own status text and leaves a
  // different line in the window's status bar than "Ready".
  window.dashboard()->validate_ledger();
  ASSERT_TRUE(testing::wait_until([&] { return !window.busy(); }));
  EXPECT_EQ(window.dashboard()->status_text()->text().toStdString(),
            "Ledger validation passed. Chain integrity verified.");
  EXPECT_EQ(window.status_text(), "Ledger validation: OK");
}

TEST(LedgerTabs, TamperedEntryShowsInvalidForItsSequenceOnBothTabs) {
  WindowFixture f;
  fill(*f.services.ledger, 5);
  // The entry is changed before the window is first asked for, so the tabs never see the original
  // payload.
  tamper(f.dir / "ledger.db", 3);
  auto& window = f.window();
  window.tabs()->setCurrentIndex(CAApp::LEDGER);
  auto& tab = *window.ledger_viewer();
  // This run goes through the button's click slot, which covers its connection to the validation
  // as well.
  QMetaObject::invokeMethod(tab.validate_button(), "click");
  ASSERT_TRUE(testing::wait_until([&] { return !window.busy(); }));
  // One message, naming the first bad sequence, is expected in all five places below: the chain
  // status, the prompt, the dashboard text and the status bar each wrap it in their own words.
  const std::string expected = "entry_hash mismatch at sequence 3 (possible tampering)";
  EXPECT_EQ(tab.chain_status()->text().toStdString(), "Chain Status: INVALID — " + expected);
  EXPECT_EQ(f.prompter->last().kind, "error");
  EXPECT_EQ(f.prompter->last().title, "Validation Error");
  EXPECT_EQ(f.prompter->last().text, "Ledger chain validation FAILED:\n\n" + expected);

  auto& dash = *window.dashboard();
  dash.validate_ledger();
  ASSERT_TRUE(testing::wait_until([&] { return !window.busy(); }));
  // The badge text carries two spaces on either side, and the comparison is exact.
  EXPECT_EQ(dash.badge()->text().toStdString(), "  INTEGRITY ERROR  ");
  EXPECT_EQ(dash.status_text()->text().toStdString(), "Validation failed: " + expected);
  EXPECT_EQ(window.status_text(), "ALERT: " + expected);
}

}  // namespace
}  // namespace ca_service::ui
