/*
 * Reads the chain's status on a worker thread and shows it as a badge, a headline and detail
 * lines, with the permission table as a tree and recent records as rows. poll() hands the worker
 * copies of what it needs, among them the head now on screen; the worker fetches table and records
 * only if the head differs from it. The finished handler then passes the results to show(), which
 * refreshes the banner each time but rebuilds the tree and the rows only from results that are
 * objects. shown_head_ links the two: show() sets it, the next poll() compares against it.
 */
#include "ca_service/ui/permchain_tab.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QTableWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ca_service/app/perm_status.h"
#include "ca_service/app/perm_wiring.h"
#include "ca_service/base/logging.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> permchain_tab_log() { return get_logger("ca_service.ui.permchain_tab"); }


// A member as text: strings as they are, null as empty, anything else in compact JSON.
std::string text(const Json& object, const char* name) {
  // A non-object and a missing member both give empty text, so callers can chain lookups without
  // checking first. A number comes out bare: 42 becomes "42".
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : dump_compact(*found);
}

void set_badge(QLabel& badge, const QString& label, const QColor& colour) {
  // The text is white whatever the colour, so a background passed here has to be dark enough to
  // read it on.
  badge.setText(label);
  badge.setStyleSheet(QString("background: %1; color: white; font-weight: bold; padding: 4px 6px; "
                              "border-radius: 3px;")
                          .arg(colour.name()));
}

QTreeWidgetItem* add_item(QTreeWidgetItem* parent, const std::string& name,
                          const std::string& detail) {
  // The constructor appends the item to its parent, which then owns it. The tooltips repeat both
  // texts in full because a narrow column cuts them off.
  auto* item = new QTreeWidgetItem(parent, {q(name), q(detail)});
  item->setToolTip(0, q(name));
  item->setToolTip(1, q(detail));
  return item;
}

QTreeWidgetItem* add_section(QTreeWidget& tree, const std::string& title, std::size_t count) {
  // Constructed on the tree itself, so it becomes a top-level row below the earlier sections. An
  // empty section still appears, with "(0)" after its title.
  auto* item = new QTreeWidgetItem(&tree, {q(title + " (" + std::to_string(count) + ")"), {}});
  QFont font = item->font(0);
  font.setBold(true);
  item->setFont(0, font);
  return item;
}

// "1 member", "3 members".
std::string count(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Shows `item` when it or one of its descendants matches `needle`; answers whether it does.
bool filter_item(QTreeWidgetItem& item, const QString& needle) {
  bool any_child = false;
  // No early exit after a match: the call also sets each child's hidden flag, so skipping the rest
  // would leave them as the previous filter had them.
  for (int i = 0; i < item.childCount(); ++i) {
    if (filter_item(*item.child(i), needle)) any_child = true;
  }
  // Either column may match. A match here keeps this row visible but not its children, which are
  // judged by their own text and descendants.
  const bool self = needle.isEmpty() || item.text(0).contains(needle, Qt::CaseInsensitive) ||
                    item.text(1).contains(needle, Qt::CaseInsensitive);
  const bool shown = self || any_child;
  item.setHidden(!shown);
  // Opens the path down to a match, which would otherwise sit inside a collapsed parent. Clearing
  // the filter does not collapse it again.
  if (!needle.isEmpty() && any_child) item.setExpanded(true);
  return shown;
}

}  // namespace

std::string pending_age(const std::string& since, std::chrono::system_clock::time_point now) {
  std::int64_t seconds = 0;
  try {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
              chain::timestamp_seconds(since);
  } catch (const std::exception&) {
    return {};
  }
  // A start time ahead of this clock counts as just begun and shows "0 s".
  if (seconds < 0) seconds = 0;
  const auto two = [](std::int64_t big, const char* big_unit, std::int64_t small,
                      const char* small_unit) {
    return std::to_string(big) + " " + big_unit + " " + std::to_string(small) + " " + small_unit;
  };
  // Two units at most, the smaller one rounded down. 187 s gives 187 / 60 = 3 and 187 % 60 = 7, "3
  // min 7 s"; 7559 s gives 2 h with 359 s left, and 359 / 60 = 5, "2 h 5 min". At exactly 60 s the
  // text changes to "1 min 0 s".
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return two(seconds / 60, "min", seconds % 60, "s");
  if (seconds < 86400) return two(seconds / 3600, "h", seconds % 3600 / 60, "min");
  return two(seconds / 86400, "d", seconds % 86400 / 3600, "h");
}

PermChainTab::PermChainTab(CAApp& app, std::shared_ptr<PermWiring> perm)
    : app_(app), perm_(std::move(perm)) {
  // Tighter than the other tabs: the banner, the tree and the records share the height, and at
  // the window's minimum size each keeps room for its rows.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(6);

  auto* banner = new QGroupBox("Chain Status", this);
  auto* banner_row = new QHBoxLayout(banner);
  banner_row->setContentsMargins(10, 4, 10, 4);
  badge_ = new QLabel(banner);
  // Placeholder state until the first result reaches show(). The constructor starts no read, so
  // the owner has to call poll(); with a null perm_ poll() returns at once and this text stays.
  set_badge(*badge_, "  READING  ", theme::MUTED);
  badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* banner_text = new QVBoxLayout();
  headline_ = new QLabel("Reading the permission chain…", banner);
  headline_->setWordWrap(true);
  headline_->setStyleSheet("font-weight: bold;");
  details_ = new QLabel(banner);
  details_->setWordWrap(true);
  // Lets the operator select and copy ids and times from the banner.
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  banner_text->addWidget(headline_);
  banner_text->addWidget(details_);
  banner_row->addWidget(badge_, 0, Qt::AlignTop);
  banner_row->addSpacing(8);
  banner_row->addLayout(banner_text, 1);
  layout->addWidget(banner);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  auto* table_box = new QGroupBox("Permission Table", splitter);
  auto* table_layout = new QVBoxLayout(table_box);
  table_layout->setContentsMargins(10, 4, 10, 6);
  auto* filter_row = new QHBoxLayout();
  filter_ = new QLineEdit(table_box);
  filter_->setPlaceholderText("Filter by group, hostname, fingerprint, role…");
  filter_->setClearButtonEnabled(true);
  table_count_ = new QLabel(table_box);
  filter_row->addWidget(filter_, 1);
  filter_row->addSpacing(8);
  filter_row->addWidget(table_count_);
  table_layout->addLayout(filter_row);
  tree_ = new QTreeWidget(table_box);
  tree_->setColumnCount(2);
  tree_->setHeaderLabels({"Entry", "Details"});
  tree_->setAlternatingRowColors(true);
  // Lets Qt measure one row instead of each, which keeps a large tree quick; it requires that rows
  // share the same height.
  tree_->setUniformRowHeights(true);
  tree_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
  tree_->header()->setStretchLastSection(true);
  tree_->setColumnWidth(0, 380);
  theme::use_fixed_font(*tree_);
  table_layout->addWidget(tree_);
  connect(filter_, &QLineEdit::textChanged, this, &PermChainTab::apply_filter);

  auto* records_box = new QGroupBox("Recent Records", splitter);
  auto* records_layout = new QVBoxLayout(records_box);
  records_layout->setContentsMargins(10, 4, 10, 6);
  // The six columns must agree with the header labels, the widths below and the order of cells in
  // show_records().
  records_ = new QTableWidget(0, 6, records_box);
  records_->setHorizontalHeaderLabels({"Seq", "Time", "Kind", "Command", "Signer", "State hash"});
  theme::style_table(*records_);
  theme::set_column_widths(*records_, {60, 160, 170, 200, 160, 0});
  records_layout->addWidget(records_);
  splitter->addWidget(table_box);
  splitter->addWidget(records_box);
  // Extra height is shared 3 to 2 between the tree and the records.
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
}

PermChainTab::~PermChainTab() {
  // The thread is a child of this widget, and a QThread must not be destroyed while it runs.
  // Waiting here, before the base class deletes its children, ensures that.
  if (reader_) reader_->wait();
}

bool PermChainTab::reading() const { return !reader_.isNull(); }

void PermChainTab::poll() {
  // One read at a time: reader_ is set until the finished handler has run on the window's thread,
  // so results cannot overtake each other.
  if (reading() || !perm_) return;
  const auto& services = app_.services();
  // Asked here, on the window's thread, and passed on by value. nullopt means that no gateway
  // callback is set, as distinct from a gateway that is not connected.
  const std::optional<bool> connected =
      services.gateway_connected ? std::optional<bool>(services.gateway_connected()) : std::nullopt;
  const std::string shown = shown_head_;
  // Shared by the worker and the finished handler. It needs no lock, because the handler reads it
  // only after the worker has ended.
  auto result = std::make_shared<std::array<Json, 3>>();
  // Captures copies and no `this`, so the worker cannot touch widgets or shown_head_. Its copy of
  // perm keeps the wiring alive for the read.
  QThread* thread = QThread::create([perm = perm_, connected, shown, result] {
    try {
      (*result)[0] = permchain_status(running_status_inputs(*perm, connected));
      // Same form as shown_head_, for instance "42/ab12". The initial empty shown_head_ can never
      // equal it because of the slash, so the first read of a chain with a head fetches
      // everything.
      const std::string head = text((*result)[0], "head_seq") + "/" + text((*result)[0], "head_hash");
      const std::shared_ptr<chain::PermStore> store = perm->store();
      // Status is read before the table. If the chain grows in between, the older head is
      // remembered and the next poll fetches again. A null head_seq means there is no head to
      // list.
      if (store && head != shown && !(*result)[0]["head_seq"].is_null()) {
        (*result)[1] = permchain_table(*store);
        (*result)[2] = permchain_records(*store, std::nullopt, RECORDS_SHOWN);
      }
    } catch (const std::exception& e) {
      // Results filled before the failure are kept, so a good status is still shown when the table
      // or the records fail. An exception must not leave the thread function.
      permchain_tab_log()->error("Permission chain refresh error: {}", e.what());
    }
  });
  thread->setParent(this);
  reader_ = thread;
  // With `this` as context the handler is queued to the window's thread, and is dropped if the tab
  // is gone by then.
  connect(thread, &QThread::finished, this, [this, thread, result] {
    reader_ = nullptr;
    thread->deleteLater();
    // Null when the status read itself failed; the tab then keeps what it last showed.
    if (!(*result)[0].is_null()) show((*result)[0], (*result)[1], (*result)[2]);
  });
  thread->start();
}

void PermChainTab::show(const Json& status, const Json& table, const Json& records) {
  status_ = status;
  const bool allowed = status.value("signing_allowed", false);
  const std::string state = text(status, "ca_state");
  // signing_allowed alone decides between SIGNING and REFUSING. The state only picks the colour of
  // a refusal: amber for the four listed, red for the rest, including an empty state.
  if (allowed) {
    set_badge(*badge_, "  SIGNING  ", theme::SUCCESS);
  } else if (state == "PENDING" || state == "RECONFIGURING" || state == "STANDBY" ||
             state == "PREPARED") {
    set_badge(*badge_, "  REFUSING  ", theme::WARNING);
  } else {
    set_badge(*badge_, "  REFUSING  ", theme::DANGER);
  }
  std::string headline = text(status, "role") + " · " + (state.empty() ? "no genesis" : state) +
                         " · ";
  headline += allowed ? "SSH signing allowed"
                      : "SSH signing refused: " + text(status, "refusal_reason");
  headline_->setText(q(headline));

  std::string details = "Head " + text(status, "head_seq") + " at " + text(status, "head_time") +
                        " · generation " + text(status, "pair_generation") + ", epoch " +
                        text(status, "epoch") + " · active " + text(status, "active_ca_id") +
                        ", standby " + text(status, "standby_ca_id");
  details += "\nRestart lock: ";
  details += status.value("restart_lock", false) ? "set" : "clear";
  // `status` is const, so operator[] cannot add a missing key: pending, peer and reconcile must be
  // present, and peer must be an object for value(). pending and reconcile may be null.
  const Json& pending = status["pending"];
  if (pending.is_object()) {
    const std::string age = pending_age(text(pending, "since"), app_.now());
    details += " · Pending: " + text(pending, "cmd_id") + " for " + (age.empty() ? "?" : age);
  } else {
    details += " · No pending command";
  }
  const Json& peer = status["peer"];
  // Anything but a boolean, such as null, leaves the peer out of the line instead of reporting it
  // as not reached.
  if (peer.value("reached", Json()).is_boolean()) {
    details += peer["reached"].get<bool>() ? " · Peer reached " + text(peer, "at")
                                           : " · Peer not reached: " + text(peer, "error");
  }
  const Json& reconcile = status["reconcile"];
  if (reconcile.is_object()) {
    details += " · Reconcile: " + text(reconcile, "kind");
    if (!text(reconcile, "reason").empty()) details += " (" + text(reconcile, "reason") + ")";
  }
  if (!text(status, "store_error").empty()) details += "\nStore: " + text(status, "store_error");
  details_->setText(q(details));

  if (table.is_object()) show_table(table);
  if (records.is_object()) show_records(records);
  // Remembered only when both parts were shown. If the records failed after the table was read,
  // the old head stays and the next poll fetches both again.
  if (table.is_object() && records.is_object()) {
    shown_head_ = text(status, "head_seq") + "/" + text(status, "head_hash");
  }
  // Last, so that a listener calling back into the tab sees the new status() and labels. It runs
  // for each status shown, even when the head has not moved.
  if (listener_) listener_(status);
}

void PermChainTab::show_table(const Json& table) {
  // Painting is held back until the new rows are filtered, so the half-built tree never shows.
  tree_->setUpdatesEnabled(false);
  // Deletes the old items along with their selection and expansion; only the Groups section is
  // opened again below.
  tree_->clear();
  const Json& groups = table["groups"];
  QTreeWidgetItem* groups_item = add_section(*tree_, "Groups", groups.size());
  for (const Json& group : groups) {
    auto* item = add_item(groups_item, text(group, "group_id"),
                          text(group, "state") + " · " + count(group["members"].size(), "member") +
                              " · " + count(group["servers"].size(), "server"));
    for (const Json& member : group["members"]) {
      add_item(item, "member " + text(member, "subject_fp"), text(member, "role"));
    }
    for (const Json& server : group["servers"]) {
      add_item(item, "server " + text(server, "hostname"),
               text(server, "server_id") + " · " + text(server, "state"));
    }
  }
  const Json& servers = table["servers"];
  QTreeWidgetItem* servers_item = add_section(*tree_, "Servers", servers.size());
  for (const Json& server : servers) {
    // text() makes both the number 1 and the string "1" compare equal to "1"; other values, true
    // included, add no mark.
    add_item(servers_item, text(server, "hostname"),
             text(server, "server_id") + " · group " + text(server, "group_id") + " · " +
                 text(server, "state") + (text(server, "bound") == "1" ? " · bound" : ""));
  }
  const Json& phones = table["phones"];
  QTreeWidgetItem* phones_item = add_section(*tree_, "Phones", phones.size());
  for (const Json& phone : phones) add_item(phones_item, text(phone, "phone_fp"), "phone");
  const Json& devices = table["devices"];
  QTreeWidgetItem* devices_item = add_section(*tree_, "Devices", devices.size());
  for (const Json& device : devices) {
    add_item(devices_item, text(device, "device_fp"),
             text(device, "device_key_type") + " · owner " + text(device, "owner_fp"));
  }
  const Json& trust = table["trust"];
  QTreeWidgetItem* trust_item = add_section(*tree_, "Trust attestations", trust.size());
  for (const Json& row : trust) {
    add_item(trust_item, text(row, "server_id") + " ← " + text(row, "ca_ssh_fp"),
             text(row, "attestation_ts") + " until " + text(row, "expires_ts"));
  }
  const Json& revoked = table["revoked"];
  QTreeWidgetItem* revoked_item = add_section(*tree_, "Revocations", revoked.size());
  for (const Json& row : revoked) {
    add_item(revoked_item, text(row, "server_id") + " ← " + text(row, "ca_ssh_fp"),
             "up to " + text(row, "max_revoked_attestation_ts"));
  }
  auto* root = new QTreeWidgetItem(tree_, {"Root key", q(text(table, "root_fp"))});
  QFont font = root->font(0);
  font.setBold(true);
  root->setFont(0, font);
  groups_item->setExpanded(true);
  table_count_->setText(q(text(table["counts"], "rows") + " rows at seq " +
                          text(table, "head_seq")));
  // New items start out visible, so the filter text still in the box has to be applied again.
  apply_filter();
  tree_->setUpdatesEnabled(true);
}

void PermChainTab::show_records(const Json& records) {
  // Drops the old rows and their items; the new ones follow in the order of the array.
  records_->setRowCount(0);
  int row = 0;
  for (const Json& record : records["records"]) {
    std::string kind = text(record, "kind");
    // The action is added only when it says more than the kind: kind "a" with action "b" shows "a
    // b", while equal or missing actions show "a" alone.
    if (!text(record, "action").empty() && text(record, "action") != kind) {
      kind += " " + text(record, "action");
    }
    const std::string cells[] = {text(record, "seq"),    text(record, "time"),
                                 kind,                   text(record, "cmd_id"),
                                 text(record, "signer"), text(record, "state_hash")};
    records_->insertRow(row);
    for (int col = 0; col < 6; ++col) {
      auto* item = new QTableWidgetItem(q(cells[col]));
      item->setBackground(theme::row_background(row));
      item->setToolTip(q(cells[col]));
      records_->setItem(row, col, item);
    }
    ++row;
  }
}

void PermChainTab::apply_filter() {
  // Outer blanks are ignored, so a filter of spaces alone counts as empty and shows every row
  // again.
  const QString needle = filter_->text().trimmed();
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) filter_item(*tree_->topLevelItem(i), needle);
}

}  // namespace ca_service::ui
