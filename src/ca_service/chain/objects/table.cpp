/*
 * Stores the chain's state rows and computes one hash over them. A Table is a shared snapshot
 * (base_) plus an ordered overlay of changes, in which an empty entry hides a snapshot row, so
 * every read must let the overlay win. Writes go through insert_row or remove into the overlay,
 * and fold later merges it into a new snapshot that also carries sorted digests and field indexes.
 * Row::make encodes, and so validates, a row and stores its key and digest before it can enter a
 * table. state_hash depends on the rows' contents alone, not on the order they were added.
 */
#include "ca_service/chain/objects/table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {

const std::map<std::string_view, FieldList, std::less<>> ROW_KEYS = {
    {"row.root", {"root_fp"}},
    {"row.phone", {"phone_fp"}},
    {"row.group", {"group_id"}},
    {"row.member", {"group_id", "subject_fp"}},
    {"row.server", {"server_id"}},
    {"row.device", {"device_fp"}},
    {"row.trust", {"server_id", "ca_ssh_fp"}},
    {"row.revoked", {"server_id", "ca_ssh_fp"}},
    {"row.transition", {}},
    {"row.cmd", {"cmd_id"}},
    {"row.used", {"kind", "value"}},
};

namespace {

// The non-key fields that lookups search by; the snapshot keeps an index on each, so those
// lookups cost the rows found instead of every row of the tag.
struct FieldIndex {
  std::string_view tag;
  std::string_view field;
};
constexpr std::array<FieldIndex, 4> FIELD_INDEXES = {{{"row.server", "hostname"},
                                                      {"row.server", "group_id"},
                                                      {"row.device", "owner_fp"},
                                                      {"row.member", "subject_fp"}}};
// Positions in FIELD_INDEXES, which also form the first half of each by_field key; reordering the
// array means changing these too.
constexpr std::size_t BY_HOSTNAME = 0;
constexpr std::size_t BY_GROUP = 1;
constexpr std::size_t BY_OWNER = 2;
constexpr std::size_t BY_SUBJECT = 3;


// The interned tag (its storage lives in ROW_KEYS), or ValueError for a tag that is no row.
std::string_view row_tag(std::string_view tag) {
  // Returning the map's own view lets a RowId keep the tag after the caller's string is gone.
  const auto it = ROW_KEYS.find(tag);
  if (it == ROW_KEYS.end()) throw ValueError("not a state row: " + std::string(tag));
  return it->first;
}

std::string join_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// ---- Row ----

Row Row::make(std::string_view tag, std::vector<std::string> values) {
  const std::string_view interned = row_tag(tag);
  const Bytes canonical = encode(interned, values);  // validates every rule
  auto d = std::make_shared<Data>();
  d->tag = std::string(interned);
  d->names = &full_fields(interned, std::nullopt);
  const Bytes digest = ossl::sha256(canonical);
  std::memcpy(d->digest.data(), digest.data(), d->digest.size());
  // Keys are copied out by field position while `values` is still intact, before it is moved away
  // below. For row.member the positions are 0 and 1, giving the key {group_id, subject_fp}.
  for (const std::string_view key_field : ROW_KEYS.at(interned)) {
    const auto pos = std::find(d->names->begin(), d->names->end(), key_field) - d->names->begin();
    d->key.push_back(values[static_cast<std::size_t>(pos)]);
  }
  d->values = std::move(values);
  d->canonical = canonical;
  return Row(std::move(d));
}

std::vector<std::pair<std::string_view, std::string_view>> Row::fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  // The value views point into data shared by copies of this row, so they are valid only while one
  // of those copies lives.
  for (std::size_t i = 0; i < d_->values.size(); ++i) out.emplace_back((*d_->names)[i], d_->values[i]);
  return out;
}

const std::string& Row::get(std::string_view name) const {
  for (std::size_t i = 0; i < d_->values.size(); ++i) {
    if ((*d_->names)[i] == name) return d_->values[i];
  }
  throw std::out_of_range(d_->tag + " has no field " + std::string(name));
}

std::string Row::hash() const { return hex_encode(d_->digest); }

// Building the changed row through make validates the new value and gives a new digest; this row
// stays as it was. Changing a key field yields a row with another key, so putting it does not
// replace the old one.
Row Row::with(std::string_view name, std::string value) const {
  std::vector<std::string> values = d_->values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if ((*d_->names)[i] == name) {
      values[i] = std::move(value);
      return make(d_->tag, std::move(values));
    }
  }
  throw std::out_of_range(d_->tag + " has no field " + std::string(name));
}

// ---- Table: construction and change ----

Table::Table() : base_(std::make_shared<const Snapshot>()) {}

Table::Table(std::span<const Row> rows) : Table() {
  // One fold at the end: folding as rows arrive would copy the growing base again and again.
  for (const Row& row : rows) insert_row(row);
  fold();
}

Table Table::for_genesis(std::string_view root_fp, std::string_view root_pubkey_hex,
                         std::string_view control_id, std::string_view cmd_hash) {
  Table table;
  table.put_row(Row::make("row.root", {std::string(root_fp), std::string(root_pubkey_hex)}));
  // The genesis object is stored as a command with seq 1, so cmd_hash finds it by its control_id.
  table.put_row(Row::make("row.cmd", {std::string(control_id), std::string(cmd_hash), "1"}));
  return table;
}

Row Table::put(std::string_view tag, const std::map<std::string, std::string, std::less<>>& fields) {
  const std::string_view interned = row_tag(tag);
  const FieldList& names = full_fields(interned, std::nullopt);
  // Both checks run before any value is read, so the find below always succeeds and the map's own
  // order does not matter: values are taken in schema order. Missing names are reported ahead of
  // extra ones.
  std::vector<std::string> missing;
  for (const std::string_view n : names) {
    if (!fields.contains(n)) missing.emplace_back(n);
  }
  if (!missing.empty()) {
    throw ValueError(std::string(interned) + ": missing fields: " + join_sorted(missing));
  }
  std::vector<std::string> extra;
  for (const auto& [name, value] : fields) {
    if (std::find(names.begin(), names.end(), name) == names.end()) extra.push_back(name);
  }
  if (!extra.empty()) {
    throw ValueError(std::string(interned) + ": extra fields: " + join_sorted(extra));
  }
  std::vector<std::string> values;
  for (const std::string_view n : names) values.push_back(fields.find(n)->second);
  return put_row(Row::make(interned, std::move(values)));
}

Row Table::put_row(const Row& row) {
  Row stored = insert_row(row);
  compact_if_large();
  return stored;
}

Row Table::insert_row(const Row& row) {
  const std::string_view tag = row_tag(row.tag());
  // Checked before anything changes, so a refused root leaves the table as it was. Putting the
  // same root_fp again is allowed.
  if (tag == "row.root") {
    const std::optional<std::string> current = root_fp();
    if (current && *current != row.get("root_fp")) {
      throw ValueError("the table already holds a different root");
    }
  }
  RowId id{tag, row.key()};
  const Entry* existing = find(id);
  // A replaced row keeps its order and so its place in listings; a row removed and put back counts
  // as new and gets the next number. The order is read before the assignment below, which may
  // overwrite the entry `existing` points to.
  const std::uint64_t order = existing ? existing->order : next_order_++;
  if (!existing) ++size_;
  overlay_.insert_or_assign(std::move(id), Entry{order, row});
  changed();
  return row;
}

void Table::remove(std::string_view tag, const std::vector<std::string>& key) {
  const auto it = ROW_KEYS.find(tag);
  if (it == ROW_KEYS.end()) return;
  RowId id{it->first, key};
  if (find(id) == nullptr) return;
  --size_;
  changed();
  // A row in the shared snapshot can only be hidden, by an empty overlay entry; erasing the
  // overlay entry instead would bring the snapshot's version back. A row known only to the overlay
  // can simply go.
  if (base_->rows.contains(id)) {
    overlay_.insert_or_assign(std::move(id), std::nullopt);
  } else {
    overlay_.erase(id);
  }
  compact_if_large();
}

void Table::compact_if_large() {
  // Copy cost grows with the overlay, folding cost with the table: folding at a few times
  // sqrt(n) overlay entries keeps both near sqrt(n) per change (folding a row costs more than
  // copying an overlay entry, hence the factor).
  const auto limit = std::max<std::size_t>(
      32, static_cast<std::size_t>(4 * std::sqrt(static_cast<double>(base_->rows.size()))));
  // With 64 snapshot rows or fewer the limit is 32, so the 33rd entry causes a fold; with 10,000
  // rows it is 4 * 100 = 400. Entries that hide rows count as well.
  if (overlay_.size() > limit) fold();
}

void Table::fold(bool key_order) {
  // An empty overlay still needs a rebuild when key order is asked for and some snapshot row has a
  // non-zero order.
  if (overlay_.empty() && (!key_order || base_->all_in_key_order)) return;
  // A new snapshot is built because other tables may share the current one, which must not change
  // under them. base_ and the overlay are touched only at the end, so an exception before that
  // leaves this table intact.
  auto next = std::make_shared<Snapshot>();
  next->rows = base_->rows;
  for (auto& [id, entry] : overlay_) {
    if (entry) {
      next->rows.insert_or_assign(id, *entry);
    } else {
      next->rows.erase(id);
    }
  }
  next->sorted_digests.reserve(next->rows.size());
  for (Node& node : next->rows) {
    if (key_order) node.second.order = 0;
    next->all_in_key_order = next->all_in_key_order && node.second.order == 0;
    next->sorted_digests.push_back(node.second.row.digest());
    for (std::size_t i = 0; i < FIELD_INDEXES.size(); ++i) {
      if (node.first.tag == FIELD_INDEXES[i].tag) {
        // The index keeps pointers to map nodes, which std::map never moves. They hold only while
        // next->rows is left alone, so indexing comes after the merge.
        next->by_field[{i, node.second.row.get(FIELD_INDEXES[i].field)}].push_back(&node);
      }
    }
  }
  std::sort(next->sorted_digests.begin(), next->sorted_digests.end());
  // No call to changed() is needed: folding keeps the same set of rows, so the state hash is the
  // same.
  base_ = std::move(next);
  overlay_.clear();
}

Table Table::settled() const {
  Table out = *this;
  // Order 0 means sorted by id. When every snapshot row already has it, resetting the overlay's
  // orders is enough and the snapshot stays shared; otherwise it has to be rebuilt.
  if (base_->all_in_key_order) {
    for (auto& [id, entry] : out.overlay_) {
      if (entry) entry->order = 0;
    }
  } else {
    out.fold(/*key_order=*/true);
  }
  return out;
}

// Merges two sorted maps into one list by id, with the overlay's version winning. Snapshot rows a,
// b, d and an overlay that hides b and adds c give a, c, d. The result points into both maps, so
// it is valid only until the table changes.
std::vector<Table::Found> Table::by_id() const {
  std::vector<Found> out;
  out.reserve(size_);
  auto over = overlay_.begin();
  for (const auto& [id, entry] : base_->rows) {
    for (; over != overlay_.end() && over->first < id; ++over) {
      if (over->second) out.emplace_back(&over->first, &*over->second);
    }
    if (over != overlay_.end() && over->first == id) {
      if (over->second) out.emplace_back(&over->first, &*over->second);
      ++over;
      continue;
    }
    out.emplace_back(&id, &entry);
  }
  for (; over != overlay_.end(); ++over) {
    if (over->second) out.emplace_back(&over->first, &*over->second);
  }
  return out;
}

Table::Changes Table::changes_from(const Table& before) const {
  Changes out;
  const auto note = [&](const RowId& id, const Entry* now, const Entry* was) {
    // Digests decide what changed, so a row put again with equal contents is not reported, and
    // neither is one added and removed between the two tables.
    if (now != nullptr && (was == nullptr || now->row.digest() != was->row.digest())) {
      out.put.push_back(now->row);
    } else if (now == nullptr && was != nullptr) {
      out.removed.emplace_back(std::string(id.tag), id.key);
    }
  };
  if (base_ == before.base_) {
    // Only rows in either overlay can differ: walk the two overlays' ids in order.
    auto a = overlay_.begin();
    auto b = before.overlay_.begin();
    while (a != overlay_.end() || b != before.overlay_.end()) {
      const RowId& id = b == before.overlay_.end() || (a != overlay_.end() && a->first < b->first)
                            ? a->first
                            : b->first;
      // find is used on both sides because an id in only one overlay may still have a row in the
      // shared snapshot, which is what the other table sees.
      note(id, find(id), before.find(id));
      if (a != overlay_.end() && a->first == id) ++a;
      if (b != before.overlay_.end() && b->first == id) ++b;
    }
    return out;
  }
  const std::vector<Found> now = by_id();
  const std::vector<Found> was = before.by_id();
  auto a = now.begin();
  auto b = was.begin();
  while (a != now.end() || b != was.end()) {
    if (b == was.end() || (a != now.end() && *a->first < *b->first)) {
      note(*a->first, a->second, nullptr);
      ++a;
    } else if (a == now.end() || *b->first < *a->first) {
      note(*b->first, nullptr, b->second);
      ++b;
    } else {
      note(*a->first, a->second, b->second);
      ++a;
      ++b;
    }
  }
  return out;
}

// ---- Table: reading ----

std::vector<Row> Table::in_table_order(std::vector<Found>& found) {
  // Rows in key order (order 0) first, by id; then the rows added since, as they were added.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.second->order != b.second->order) return a.second->order < b.second->order;
    return *a.first < *b.first;
  });
  std::vector<Row> out;
  out.reserve(found.size());
  for (const Found& f : found) out.push_back(f.second->row);
  return out;
}

const Table::Entry* Table::find(const RowId& id) const {
  // A hit in the overlay is final even when it is empty: that row was removed, and looking on in
  // the snapshot would revive it. The pointer returned is valid only until the table changes.
  if (const auto it = overlay_.find(id); it != overlay_.end()) {
    return it->second ? &*it->second : nullptr;
  }
  const auto it = base_->rows.find(id);
  return it == base_->rows.end() ? nullptr : &it->second;
}

std::optional<Row> Table::lookup(std::string_view tag, std::vector<std::string> key) const {
  const auto it = ROW_KEYS.find(tag);
  if (it == ROW_KEYS.end()) return std::nullopt;
  const Entry* e = find(RowId{it->first, std::move(key)});
  if (e == nullptr) return std::nullopt;
  return e->row;
}

std::optional<Row> Table::get(std::string_view tag, const std::vector<std::string>& key) const {
  return lookup(tag, key);
}

std::optional<Row> Table::phone(std::string_view fp) const { return lookup("row.phone", {std::string(fp)}); }
std::optional<Row> Table::group(std::string_view id) const { return lookup("row.group", {std::string(id)}); }
std::optional<Row> Table::member(std::string_view group_id, std::string_view subject_fp) const {
  return lookup("row.member", {std::string(group_id), std::string(subject_fp)});
}
std::optional<Row> Table::server(std::string_view id) const { return lookup("row.server", {std::string(id)}); }
std::optional<Row> Table::device(std::string_view fp) const { return lookup("row.device", {std::string(fp)}); }
std::optional<Row> Table::trust(std::string_view server_id, std::string_view ca_ssh_fp) const {
  return lookup("row.trust", {std::string(server_id), std::string(ca_ssh_fp)});
}
std::optional<Row> Table::revoked(std::string_view server_id, std::string_view ca_ssh_fp) const {
  return lookup("row.revoked", {std::string(server_id), std::string(ca_ssh_fp)});
}
std::optional<Row> Table::transition() const { return lookup("row.transition", {}); }
std::optional<Row> Table::cmd(std::string_view id) const { return lookup("row.cmd", {std::string(id)}); }
std::optional<Row> Table::used(std::string_view kind, std::string_view value) const {
  return lookup("row.used", {std::string(kind), std::string(value)});
}

template <class Pred>
std::vector<Row> Table::scan(std::string_view tag, const std::vector<std::string>& prefix,
                             Pred keep) const {
  const auto tag_it = ROW_KEYS.find(tag);
  if (tag_it == ROW_KEYS.end()) return {};
  const std::string_view interned = tag_it->first;
  const auto matches = [&](const RowId& id) {
    // The size test stops std::equal from reading past a key shorter than the prefix.
    return id.tag == interned && id.key.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), id.key.begin());
  };
  std::vector<Found> found;
  // Keys sort by tag, then key fields in order, so a prefix is one contiguous range.
  for (auto it = base_->rows.lower_bound(RowId{interned, prefix});
       it != base_->rows.end() && matches(it->first); ++it) {
    // A snapshot row with an overlay entry is replaced or removed; the second loop supplies the
    // current version if there is one.
    if (!overlay_.contains(it->first) && keep(it->second.row)) {
      found.emplace_back(&it->first, &it->second);
    }
  }
  for (auto it = overlay_.lower_bound(RowId{interned, prefix});
       it != overlay_.end() && matches(it->first); ++it) {
    if (it->second && keep(it->second->row)) found.emplace_back(&it->first, &*it->second);
  }
  return in_table_order(found);
}

template <class Pred>
std::vector<Row> Table::scan_indexed(std::size_t index, std::string_view value, Pred keep) const {
  const FieldIndex& ix = FIELD_INDEXES[index];
  std::vector<Found> found;
  if (const auto it = base_->by_field.find(std::pair{index, std::string(value)});
      it != base_->by_field.end()) {
    for (const Node* node : it->second) {
      // The index describes the snapshot only. If the overlay moves a server from group g1 to g2,
      // the g1 list still names it, but it is skipped here and found under g2 by the overlay loop
      // below.
      if (!overlay_.contains(node->first) && keep(node->second.row)) {
        found.emplace_back(&node->first, &node->second);
      }
    }
  }
  // The overlay is small (about sqrt of the table): scan its rows of the tag.
  for (auto it = overlay_.lower_bound(RowId{ix.tag, {}});
       it != overlay_.end() && it->first.tag == ix.tag; ++it) {
    if (it->second && it->second->row.get(ix.field) == value && keep(it->second->row)) {
      found.emplace_back(&it->first, &*it->second);
    }
  }
  return in_table_order(found);
}

std::vector<Row> Table::with_key_prefix(std::string_view tag,
                                        const std::vector<std::string>& prefix) const {
  return scan(tag, prefix, [](const Row&) { return true; });
}

std::vector<Row> Table::all(std::string_view tag) const {
  return scan(tag, {}, [](const Row&) { return true; });
}

std::vector<Row> Table::iter_rows() const {
  std::vector<Found> found = by_id();
  return in_table_order(found);
}

std::optional<Row> Table::root() const {
  // insert_row refuses a second root with another fingerprint, so the list has at most one row.
  const std::vector<Row> roots = all("row.root");
  if (roots.empty()) return std::nullopt;
  return roots.front();
}

std::optional<std::string> Table::root_fp() const {
  const std::optional<Row> r = root();
  if (!r) return std::nullopt;
  return r->get("root_fp");
}

bool Table::is_root(std::string_view fingerprint) const {
  const std::optional<std::string> fp = root_fp();
  return fp && *fp == fingerprint;
}

std::vector<Row> Table::members_in_group(std::string_view group_id) const {
  return scan("row.member", {std::string(group_id)}, [](const Row&) { return true; });
}

std::vector<Row> Table::live_servers_in_group(std::string_view group_id) const {
  return scan_indexed(BY_GROUP, group_id, [](const Row& r) { return r.get("state") == "live"; });
}

std::vector<Row> Table::servers_with_hostname(std::string_view hostname) const {
  return scan_indexed(BY_HOSTNAME, hostname, [](const Row&) { return true; });
}

std::vector<Row> Table::tomb_servers_with_hostname(std::string_view hostname) const {
  return scan_indexed(BY_HOSTNAME, hostname, [](const Row& r) { return r.get("state") == "tomb"; });
}

std::optional<Row> Table::live_server_with_hostname(std::string_view hostname) const {
  // The table itself does not enforce one live server per hostname; with several, the first in
  // table order is returned.
  const std::vector<Row> live =
      scan_indexed(BY_HOSTNAME, hostname, [](const Row& r) { return r.get("state") == "live"; });
  if (live.empty()) return std::nullopt;
  return live.front();
}

std::vector<Row> Table::devices_owned_by(std::string_view owner_fp) const {
  return scan_indexed(BY_OWNER, owner_fp, [](const Row&) { return true; });
}

std::vector<Row> Table::memberships(std::string_view subject_fp) const {
  return scan_indexed(BY_SUBJECT, subject_fp, [](const Row&) { return true; });
}

std::optional<std::pair<std::string, Bytes>> Table::signer_key(std::string_view fingerprint) const {
  // Phones are tried first, then the root; a fingerprint known only as a device gives no key here.
  if (const std::optional<Row> p = phone(fingerprint)) {
    return std::pair<std::string, Bytes>{"p256", hex_decode(p->get("phone_pubkey_hex"))};
  }
  if (const std::optional<Row> r = root(); r && r->get("root_fp") == fingerprint) {
    return std::pair<std::string, Bytes>{"p256", hex_decode(r->get("root_pubkey_hex"))};
  }
  return std::nullopt;
}

std::optional<std::string> Table::cmd_hash(std::string_view cmd_id) const {
  const std::optional<Row> r = cmd(cmd_id);
  if (!r) return std::nullopt;
  return r->get("cmd_hash");
}

std::vector<Bytes> Table::row_hashes() const {
  std::vector<Bytes> out;
  out.reserve(size_);
  for (const Row& r : iter_rows()) out.emplace_back(r.digest().begin(), r.digest().end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Table::state_hash() const {
  HashMemo& memo = *hash_memo_;
  // call_once computes the hash for the first caller while others wait, and a throw leaves it open
  // to a retry. Once filled, a memo is not computed again, so changed contents need a fresh one.
  std::call_once(memo.once, [&] { memo.hex = compute_state_hash(); });
  return memo.hex;
}

std::string Table::compute_state_hash() const {
  // The snapshot's digests are sorted already; merge in the overlay's changes instead of
  // sorting the whole table again.
  std::vector<Digest> dropped;
  std::vector<Digest> added;
  for (const auto& [id, entry] : overlay_) {
    // A replaced row puts its old digest in `dropped` and its new one in `added`; a removed row
    // gives only the first, a new row only the second.
    if (const auto it = base_->rows.find(id); it != base_->rows.end()) {
      dropped.push_back(it->second.row.digest());
    }
    if (entry) added.push_back(entry->row.digest());
  }
  std::sort(dropped.begin(), dropped.end());
  std::sort(added.begin(), added.end());

  const ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), ossl::sha256_md(), nullptr) != 1) {
    throw ValueError(ossl::last_error("SHA-256 failed"));
  }
  static_assert(sizeof(Digest) == 32, "digests lie back to back in sorted_digests");
  // Runs of the snapshot's digests go to SHA-256 in one call each: per-digest calls would cost
  // more than the hashing itself on a large table.
  const auto feed = [&](const Digest* from, const Digest* to) {
    if (from != to) {
      EVP_DigestUpdate(ctx.get(), from->data(), static_cast<std::size_t>(to - from) * sizeof(Digest));
    }
  };
  auto drop = dropped.begin();
  auto add = added.begin();
  const Digest* run = base_->sorted_digests.data();
  const Digest* const end = run + base_->sorted_digests.size();
  // Merges three sorted lists. With snapshot digests 10, 20, 30, 40, dropped 30 and added 25, the
  // loop passes 10 and 20, then at 30 feeds both as one run, feeds 25 and restarts the run at 40,
  // so SHA-256 sees 10, 20, 25, 40.
  for (const Digest* d = run; d != end; ++d) {
    const bool dropped_here = drop != dropped.end() && *drop == *d;
    const bool added_before = add != added.end() && *add < *d;
    if (!dropped_here && !added_before) continue;
    feed(run, d);
    for (; add != added.end() && *add < *d; ++add) feed(&*add, &*add + 1);
    if (dropped_here) {
      ++drop;
      run = d + 1;
    } else {
      run = d;
    }
  }
  feed(run, end);
  // Added digests still left sort after everything fed so far; with an empty snapshot the loop
  // above does not run and all of them are fed here.
  for (; add != added.end(); ++add) feed(&*add, &*add + 1);
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    throw ValueError(ossl::last_error("SHA-256 failed"));
  }
  return hex_encode(out);
}

}  // namespace ca_service::chain
