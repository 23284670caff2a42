// The Certificates tab: certificates issued while the window runs, certificates recorded in
// the ledger before it started, the filter and the detail box.

#include <thread>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QLabel>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/app/sign_pipeline.h"
#include "ca_service/ui/cert_viewer_tab.h"
#include "ca_service/ui/issued_certs.h"
#include "support/approval_factory.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using testing::WindowFixture;

// Feeds the window with certificates from a signing thread, from ledger entries and directly, then
// reads back the table, the count label and the detail box. Clocks are fixed by each test so that
// remaining times come out exact, and T0 is the base for the tests that need no real time.
// Services and clocks are set before the window is first asked for, and the tab is selected before
// its table is read.
const SystemTime T0 = parse_ca_timestamp("2026-03-01T10:00:00+00:00");

std::string cell(QTableWidget& table, int row, int col) {
  auto* item = table.item(row, col);
  return item ? item->text().toStdString() : "<none>";
}

TEST(Certificates, CertificateIssuedBySignPipelineAppearsWithRemainingTime) {
  // Approvals are judged against the pipeline's clock, so it runs at the real time (whole
  // seconds); the window looks 60 s later.
  const SystemTime issued = std::chrono::floor<std::chrono::seconds>(system_now());
  WindowFixture f;
  // With a lifetime of 300 s, looking 60 s later leaves 240 s, the "4m 0s" expected at the end.
  f.clock = [issued] { return issued + std::chrono::seconds(60); };
  auto& window = f.window();
  window.tabs()->setCurrentIndex(CAApp::CERTIFICATES);

  ca_service::testing::ApprovalFactory approvals;
  // The approvals are signed under this factory's own root, so the pipeline has to know it.
  f.services.root_store->add(approvals.root_cert());
  auto app_ref = std::make_shared<AppRef>();
  // Carries the notice from the pipeline to the window. It is called on the signing thread and
  // holds the window by reference, so that thread must end before the window does.
  app_ref->set([&window](const IssuedCertNotice& notice) { window.post_issued_cert(notice); });
  SignDeps deps;
  deps.ca = f.services.ca;
  deps.ledger = f.services.ledger;
  deps.config = f.services.config;
  deps.root_store = f.services.root_store;
  deps.revoked = f.services.revoked;
  deps.app_ref = app_ref;
  deps.gateway_fallback_id = "gw";
  deps.clock = [issued] { return issued; };
  // Only the public half is needed for a request; the private key is dropped at once.
  const std::string user_hex = hex_encode(ossl::ed25519_raw_public(ossl::generate_ed25519().get()));
  Json answer;
  // The pipeline runs on a signing thread, as the gateway link's workers run it.
  std::thread signer([&] {
    answer = sign_blocking(approvals.sign_request("req-0123456789abcdef-xyz", user_hex, "deploy", 300), deps);
  });
  // Joining first makes it sound to read answer here without a lock.
  signer.join();
  ASSERT_TRUE(answer.contains("certificate")) << answer.dump();

  auto& table = *window.cert_viewer()->table();
  // The notice was posted from another thread, so the row may appear only after the window has
  // handled its events.
  ASSERT_TRUE(testing::wait_until([&] { return table.rowCount() == 1; }));
  // The table shows the first 16 characters of the request ID; the detail box below has all of it.
  EXPECT_EQ(cell(table, 0, 0), "req-0123456789ab");
  EXPECT_EQ(cell(table, 0, 1), "deploy");
  EXPECT_EQ(cell(table, 0, 2), "host.example");
  // The first 19 characters are date and time to the second, without the UTC offset.
  EXPECT_EQ(cell(table, 0, 3), ca_timestamp(issued).substr(0, 19));
  EXPECT_EQ(cell(table, 0, 4), ca_timestamp(issued + std::chrono::seconds(300)).substr(0, 19));
  EXPECT_EQ(cell(table, 0, 5), "active");
  EXPECT_EQ(window.cert_viewer()->count_label()->text().toStdString(), "Total: 1 | Shown: 1");
  table.selectRow(0);
  const std::string detail = window.cert_viewer()->detail()->toPlainText().toStdString();
  EXPECT_THAT(detail, HasSubstr("Request ID:    req-0123456789abcdef-xyz\n"));
  EXPECT_THAT(detail, HasSubstr("Valid Seconds: 300\nStatus:        active\nRemaining:     4m 0s"));
}

TEST(Certificates, LedgerHistoryIsListedWithExpiryFromStoredLifetimes) {
  WindowFixture f;
  // The ledger has its own clock, fixed at T0, which becomes the issue time of each entry.
  f.services.ledger = std::make_shared<core::Ledger>(f.dir / "history.db", [] { return T0; });
  auto& ledger = *f.services.ledger;
  // Issued at 10:00:00 for 120 s, it ends at 10:02:00. The window's clock stands at T0 + 200 s, so
  // it has expired.
  ledger.append("CREATE", "session", "r1", R"({"principal":"ops","target_host":"db1","valid_seconds":120})", "SHA256:x", "ca");
  // Neither this entry nor the checkpoint issued a certificate, so three of the five entries
  // remain.
  ledger.append("FAILED", "session", "r2", R"({"error":"no"})", "SHA256:x", "ca");
  ledger.append("CHECKPOINT", "system", "ledger", "{}", "SHA256:x", "ca");
  ledger.append("CREATE", "session", "r3", "not json", "SHA256:x", "ca");
  // No payload at all is treated like an unreadable one: the entry is kept, with the default
  // lifetime of 300 s.
  ledger.append("CREATE", "session", "r4", std::nullopt, "SHA256:x", "ca");
  f.clock = [] { return T0 + std::chrono::seconds(200); };

  const auto& certs = f.window().issued_certs();
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].request_id, "r1");
  EXPECT_EQ(certs[0].principal, "ops");
  EXPECT_EQ(certs[0].valid_seconds, 120);
  EXPECT_EQ(certs[0].expires_at, "2026-03-01T10:02:00+00:00");
  EXPECT_EQ(certs[1].request_id, "r3");  // an unreadable payload counts as empty
  EXPECT_EQ(certs[1].principal, "");
  EXPECT_EQ(certs[1].valid_seconds, 300);
  // With the default lifetime it still has 100 s left at T0 + 200 s and is shown as active.
  EXPECT_EQ(certs[2].expires_at, "2026-03-01T10:05:00+00:00");

  f.window().tabs()->setCurrentIndex(CAApp::CERTIFICATES);
  auto& table = *f.window().cert_viewer()->table();
  ASSERT_EQ(table.rowCount(), 3);
  EXPECT_EQ(cell(table, 0, 0), "r4");  // newest first
  // The table reverses the order of issued_certs(), so row 2 is r1.
  EXPECT_EQ(cell(table, 2, 5), "expired");
  EXPECT_EQ(cell(table, 1, 2), "—");
  // The text colour follows the status: grey for the expired r1, green for the active r4.
  EXPECT_EQ(table.item(2, 0)->foreground().color().name().toStdString(), "#6c757d");
  EXPECT_EQ(table.item(0, 0)->foreground().color().name().toStdString(), "#28a745");
  table.selectRow(2);
  EXPECT_THAT(f.window().cert_viewer()->detail()->toPlainText().toStdString(),
              HasSubstr("Status:        expired\nRemaining:     —"));
}

TEST(Certificates, FilterMatchesIdPrincipalOrHostInAnyCaseAndDetailFollowsTheRow) {
  WindowFixture f;
  f.clock = [] { return T0; };
  auto& window = f.window();
  // "alice" occurs once as a principal, once in a host and once inside a request ID, in mixed
  // case; r-3 has it nowhere.
  const IssuedCert records[] = {
      {"r-1", "Alice", "web1", "2026-03-01T09:59:00+00:00", "2026-03-01T10:04:00+00:00", 300, "", ""},
      {"r-2", "bob", "ALICE-box", "2026-03-01T09:59:10+00:00", "2026-03-01T10:04:10+00:00", 300, "", ""},
      {"r-3", "carol", "db", "2026-03-01T09:59:20+00:00", "", 300, "", ""},
      {"xalicex", "dave", "", "2026-03-01T09:59:30+00:00", "garbage", 300, "", ""},
  };
  for (const auto& r : records) window.add_issued_cert(r);
  window.tabs()->setCurrentIndex(CAApp::CERTIFICATES);
  auto& tab = *window.cert_viewer();
  tab.filter()->setText("alice");
  // Setting the text does not filter by itself. The test sends the signal that pressing Enter
  // would give.
  QMetaObject::invokeMethod(tab.filter(), "returnPressed");
  auto& table = *tab.table();
  ASSERT_EQ(table.rowCount(), 3);
  EXPECT_EQ(cell(table, 0, 0), "xalicex");
  EXPECT_EQ(cell(table, 1, 0), "r-2");
  EXPECT_EQ(cell(table, 2, 0), "r-1");
  EXPECT_EQ(tab.count_label()->text().toStdString(), "Total: 4 | Shown: 3");
  // In the full list row 1 would be r-3. In the filtered one it is r-2, and the detail box must
  // follow what is shown.
  table.selectRow(1);
  const std::string detail = tab.detail()->toPlainText().toStdString();
  EXPECT_THAT(detail, HasSubstr("Principal:     bob\nTarget Host:   ALICE-box\n"));
  // From T0 to 10:04:10 is 250 s.
  EXPECT_THAT(detail, HasSubstr("Remaining:     4m 10s"));
  table.selectRow(0);  // an unreadable expiry: active, remaining unknown
  EXPECT_THAT(tab.detail()->toPlainText().toStdString(), HasSubstr("Status:        active\nRemaining:     ?"));

  tab.filter()->clear();
  // Clearing the field sends no Enter either, so the refresh is what brings all four rows back.
  tab.refresh();
  EXPECT_EQ(table.rowCount(), 4);
}

}  // namespace
}  // namespace ca_service::ui
