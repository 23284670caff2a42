// The Permission chain tab and the dashboard's System Status with the chain on: the banner and
// the dashboard follow the signing gate, the tree holds the table the store holds, the filter
// narrows it, and the tab is absent with the chain off.

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/app/perm_wiring.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/ui/dashboard_tab.h"
#include "ca_service/ui/permchain_tab.h"
#include "permchain_window.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;

// Changes the state of a real permission chain store and checks what the window makes of it.
// ChainWindow supplies the wiring, which goes into the fixture's services before the window is
// first asked for, and its read() polls the tab and waits until the new status is shown. Expected
// tree contents are worked out from the store's own table instead of being written down as
// numbers. The last test needs no window and checks how an age is put into words.
std::string text_of(QLabel* label) { return label->text().toStdString(); }

TEST(PermChainTab, AbsentWithTheChainOff) {
  testing::WindowFixture f;
  auto& window = f.window();
  EXPECT_EQ(window.tabs()->count(), 5);
  // Without wiring there is no tab object at all, so a caller has to check permchain() for null.
  EXPECT_EQ(window.permchain(), nullptr);
  EXPECT_EQ(text_of(window.dashboard()->status_text()),
            "All systems operational. New SSH requests are being processed.");
}

TEST(PermChainTab, DashboardAndBannerFollowTheGate) {
  testing::ChainWindow chain(12);
  testing::WindowFixture f;
  // Without this the window would have five tabs and permchain() would be null, and read()
  // dereferences it.
  f.services.perm = chain.wiring;
  auto& window = f.window();
  ASSERT_EQ(window.tabs()->count(), 6);
  EXPECT_EQ(window.tabs()->tabText(CAApp::PERMCHAIN).toStdString(), "  Permission chain  ");
  PermChainTab& tab = *window.permchain();

  // Every start of an active CA sets the restart lock: nothing is signed until it reconciles.
  ASSERT_TRUE(chain.read(window));
  // The chain is complete and nothing is pending, yet the lock alone is enough to refuse signing,
  // and the dashboard repeats the gate's reason word for word.
  EXPECT_EQ(text_of(window.dashboard()->badge()), "  SIGNING REFUSED  ");
  EXPECT_EQ(text_of(window.dashboard()->status_text()),
            "The permission chain refuses new SSH requests: permission chain restart lock is set");
  EXPECT_THAT(text_of(tab.headline()),
              HasSubstr("SSH signing refused: permission chain restart lock is set"));
  EXPECT_THAT(text_of(tab.details()), HasSubstr("Restart lock: set"));

  // The changes run in order on one store and add up: "ready" lifts the restart lock for all the
  // rows after it, and "degraded" has to clear what "pending" left behind.
  struct Case {
    std::string name;
    std::function<void(chain::PermStore&)> change;
    std::string dashboard;  // the System Status text
    std::string banner;     // a part of the banner
  };
  const std::string operational = "All systems operational. New SSH requests are being processed.";
  const std::vector<Case> cases = {
      {"ready", [](chain::PermStore& s) { s.set_restart_lock(false); }, operational,
       "SSH signing allowed"},
      {"pending",
       [](chain::PermStore& s) {
         // The pending record and the PENDING state are two separate writes: the state gives the
         // dashboard its reason, the record gives the banner its command id.
         s.set_pending("cmd-stuck", std::string(64, 'c'), "2025-01-02T00:00:00Z");
         s.set_ca_state("PENDING");
       },
       "The permission chain refuses new SSH requests: permission chain is PENDING",
       "Pending: cmd-stuck for "},
      {"degraded",
       [](chain::PermStore& s) {
         // DEGRADED still allows signing, so the dashboard keeps its operational text and just the
         // banner shows the state.
         s.clear_pending();
         s.set_ca_state("DEGRADED");
       },
       operational, "ACTIVE · DEGRADED · SSH signing allowed"},
      {"reconfiguring", [](chain::PermStore& s) { s.set_ca_state("RECONFIGURING"); },
       "The permission chain refuses new SSH requests: permission chain is RECONFIGURING",
       "SSH signing refused: permission chain is RECONFIGURING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*chain.wiring->store());
    // The store was changed directly, so the window is refreshed and the tab read again before
    // either is compared.
    window.update_status();
    ASSERT_TRUE(chain.read(window));
    EXPECT_EQ(text_of(window.dashboard()->status_text()), c.dashboard);
    // Headline and details are joined because the expected part may stand in either. For "pending"
    // it ends at "for ", so the age that follows is left open.
    EXPECT_THAT(text_of(tab.headline()) + "\n" + text_of(tab.details()), HasSubstr(c.banner));
  }
}

TEST(PermChainTab, TreeHoldsTheStoredTableAndTheFilterNarrowsIt) {
  testing::ChainWindow chain(12);
  testing::WindowFixture f;
  f.services.perm = chain.wiring;
  auto& window = f.window();
  ASSERT_TRUE(chain.read(window));
  PermChainTab& tab = *window.permchain();
  // A copy to compare with; nothing changes the store after this point in the test.
  const chain::Table table = chain.wiring->store()->table();

  // Section titles carry a count, as in "Groups (3)", so the match is on the title plus " (". A
  // section that does not exist gives null.
  const auto section = [&](const std::string& title) -> QTreeWidgetItem* {
    for (int i = 0; i < tab.tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = tab.tree()->topLevelItem(i);
      if (item->text(0).toStdString().starts_with(title + " (")) return item;
    }
    return nullptr;
  };
  QTreeWidgetItem* groups = section("Groups");
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->childCount(), static_cast<int>(table.all("row.group").size()));
  for (int i = 0; i < groups->childCount(); ++i) {
    QTreeWidgetItem* group = groups->child(i);
    const std::string id = group->text(0).toStdString();
    const std::size_t members = table.members_in_group(id).size();
    std::size_t servers = 0;
    // The comparison yields 0 or 1, so the sum counts the servers whose group_id is this group.
    for (const chain::Row& row : table.all("row.server")) servers += row.get("group_id") == id;
    // A group's children are its members and its servers together, so a member or server missing
    // from the tree shows up as a wrong count here.
    EXPECT_EQ(group->childCount(), static_cast<int>(members + servers)) << id;
  }
  ASSERT_NE(section("Servers"), nullptr);
  EXPECT_EQ(section("Servers")->childCount(), static_cast<int>(table.all("row.server").size()));
  EXPECT_EQ(section("Phones")->childCount(), static_cast<int>(table.all("row.phone").size()));
  EXPECT_EQ(section("Devices")->childCount(), static_cast<int>(table.all("row.device").size()));
  // Twelve commands plus the genesis make 13 records. They are listed newest first: row 0 is
  // number 13 and row 12 the genesis.
  EXPECT_EQ(tab.records()->rowCount(), 13);
  EXPECT_EQ(tab.records()->item(0, 0)->text().toStdString(), "13");
  EXPECT_EQ(tab.records()->item(12, 2)->text().toStdString(), "genesis");

  // A server's hostname keeps that server (under its group and in the server list) and hides
  // every other row.
  const std::string hostname = table.all("row.server").front().get("hostname");
  tab.filter()->setText(QString::fromStdString(hostname));
  int shown = 0;
  // Stops at a hidden item, because its children cannot be seen even if they are not hidden
  // themselves. Only leaves are counted, so a group or section whose own text held the hostname
  // would not add to the number.
  const std::function<void(QTreeWidgetItem*)> count = [&](QTreeWidgetItem* item) {
    if (item->isHidden()) return;
    if (item->childCount() == 0 && item->text(0).contains(QString::fromStdString(hostname))) ++shown;
    for (int i = 0; i < item->childCount(); ++i) count(item->child(i));
  };
  for (int i = 0; i < tab.tree()->topLevelItemCount(); ++i) count(tab.tree()->topLevelItem(i));
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(section("Phones")->isHidden());
  tab.filter()->clear();
  // Clearing the filter has to bring back what it hid.
  EXPECT_FALSE(section("Phones")->isHidden());
}

TEST(PermChainTab, PendingAgeReadsForAPerson) {
  // Builds a clock reading the given number of seconds after the start time below, negative for
  // earlier.
  const auto at = [](std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1735776000 + seconds));
  };
  const std::string since = "2025-01-02T00:00:00Z";  // 1735776000
  EXPECT_EQ(pending_age(since, at(45)), "45 s");
  // 187 s is 3 × 60 + 7. At most the two largest units are given.
  EXPECT_EQ(pending_age(since, at(187)), "3 min 7 s");
  // 7500 s is 2 × 3600 + 300, so 2 h and 5 min.
  EXPECT_EQ(pending_age(since, at(7500)), "2 h 5 min");
  // The 5 seconds left over are dropped, since days and hours already fill the two places.
  EXPECT_EQ(pending_age(since, at(3 * 86400 + 4 * 3600 + 5)), "3 d 4 h");
  EXPECT_EQ(pending_age(since, at(-30)), "0 s");  // a clock behind the record's
  // A start time that cannot be parsed gives an empty text and no exception.
  EXPECT_EQ(pending_age("not a time", at(0)), "");
}

}  // namespace
}  // namespace ca_service::ui
