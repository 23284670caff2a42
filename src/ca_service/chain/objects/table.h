#pragma once

// The permission table: the set of canonical `row.*` objects that the chain's commands change.
// Its state hash depends only on the set of rows, never on insertion order, so every CA that
// applied the same commands reaches the same hash.
//
// A Table is a value. Copies are cheap and independent: they share one immutable snapshot of
// rows and each keeps its own small overlay of changes, folded into a fresh snapshot once the
// overlay passes about 4 * sqrt(size) entries. Copying a 10,000-row table therefore costs a few
// hundred entries at most instead of 10,000 rows, which is what lets the command check work on
// a private copy per command. The snapshot also indexes the fields that the check searches
// (hostname, group, owner, member subject), so those lookups do not scan the table. No lock:
// const operations never mutate, so copies and const calls may be used from several threads; a
// non-const call needs exclusive access to that one Table.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/objects/specs.h"

namespace ca_service::chain {

// Row tag -> the fields that form its key. A table holds at most one row per tag and key.
extern const std::map<std::string_view, FieldList, std::less<>> ROW_KEYS;

using Digest = std::array<std::uint8_t, 32>;

// One immutable table row, validated by the canonical encoder when it is made.
class Row {
 public:
  // ValueError "not a state row: <tag>" for a tag outside ROW_KEYS; FormatError when the values
  // break the canonical rules.
  static Row make(std::string_view tag, std::vector<std::string> values);

  const std::string& tag() const { return d_->tag; }
  const std::vector<std::string>& values() const { return d_->values; }
  std::vector<std::pair<std::string_view, std::string_view>> fields() const;
  // A name the tag does not have throws std::out_of_range.
  const std::string& get(std::string_view name) const;
  const Bytes& canonical() const { return d_->canonical; }
  // 64-hex SHA-256 of canonical(), and its raw form.
  std::string hash() const;
  const Digest& digest() const { return d_->digest; }
  // The values of the key fields, in ROW_KEYS order.
  const std::vector<std::string>& key() const { return d_->key; }

  // This row with one field replaced (validated again).
  Row with(std::string_view name, std::string value) const;

 private:
  struct Data {
    std::string tag;
    std::vector<std::string> values;
    Bytes canonical;
    Digest digest;
    std::vector<std::string> key;
    const FieldList* names;
  };
  explicit Row(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

class Table {
 public:
  Table();
  // Adds each row in turn as put_row does.
  explicit Table(std::span<const Row> rows);

  // The table of a fresh chain: its root row and the genesis `row.cmd` (seq 1).
  static Table for_genesis(std::string_view root_fp, std::string_view root_pubkey_hex,
                           std::string_view control_id, std::string_view cmd_hash);

  // An independent table with the same rows in the same order (shares the immutable rows).
  Table copy() const { return *this; }

  // The same rows, every one in key order: the table as storage would read it back.
  Table settled() const;

  // What turns `before` into this table: the rows here that `before` lacks or holds with other
  // bytes (`put`, in key order) and the rows of `before` that this table lacks (`removed`, as
  // tag and key). Costs the changes when this table was made from `before` by copy and change,
  // one pass over both tables otherwise.
  struct Changes {
    std::vector<Row> put;
    std::vector<std::pair<std::string, std::vector<std::string>>> removed;
  };
  Changes changes_from(const Table& before) const;

  // Adds a row from field values by name. ValueError "<tag>: missing fields: ..." or
  // "<tag>: extra fields: ..." when the names are not exactly the tag's; then as put_row.
  Row put(std::string_view tag, const std::map<std::string, std::string, std::less<>>& fields);
  // Stores `row` under its tag and key, replacing a row with the same tag and key in its place.
  // ValueError "not a state row: <tag>" or "the table already holds a different root"; on any
  // error the table is unchanged.
  Row put_row(const Row& row);
  // Removes the row with that tag and key; an absent row is no error.
  void remove(std::string_view tag, const std::vector<std::string>& key);

  std::optional<Row> get(std::string_view tag, const std::vector<std::string>& key) const;
  std::optional<Row> phone(std::string_view phone_fp) const;
  std::optional<Row> group(std::string_view group_id) const;
  std::optional<Row> member(std::string_view group_id, std::string_view subject_fp) const;
  std::optional<Row> server(std::string_view server_id) const;
  std::optional<Row> device(std::string_view device_fp) const;
  std::optional<Row> trust(std::string_view server_id, std::string_view ca_ssh_fp) const;
  std::optional<Row> revoked(std::string_view server_id, std::string_view ca_ssh_fp) const;
  std::optional<Row> transition() const;
  std::optional<Row> cmd(std::string_view cmd_id) const;
  std::optional<Row> used(std::string_view kind, std::string_view value) const;

  // Rows of `tag` whose key begins with `prefix` (for example every row.trust of one server),
  // in table order.
  std::vector<Row> with_key_prefix(std::string_view tag, const std::vector<std::string>& prefix) const;
  // Rows of one tag, and all rows, in table order.
  std::vector<Row> all(std::string_view tag) const;
  std::vector<Row> iter_rows() const;
  std::size_t size() const { return size_; }

  std::optional<Row> root() const;
  std::optional<std::string> root_fp() const;
  bool is_root(std::string_view fingerprint) const;

  std::vector<Row> members_in_group(std::string_view group_id) const;
  std::vector<Row> live_servers_in_group(std::string_view group_id) const;
  std::vector<Row> servers_with_hostname(std::string_view hostname) const;
  std::vector<Row> tomb_servers_with_hostname(std::string_view hostname) const;
  std::optional<Row> live_server_with_hostname(std::string_view hostname) const;
  std::vector<Row> devices_owned_by(std::string_view owner_fp) const;
  // Every row.member of `subject_fp`, in any group.
  std::vector<Row> memberships(std::string_view subject_fp) const;

  // The key allowed to sign commands as `fingerprint`: an enrolled phone first, then the root;
  // as (key type, raw public key).
  std::optional<std::pair<std::string, Bytes>> signer_key(std::string_view fingerprint) const;
  std::optional<std::string> cmd_hash(std::string_view cmd_id) const;

  // Raw SHA-256 of every row's canonical bytes, ascending as unsigned bytes.
  std::vector<Bytes> row_hashes() const;
  // Lowercase hex SHA-256 of the concatenated sorted row digests. Computed on the first call
  // after a change, then served from memory (safe from several threads).
  std::string state_hash() const;

 private:
  // Ordered as storage orders rows (tag, then the key fields joined by U+001F): key fields hold
  // only id characters and hex, all above U+001F, so comparing field by field agrees.
  struct RowId {
    std::string_view tag;  // points into ROW_KEYS
    std::vector<std::string> key;
    auto operator<=>(const RowId&) const = default;
  };
  // `order` 0: in key order; from 1 on: added after the rows in key order, in this order.
  struct Entry {
    std::uint64_t order;
    Row row;
  };
  using RowMap = std::map<RowId, Entry>;
  using Node = RowMap::value_type;
  // An immutable set of rows shared by copies, with its digests sorted once and its rows
  // indexed by the non-key fields that the command check searches (FIELD_INDEXES).
  struct Snapshot {
    RowMap rows;
    std::vector<Digest> sorted_digests;
    std::map<std::pair<std::size_t, std::string>, std::vector<const Node*>, std::less<>> by_field;
    bool all_in_key_order = true;  // every entry's order is 0
  };
  struct HashMemo {
    std::once_flag once;
    std::string hex;
  };
  // A row found by a scan; sorted into table order by in_table_order().
  using Found = std::pair<const RowId*, const Entry*>;
  static std::vector<Row> in_table_order(std::vector<Found>& found);

  const Entry* find(const RowId& id) const;
  std::optional<Row> lookup(std::string_view tag, std::vector<std::string> key) const;
  // Rows of `tag` whose key starts with `prefix`, matching `keep`, in table order.
  template <class Pred>
  std::vector<Row> scan(std::string_view tag, const std::vector<std::string>& prefix,
                        Pred keep) const;
  // Rows whose indexed field FIELD_INDEXES[index] equals `value`, matching `keep`, in table
  // order.
  template <class Pred>
  std::vector<Row> scan_indexed(std::size_t index, std::string_view value, Pred keep) const;
  // put_row without the fold; the caller folds.
  Row insert_row(const Row& row);
  void compact_if_large();
  // Folds the overlay into a new base snapshot; `key_order` also puts every row in key order.
  void fold(bool key_order = false);
  // Every row with its id, in id order.
  std::vector<Found> by_id() const;
  std::string compute_state_hash() const;
  void changed() { hash_memo_ = std::make_shared<HashMemo>(); }

  std::shared_ptr<const Snapshot> base_;
  std::map<RowId, std::optional<Entry>> overlay_;  // nullopt: removed from base_
  std::uint64_t next_order_ = 1;
  std::size_t size_ = 0;
  std::shared_ptr<HashMemo> hash_memo_ = std::make_shared<HashMemo>();  // shared by equal copies
};

}  // namespace ca_service::chain
