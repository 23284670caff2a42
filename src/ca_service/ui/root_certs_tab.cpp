/*
 * Fills two tables, trusted roots and revoked subject IDs, from the shared stores, and turns the
 * operator's button clicks into changes to those stores. The tables are a view only: an action
 * changes the store first, then calls refresh(), which reloads the root store from its directory
 * and redraws both lists through show_lists(). Imports from a file and from pasted text meet in
 * import_bytes(), which makes every check before the store is touched. Later actions read their
 * target back out of the selected table cells, so column order and cell text are part of the
 * logic. Exceptions from the stores end as error dialogs.
 */
#include "ca_service/ui/root_certs_tab.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ca_service/base/errors.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/paste_root_dialog.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

namespace fs = std::filesystem;


// Formats the time in UTC, so the date does not depend on the machine's time zone: 86400 gives
// "1970-01-02". A four-digit year needs ten characters and the terminator, which fit in the
// buffer.
std::string utc_date(std::uint64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// Writes the cells from column 0 upward, so their order must match the table's headers. The row
// must already exist, which is why callers set the row count first. The table takes ownership of
// each new item and deletes the one it replaces.
void fill_row(QTableWidget& table, int row, const std::vector<std::string>& cells) {
  for (int col = 0; col < static_cast<int>(cells.size()); ++col) {
    auto* item = new QTableWidgetItem(q(cells[col]));
    item->setBackground(theme::row_background(row));
    table.setItem(row, col, item);
  }
}

// Returns the text of one cell in the first selected row, or an empty string when nothing is
// selected or the cell has no item. Callers treat an empty result as "no selection".
std::string selected_text(QTableWidget& table, int column) {
  // selectedRows() reports a row only when all its columns are selected, so this depends on the
  // tables selecting whole rows.
  const auto rows = table.selectionModel()->selectedRows();
  if (rows.isEmpty()) return {};
  const auto* item = table.item(rows.first().row(), column);
  return item ? item->text().toStdString() : std::string();
}

const char* const RAW_KEY_TITLE = "Wrong format — raw public key";

}  // namespace

// Builds the widgets under Qt parents, which delete them, and keeps only pointers to those that
// are updated later. The app is held by reference and must outlive the tab.
RootCertsTab::RootCertsTab(CAApp& app) : app_(app) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel("Root Trust Anchors", this);
  title->setObjectName("sectionTitle");
  auto* note = new QLabel("(CA verifies every sign request against these roots)", this);
  note->setObjectName("note");
  header->addWidget(title);
  header->addSpacing(8);
  header->addWidget(note);
  header->addStretch(1);
  layout->addLayout(header);

  auto* roots_box = new QGroupBox("Trusted Roots", this);
  auto* roots_layout = new QVBoxLayout(roots_box);
  roots_ = new QTableWidget(0, 5, roots_box);
  // show_lists() fills the cells in this order, and remove_selected() reads column 0 as the name
  // and column 4 as the file. Moving a column means changing all three places.
  roots_->setHorizontalHeaderLabels({"Name", "Subject ID (short)", "Key", "Expires", "File"});
  theme::style_table(*roots_);
  theme::set_column_widths(*roots_, {150, 215, 70, 95, 0});
  roots_layout->addWidget(roots_, 1);
  auto* roots_buttons = new QHBoxLayout();
  auto* import_file = new QPushButton("Import Root Cert...", roots_box);
  auto* paste = new QPushButton("Paste Root Cert (base64)", roots_box);
  auto* remove = new QPushButton("Remove Selected", roots_box);
  auto* refresh_button = new QPushButton("Refresh", roots_box);
  roots_count_ = new QLabel("0 roots", roots_box);
  for (auto* b : {import_file, paste, remove, refresh_button}) roots_buttons->addWidget(b);
  roots_buttons->addStretch(1);
  roots_buttons->addWidget(roots_count_);
  roots_layout->addLayout(roots_buttons);
  // Spare height is shared 3 to 2 with the revocation box below, so 500 spare pixels would split
  // into about 300 and 200.
  layout->addWidget(roots_box, 3);
  connect(import_file, &QPushButton::clicked, this, &RootCertsTab::import_from_file);
  connect(paste, &QPushButton::clicked, this, &RootCertsTab::import_from_paste);
  connect(remove, &QPushButton::clicked, this, &RootCertsTab::remove_selected);
  connect(refresh_button, &QPushButton::clicked, this, &RootCertsTab::refresh);

  auto* revoked_box = new QGroupBox("Revocation List", this);
  auto* revoked_layout = new QVBoxLayout(revoked_box);
  revoked_ = new QTableWidget(0, 1, revoked_box);
  revoked_->setHorizontalHeaderLabels({"Subject ID (hex)"});
  theme::style_table(*revoked_);
  revoked_layout->addWidget(revoked_, 1);
  auto* revoked_buttons = new QHBoxLayout();
  auto* revoke = new QPushButton("Revoke by Subject ID...", revoked_box);
  auto* unrevoke = new QPushButton("Unrevoke Selected", revoked_box);
  revoked_count_ = new QLabel("0 revoked", revoked_box);
  revoked_buttons->addWidget(revoke);
  revoked_buttons->addWidget(unrevoke);
  revoked_buttons->addStretch(1);
  revoked_buttons->addWidget(revoked_count_);
  revoked_layout->addLayout(revoked_buttons);
  layout->addWidget(revoked_box, 2);
  connect(revoke, &QPushButton::clicked, this, &RootCertsTab::revoke_by_id);
  connect(unrevoke, &QPushButton::clicked, this, &RootCertsTab::unrevoke_selected);

  // Needs both tables and both count labels to exist, so it comes last.
  refresh();
}

void RootCertsTab::refresh() {
  // The state is taken before the reload. A file that changes while the reload runs then differs
  // from the recorded state, and the next refresh_if_changed() picks it up; recording afterwards
  // could hide that change.
  listed_state_ = directory_state();
  app_.services().root_store->reload();
  show_lists();
}

void RootCertsTab::refresh_if_changed() {
  const std::string state = directory_state();
  if (state != listed_state_) {
    listed_state_ = state;
    app_.services().root_store->reload();
  }
  // Redrawn even without a reload, because the revocation list is not covered by the directory
  // state and may have changed on its own.
  show_lists();
}

// Builds a text fingerprint of the root directory with one "name|size|time" line per entry, for
// comparison with the previous one. File contents are not read, so a rewrite that keeps name, size
// and modification time goes unnoticed. An empty directory gives an empty string.
std::string RootCertsTab::directory_state() const {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the loop ends at
  // the first error and the check after it decides the result.
  for (fs::directory_iterator it(app_.services().root_store->root_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate error code per entry, so a file that vanishes during the scan does not end the
    // loop. Its size or time then holds the library's error value, and the entry still gets a
    // line.
    std::error_code item_ec;
    const auto size = it->file_size(item_ec);
    const auto time = it->last_write_time(item_ec).time_since_epoch().count();
    files.push_back(it->path().filename().string() + "|" + std::to_string(size) + "|" + std::to_string(time));
  }
  // A fixed word makes repeated failures compare equal, so an unreadable directory causes one
  // reload and not one per check. It cannot match a real listing, whose lines contain "|".
  if (ec) return "unreadable";
  // Directory iteration has no guaranteed order; without sorting, the same files could look like a
  // change.
  std::sort(files.begin(), files.end());
  std::string state;
  for (const auto& file : files) state += file + "\n";
  return state;
}

// Redraws both tables from what the stores hold now, without reloading anything. The selection is
// carried over by file name and by ID, because a row number may belong to another entry after an
// import or removal.
void RootCertsTab::show_lists() {
  auto& store = *app_.services().root_store;
  const auto entries = store.list();
  // Read before the row count and cells change, since both can alter what the selected row
  // contains.
  const std::string selected_file = selected_text(*roots_, 4);
  roots_->setRowCount(static_cast<int>(entries.size()));
  for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
    const core::Cert& cert = entries[row].cert;
    // Shows at most the first 12 bytes, which is 24 hex digits before the ellipsis. The minimum
    // keeps the view inside a shorter ID.
    const ByteView id(cert.subject_id.data(), std::min<std::size_t>(12, cert.subject_id.size()));
    fill_row(*roots_, row,
             {cert.subject_name, hex_encode(id) + "…", cert.subject_key_type,
              utc_date(cert.not_after), entries[row].filename});
    if (!selected_file.empty() && entries[row].filename == selected_file) roots_->selectRow(row);
  }
  roots_count_->setText(QString("%1 root(s)").arg(entries.size()));

  const auto ids = app_.services().revoked->hex_ids();
  const std::string selected_id = selected_text(*revoked_, 0);
  revoked_->setRowCount(static_cast<int>(ids.size()));
  for (int row = 0; row < static_cast<int>(ids.size()); ++row) {
    // The cell holds the whole ID, not a shortened one, because unrevoke_selected() decodes this
    // text back into bytes.
    fill_row(*revoked_, row, {ids[row]});
    if (!selected_id.empty() && ids[row] == selected_id) revoked_->selectRow(row);
  }
  revoked_count_->setText(QString("%1 revoked").arg(ids.size()));
}

// Reads the chosen file as raw bytes and leaves all judgement of the content to import_bytes(). A
// cancelled dialog changes nothing.
void RootCertsTab::import_from_file() {
  const auto path = app_.prompter().open_file(this, "Import root cert (.cert binary)",
                                              {"Cert files (*.cert *.crt)", "All files (*)"});
  if (!path) return;
  Bytes data;
  try {
    std::ifstream in(*path, std::ios::binary);
    // Thrown so that a failed open reaches the same error dialog as any other exception in this
    // block.
    if (!in) throw ValueError("cannot open " + *path);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw ValueError("cannot read " + *path);
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Import failed", e.what());
    return;
  }
  import_bytes(data);
}

// The dialog's bytes are used only after it was accepted, and pass through the same checks as a
// file.
void RootCertsTab::import_from_paste() {
  PasteRootDialog dialog(app_.prompter(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  import_bytes(dialog.data());
}

// Checks run from cheapest to most specific: raw key shapes, decoding, role, self-signature. The
// first failure shows its dialog and returns false, so the store sees only a certificate that
// passed them all.
bool RootCertsTab::import_bytes(const Bytes& data) {
  auto& prompter = app_.prompter();
  // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes in
  // all. The size is compared first, so data[0] is not read from empty input.
  if (data.size() == 65 && data[0] == 0x04) {
    prompter.error(this, RAW_KEY_TITLE,
                   "This looks like a raw P-256 public key (65 bytes), not a signed root cert.\n\n"
                   "On Tessaly, use the NEW button 'Copy Root Cert (base64)' — not 'Copy Public "
                   "Key (base64)'. The former signs a PKI cert with Face ID; the latter only copies "
                   "the raw key and can't be a trust anchor.");
    return false;
  }
  // An Ed25519 key has no marker byte, so the length alone decides here: any 32-byte input gets
  // this message.
  if (data.size() == 32) {
    prompter.error(this, RAW_KEY_TITLE,
                   "This looks like a raw Ed25519 public key (32 bytes), not a signed root cert.\n\n"
                   "Use Tessaly's 'Copy Root Cert (base64)' button instead of 'Copy Public Key'.");
    return false;
  }
  core::Cert cert;
  try {
    cert = core::Cert::decode(data);
  } catch (const std::exception& e) {
    prompter.error(this, "Import failed", std::string("Failed to decode cert: ") + e.what());
    return false;
  }
  if (cert.role != core::ROLE_ROOT) {
    prompter.error(this, "Import failed", "Cert role is " + quote(cert.role) + ", must be 'root'");
    return false;
  }
  // A root has no issuer above it to vouch for it, so a certificate signed by another key is
  // refused even when its role says root.
  if (!cert.is_self_signed()) {
    prompter.error(this, "Import failed", "Root cert must be self-signed");
    return false;
  }
  std::string filename;
  try {
    // The store picks the file name and returns it; it is the name shown in the File column and
    // used for removal.
    filename = app_.services().root_store->add(cert);
  } catch (const std::exception& e) {
    prompter.error(this, "Import failed", e.what());
    return false;
  }
  // Runs before the information dialog, so the new root is already listed while the dialog is
  // open.
  refresh();
  app_.set_status("Imported root cert: " + filename);
  prompter.info(this, "Root Imported",
                "Imported " + quote(cert.subject_name) + "\nSubject ID: " + hex_encode(cert.subject_id) +
                    "\nKey type: " + cert.subject_key_type + "\nSaved as: " + filename);
  return true;
}

// The file name identifies the root to remove; the name serves only the question. Both are copied
// before the dialog opens, so a redraw while it is open cannot change which file is removed.
void RootCertsTab::remove_selected() {
  const std::string name = selected_text(*roots_, 0);
  const std::string filename = selected_text(*roots_, 4);
  if (filename.empty()) return;
  if (!app_.prompter().confirm(this, "Remove Root",
                               "Remove trusted root " + quote(name) + "?\n\nFile: " + filename +
                                   "\n\nWARNING: All chains terminating at this root will be "
                                   "rejected from now on.")) {
    return;
  }
  try {
    app_.services().root_store->remove(filename);
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Remove Root", e.what());
    // The failure may mean that the table no longer matches the directory, so the lists are
    // reloaded here too.
    refresh();
    return;
  }
  refresh();
  app_.set_status("Removed root cert: " + filename);
}

// Accepts an ID typed or pasted as hex; it need not belong to a listed root. Cancelling or
// entering nothing ends quietly, while malformed hex and a wrong length each get a message.
void RootCertsTab::revoke_by_id() {
  const auto text = app_.prompter().ask_text(this, "Revoke Subject ID",
                                             "Enter the subject_id (hex, 64 chars) to revoke:");
  if (!text || text->empty()) return;
  std::string trimmed = *text;
  // Trims both ends, so " ab12\n" becomes "ab12". For text that is all whitespace the first erase
  // clears the string, and the second then erases from position 0 of an empty string, which is
  // valid.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
  Bytes id;
  try {
    id = hex_decode(trimmed);
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Invalid ID", e.what());
    return;
  }
  // Counted in bytes after decoding: 64 hex digits make 32 bytes. Without this check a truncated
  // ID could enter the list and match no certificate.
  if (id.size() != 32) {
    app_.prompter().error(this, "Invalid ID", "subject_id must be 32 bytes (64 hex chars)");
    return;
  }
  try {
    app_.services().revoked->revoke(id);
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Revoke Subject ID", e.what());
    refresh();
    return;
  }
  refresh();
  // The first 16 hex digits, or 8 bytes, are enough for a status line.
  app_.set_status("Revoked " + hex_encode(id).substr(0, 16) + "…");
}

// Takes the full ID from the selected cell and decodes it for the store; the 16-digit short form
// appears only in messages. As in the other actions, the lists are refreshed on failure as well as
// on success.
void RootCertsTab::unrevoke_selected() {
  const std::string hex = selected_text(*revoked_, 0);
  if (hex.empty()) return;
  const std::string short_id = hex.substr(0, 16);
  if (!app_.prompter().confirm(this, "Unrevoke", "Unrevoke " + short_id + "…?")) return;
  try {
    app_.services().revoked->unrevoke(hex_decode(hex));
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Unrevoke", e.what());
    refresh();
    return;
  }
  refresh();
  app_.set_status("Unrevoked " + short_id + "…");
}

}  // namespace ca_service::ui
