/*
 * Tests the in-memory table of state rows: its hash, its row order, its copies and its lookups.
 * Rows go in through put or put_row, and the state hash depends on the set of rows alone, whereas
 * iteration follows insertion until settled() puts the rows in key order. Internally the table
 * keeps a snapshot with an overlay of recent changes, so several tests make enough changes to fold
 * the overlay and compare the result with a simpler way of getting the same answer. Copies may
 * share a snapshot but must not see each other's changes.
 */
#include "ca_service/chain/objects/table.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/samples.h"

namespace ca_service::chain {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using testing::fp_of;
using testing::point_a;
using testing::point_b;

// A well-formed hash value used wherever a row needs a command hash, a fingerprint or an owner and
// its content does not matter.
const std::string H(64, 'a');

Row group(std::string id, std::string state = "live") { return Row::make("row.group", {std::move(id), std::move(state)}); }
// Builds a server row that is not bound. State and reuse time must fit together: a live server
// needs an empty `after`, and a tomb needs a timestamp, otherwise making the row throws.
Row server(std::string id, std::string group_id, std::string host, std::string state = "live",
           std::string after = "") {
  return Row::make("row.server", {std::move(id), std::move(group_id), std::move(host), "0", std::move(state), std::move(after)});
}

// Reduces rows to tag and first key field, in order, which keeps failure output readable. Rows
// that differ only in a later key field look the same here.
std::vector<std::string> tags_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.tag() + ":" + r.key().front());
  return out;
}

TEST(Table, StateHashDependsOnlyOnTheSetOfRows) {
  const Row a = group("a");
  const Row b = server("s1", "a", "h.example");
  const Row c = Row::make("row.cmd", {"c1", H, "3"});
  // The same three rows in two insertion orders must give one hash.
  Table abc(std::vector<Row>{a, b, c});
  Table cab(std::vector<Row>{c, a, b});
  EXPECT_EQ(abc.state_hash(), cab.state_hash());
  // Removing a row and putting it back changes its place in the order but must restore the hash,
  // so the hash cannot carry a trace of the table's history.
  abc.remove("row.server", {"s1"});
  EXPECT_NE(abc.state_hash(), cab.state_hash());
  abc.put_row(b);
  EXPECT_EQ(abc.state_hash(), cab.state_hash());

  // Exactly the documented rule: SHA-256 over the digests sorted as raw bytes.
  std::vector<Bytes> digests;
  for (const Row& r : {a, b, c}) digests.push_back(ossl::sha256(r.canonical()));
  // Bytes compare as unsigned values from the left, which gives one fixed order for the digests no
  // matter how the rows were inserted.
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(cab.row_hashes(), digests);
  Bytes concat;
  for (const Bytes& d : digests) concat.insert(concat.end(), d.begin(), d.end());
  EXPECT_EQ(cab.state_hash(), ossl::sha256_hex(concat));
  // An empty table has a hash too: the SHA-256 of no bytes.
  EXPECT_EQ(Table().state_hash(), ossl::sha256_hex({}));
}

TEST(Table, StateHashAndOrderSurviveSnapshotFolding) {
  // Enough changes to fold the overlay into snapshots several times over.
  Table big;
  Table reverse;
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back(group("g" + std::to_string(i)));
  for (const Row& r : rows) big.put_row(r);
  // The second table receives the rows backwards, so its internal history differs from the first
  // at each step while its content ends up equal.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) reverse.put_row(*it);
  // Removes g0, g3 and so on up to g297, which is 100 of 300 rows and leaves 200. g1 is not among
  // them, so the put that follows replaces a row that exists.
  for (int i = 0; i < 300; i += 3) {
    big.remove("row.group", {"g" + std::to_string(i)});
    reverse.remove("row.group", {"g" + std::to_string(i)});
  }
  big.put_row(group("g1", "tomb"));  // replaced in place
  reverse.put_row(group("g1", "tomb"));
  EXPECT_EQ(big.size(), 200u);
  EXPECT_EQ(big.state_hash(), reverse.state_hash());
  // A table built in one go from the remaining rows has no removals or replacements behind it,
  // which makes it the reference for the folded one.
  Table flat(big.iter_rows());
  EXPECT_EQ(flat.state_hash(), big.state_hash());
  const std::vector<Row> order = big.iter_rows();
  // g0 was removed, so g1 is now first. It kept its old place although its state was rewritten,
  // with g2 right behind it.
  EXPECT_EQ(order[0].key().front(), "g1");
  EXPECT_EQ(order[0].get("state"), "tomb");
  EXPECT_EQ(order[1].key().front(), "g2");
  big.put_row(group("g0"));  // re-added after removal: last
  EXPECT_EQ(big.iter_rows().back().key().front(), "g0");
}

TEST(Table, CopiesAreIndependent) {
  Table t(std::vector<Row>{group("a"), group("b")});
  const std::string before = t.state_hash();
  // The copy gets one replacement, one removal and one addition, since each of the three could
  // leak into the original in its own way.
  Table c = t.copy();
  c.put_row(group("a", "tomb"));
  c.remove("row.group", {"b"});
  c.put_row(group("c"));
  EXPECT_EQ(t.state_hash(), before);
  EXPECT_EQ(t.group("a")->get("state"), "live");
  EXPECT_TRUE(t.group("b").has_value());
  EXPECT_FALSE(t.group("c").has_value());
  EXPECT_EQ(c.size(), 2u);
  // The other direction: a row added to the original after copying must not appear in the copy.
  t.put_row(group("z"));
  EXPECT_FALSE(c.group("z").has_value());
}

// What a store writes after a command (the changes) and keeps in memory (the settled table):
// exact whether the changed copy still shares the original's snapshot or has folded its own.
TEST(Table, ChangesFromTheOriginalAndTheSettledOrderMatchAFreshRead) {
  std::vector<Row> rows;
  // Inserted from g299 down to g0, so insertion order differs from key order and settling has real
  // work to do.
  for (int i = 299; i >= 0; --i) rows.push_back(group("g" + std::to_string(i)));
  const Table original(rows);
  // With 3 changes g0 becomes a tomb, g1 is rewritten unchanged and g2 is removed. That gives the
  // puts g0 and new, plus one removal.
  for (const int changes : {3, 200}) {  // 200: past the overlay limit, so the copy folds
    Table changed = original.copy();
    std::set<std::string> put;
    for (int i = 0; i < changes; ++i) {
      const std::string id = "g" + std::to_string(i);
      if (i % 3 == 0) {
        changed.put_row(group(id, "tomb"));
        put.insert(id);
      }
      if (i % 3 == 1) changed.put_row(group(id));  // the same bytes: no change
      if (i % 3 == 2) changed.remove("row.group", {id});
    }
    changed.put_row(group("new"));
    put.insert("new");

    // The difference is taken by content: a row put again with the same bytes must not show up, or
    // a store would write rows that did not change.
    const Table::Changes diff = changed.changes_from(original);
    std::set<std::string> got_put;
    for (const Row& r : diff.put) got_put.insert(r.key().front());
    EXPECT_EQ(got_put, put) << changes;
    // One index in three is a removal: 1 for 3 changes, and 66 for 200, from g2 up to g197.
    // Integer division gives the same counts.
    EXPECT_EQ(diff.removed.size(), static_cast<std::size_t>(changes / 3)) << changes;
    for (const auto& [tag, key] : diff.removed) {
      EXPECT_EQ(tag, "row.group");
      EXPECT_FALSE(changed.group(key.front()).has_value()) << key.front();
    }
    EXPECT_TRUE(original.changes_from(original).put.empty());

    // Settled: the order a read of the stored rows (by tag, then key) gives, same hash.
    const Table settled = changed.settled();
    std::vector<Row> by_key = changed.iter_rows();
    // Keys compare as text, so g10 comes before g2. The rows share one tag, which is why sorting
    // by key alone matches an order by tag and then key.
    std::sort(by_key.begin(), by_key.end(),
              [](const Row& a, const Row& b) { return a.key() < b.key(); });
    EXPECT_EQ(tags_of(settled.iter_rows()), tags_of(by_key)) << changes;
    EXPECT_EQ(settled.state_hash(), Table(by_key).state_hash());
    EXPECT_EQ(tags_of(settled.all("row.group")), tags_of(by_key));
    // Rows added after settling come last again, as they do to a table read from storage.
    Table next = settled.copy();
    // By key this row would come before the g rows. It must still be last, because settling orders
    // the rows present at that moment and does not keep the table sorted afterwards.
    next.put_row(group("a-first-by-key"));
    EXPECT_EQ(next.iter_rows().back().key().front(), "a-first-by-key");
  }
}

TEST(Table, PutChecksNamesAndRowsAndLeavesTableUnchangedOnError) {
  Table t;
  t.put("row.server", {{"server_id", "s1"}, {"group_id", "g"}, {"hostname", "h.example"},
                       {"bound", "0"}, {"state", "live"}, {"reuse_after", ""}});
  // The same server_id replaces the earlier row, so one row remains. State and reuse_after change
  // in the same put, because a tomb with an empty reuse_after would be refused.
  t.put("row.server", {{"server_id", "s1"}, {"group_id", "g"}, {"hostname", "h.example"},
                       {"bound", "0"}, {"state", "tomb"}, {"reuse_after", "2025-01-01T00:05:00Z"}});
  EXPECT_EQ(t.all("row.server").size(), 1u);
  EXPECT_EQ(t.server("s1")->get("state"), "tomb");
  const std::string before = t.state_hash();

  // The four refused puts cover absent fields, extra fields, a tag that is not a state row, and
  // fields that contradict each other. The first three give ValueError with the tag in the text,
  // the last the FormatError of the row rules.
  EXPECT_THAT([&] { t.put("row.group", {{"state", "live"}}); },
              ThrowsMessage<ValueError>("row.group: missing fields: group_id"));
  EXPECT_THAT([&] { t.put("row.group", {{"group_id", "g"}, {"state", "live"}, {"x", "1"}}); },
              ThrowsMessage<ValueError>("row.group: extra fields: x"));
  EXPECT_THAT([&] { t.put("permv1", {}); }, ThrowsMessage<ValueError>("not a state row: permv1"));
  EXPECT_THAT([&] {
    t.put("row.server", {{"server_id", "s1"}, {"group_id", "g"}, {"hostname", "h.example"},
                         {"bound", "0"}, {"state", "live"}, {"reuse_after", "2025-01-01T00:05:00Z"}});
  }, ThrowsMessage<FormatError>("a live server must have an empty reuse_after"));
  // Hash and size are compared after the refusals, so a put that changed the table before checking
  // its input would be noticed.
  EXPECT_EQ(t.state_hash(), before);
  EXPECT_EQ(t.size(), 1u);
}

TEST(Table, HoldsOneRootAndLooksUpPhonesBeforeIt) {
  // Genesis gives two rows: the root key and the genesis command, stored with seq 1 and the given
  // hash.
  Table t = Table::for_genesis(fp_of(point_a()), point_a(), "genesis-1", H);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.cmd_hash("genesis-1"), H);
  EXPECT_EQ(t.cmd("genesis-1")->get("seq"), "1");
  EXPECT_TRUE(t.is_root(fp_of(point_a())));
  EXPECT_FALSE(t.is_root(fp_of(point_b())));
  t.put_row(Row::make("row.root", {fp_of(point_a()), point_a()}));  // same root: replaced
  EXPECT_EQ(t.all("row.root").size(), 1u);
  // Putting the same root again is harmless, but a second fingerprint is refused, since two root
  // rows would leave open who may sign as root.
  EXPECT_THAT([&] { t.put_row(Row::make("row.root", {fp_of(point_b()), point_b()})); },
              ThrowsMessage<ValueError>("the table already holds a different root"));

  // The lookup finds the root by fingerprint and returns the key as raw bytes, while the row holds
  // it as hex.
  EXPECT_EQ(t.signer_key(fp_of(point_a()))->second, hex_decode(point_a()));
  EXPECT_FALSE(t.signer_key(fp_of(point_b())).has_value());
  // The fingerprint that was unknown a moment ago resolves once a phone row carries it, so the
  // lookup covers phones as well as the root.
  t.put_row(Row::make("row.phone", {fp_of(point_b()), point_b()}));
  EXPECT_EQ(t.signer_key(fp_of(point_b()))->first, "p256");
  EXPECT_EQ(t.signer_key(fp_of(point_b()))->second, hex_decode(point_b()));

  // Removing an absent key or using an unknown tag does nothing, and reading an unknown tag gives
  // an empty result. Putting an unknown tag, in contrast, throws.
  t.remove("row.phone", {"absent"});
  t.remove("row.nope", {"x"});
  EXPECT_FALSE(t.get("row.nope", {"x"}).has_value());
}

TEST(Table, NamedQueriesReturnRowsInTableOrder) {
  Table t;
  // s2 goes in before s1 so that table order and key order differ. The expected lists below name
  // s2 first, which a result sorted by key would not give.
  t.put_row(server("s2", "g1", "a.example", "tomb", "2025-01-01T00:00:00Z"));
  t.put_row(server("s1", "g1", "a.example"));
  t.put_row(server("s3", "g2", "b.example"));
  t.put_row(Row::make("row.member", {"g1", H, "user"}));
  t.put_row(Row::make("row.member", {"g2", H, "admin"}));
  t.put_row(Row::make("row.member", {"g1", std::string(64, 'b'), "super_admin"}));
  t.put_row(Row::make("row.device", {std::string(64, 'd'), "p256", H}));
  t.put_row(Row::make("row.trust", {"s1", H, H, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}));
  t.put_row(Row::make("row.trust", {"s10", H, H, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}));

  EXPECT_THAT(tags_of(t.servers_with_hostname("a.example")), ElementsAre("row.server:s2", "row.server:s1"));
  EXPECT_THAT(tags_of(t.tomb_servers_with_hostname("a.example")), ElementsAre("row.server:s2"));
  // Two servers carry this hostname, one tomb and one live. The live lookup must skip the tomb
  // even though it comes first.
  EXPECT_EQ(t.live_server_with_hostname("a.example")->key().front(), "s1");
  EXPECT_FALSE(t.live_server_with_hostname("c.example").has_value());
  EXPECT_THAT(tags_of(t.live_servers_in_group("g1")), ElementsAre("row.server:s1"));
  EXPECT_EQ(t.members_in_group("g1").size(), 2u);
  EXPECT_EQ(t.members_in_group("g1")[0].get("role"), "user");
  EXPECT_EQ(t.devices_owned_by(H).size(), 1u);
  // A key prefix matches whole fields only: s1 does not take in s10.
  EXPECT_EQ(t.with_key_prefix("row.trust", {"s1"}).size(), 1u);
  EXPECT_EQ(t.all("row.trust").size(), 2u);
}

// Uses a plain scan over iter_rows as the reference, so an index that loses a row, keeps an old
// one or returns another order gives a mismatch.
TEST(Table, IndexedQueriesAgreeWithAFullScanAcrossSnapshotAndOverlay) {
  Table t;
  for (int i = 0; i < 120; ++i) {  // enough to fold into a snapshot
    const std::string id = std::to_string(i);
    // Server i goes to group i % 4 and host i % 7, and is a tomb when i is divisible by 3. Server
    // s1 therefore starts live in g1 under h1.example.
    t.put_row(server("s" + id, "g" + std::to_string(i % 4), "h" + std::to_string(i % 7) + ".example",
                     i % 3 ? "live" : "tomb", i % 3 ? "" : "2025-01-01T00:00:00Z"));
    // The key combines i % 4 and i % 3, so the 120 puts give 12 distinct members and the later
    // ones replace rows that already exist.
    t.put_row(Row::make("row.member", {"g" + std::to_string(i % 4), std::string(64, "abc"[i % 3]), "user"}));
  }
  // Taken before the changes, so the loop below tests the queries once without and once with these
  // extra changes.
  Table before = t.copy();
  // Changes that stay in the overlay: a moved server, a removed one, a new one.
  t.put_row(server("s1", "g3", "h6.example"));
  t.remove("row.server", {"s2"});
  t.put_row(server("s-new", "g0", "h0.example"));
  t.remove("row.member", {"g1", std::string(64, 'a')});
  for (const Table* table : {&before, &t}) {
    const std::vector<Row> rows = table->iter_rows();
    // The predicate picks rows out of a full scan, keeping table order. First and last key fields
    // are both written out, because a member is identified by group and subject, and the group
    // alone would merge different members.
    const auto filtered = [&](auto pred) {
      std::vector<std::string> out;
      for (const Row& r : rows) {
        if (pred(r)) out.push_back(r.tag() + ":" + r.key().front() + ":" + r.key().back());
      }
      return out;
    };
    const auto keys = [](const std::vector<Row>& found) {
      std::vector<std::string> out;
      for (const Row& r : found) out.push_back(r.tag() + ":" + r.key().front() + ":" + r.key().back());
      return out;
    };
    for (int h = 0; h < 7; ++h) {
      const std::string host = "h" + std::to_string(h) + ".example";
      EXPECT_EQ(keys(table->servers_with_hostname(host)),
                filtered([&](const Row& r) { return r.tag() == "row.server" && r.get("hostname") == host; }));
      EXPECT_EQ(keys(table->tomb_servers_with_hostname(host)), filtered([&](const Row& r) {
                  return r.tag() == "row.server" && r.get("hostname") == host && r.get("state") == "tomb";
                }));
    }
    for (int g = 0; g < 4; ++g) {
      const std::string group = "g" + std::to_string(g);
      EXPECT_EQ(keys(table->live_servers_in_group(group)), filtered([&](const Row& r) {
                  return r.tag() == "row.server" && r.get("group_id") == group && r.get("state") == "live";
                }));
    }
    const std::string subject(64, 'a');
    // The subject is the second key field of a member row, so this query cannot be answered by a
    // key prefix.
    EXPECT_EQ(keys(table->memberships(subject)), filtered([&](const Row& r) {
                return r.tag() == "row.member" && r.get("subject_fp") == subject;
              }));
  }
  // The move of s1 to g3 happened in the other table, so the earlier copy still has it in g1.
  EXPECT_EQ(before.server("s1")->get("group_id"), "g1");
}

}  // namespace
}  // namespace ca_service::chain
