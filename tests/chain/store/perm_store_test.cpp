/*
 * Runs PermStore against real SQLite files in temporary directories and checks what it creates,
 * refuses, returns and leaves on disk. Tests that need a chain start from a ChainPair with a
 * genesis and take prepared commits from next_commit; the control log, nonce, reply and profile
 * history tests work on a store with no genesis. The write-ahead tests follow one command from
 * begin_inflight, which puts the store in PENDING, to commit_command, which moves the head,
 * returns to READY and clears the inflight copy and the pending marker. Where the store's own
 * answer is not enough, a second connection, the sqlite3 tool or a dump looks at the file
 * directly.
 */
#include "ca_service/chain/store/perm_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/core/sqlite.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/chain_pair.h"
#include "support/chain/next_commit.h"
#include "support/chain/samples.h"
#include "support/chain/store_files.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::ElementsAreArray;
using ::testing::ThrowsMessage;
using chain::DecodedObject;
using chain::Row;
using chain::Table;

const char* const NO_GENESIS = "the permission chain has no genesis";

// Encodes the sample values and decodes them again, so a test gets a DecodedObject with canonical
// bytes and a hash, like one read from a store. The kind selects the sample values for a tag such
// as ctl1.
DecodedObject sample(std::string_view tag, std::optional<std::string_view> kind = std::nullopt) {
  return chain::decode(chain::encode(tag, chain::testing::sample_values(tag, kind)));
}

// Reads the schema over its own connection. Ordering by rowid gives the order of creation, and
// names starting with sqlite_ are left out because SQLite makes those itself.
std::vector<std::string> schema_objects(const std::filesystem::path& db) {
  core::Connection conn(db.string());
  auto stmt = conn.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// active.db and standby.db in `dir` after a genesis and one command, closed.
void pair_with_one_command(const std::filesystem::path& dir) {
  // Destroyed on return, which closes both stores. The head is then at seq 2: genesis at 1 and the
  // command at 2.
  testing::ChainPair pair(dir);
  pair.genesis();
  testing::CommandSource source;
  pair.commit(source.next(pair.active().head()));
}

TEST(PermStoreOpen, CreatesEveryTableAndIndexInOrderAndAnEmptyStoreRefusesChainReads) {
  ca_service::testing::TempDir dir;
  const auto path = dir / "perm_chain.db";
  PermStore store(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The comparison is ordered, so a new table or index has to be added to this list at the place
  // where the store creates it.
  EXPECT_THAT(schema_objects(path),
              ElementsAreArray({"table perm_state", "table perm_profile",
                                "table perm_profile_history", "table perm_control_log",
                                "table perm_control_reply",
                                "index perm_control_log_nonce_unique",
                                "index perm_control_log_ctl1_unique", "table perm_replacement",
                                "table perm_ctlready", "table perm_waiting_pending",
                                "table perm_manifest", "table perm_control_object",
                                "table perm_record", "table perm_command", "table perm_ack",
                                "table perm_receipt", "table perm_row", "table perm_pending",
                                "table perm_inflight", "table perm_answered_nonce"}));
  // Asked from another process because WAL mode is recorded in the database file, so a new
  // connection sees it without setting it.
  EXPECT_EQ(ca_service::testing::run_command({"sqlite3", path.string(), "PRAGMA journal_mode"})
                .output,
            "wal\n");

  // state() answers an empty store with no value, while the reads and setters below throw, so a
  // caller can test for genesis without catching an exception.
  EXPECT_FALSE(store.state().has_value());
  EXPECT_THAT([&] { store.head(); }, ThrowsMessage<StoreNotInitialized>(NO_GENESIS));
  EXPECT_THAT([&] { store.state_hash(); }, ThrowsMessage<StoreNotInitialized>(NO_GENESIS));
  EXPECT_THAT([&] { store.table(); }, ThrowsMessage<StoreNotInitialized>(NO_GENESIS));
  EXPECT_THAT([&] { store.set_ca_state("READY"); }, ThrowsMessage<StoreNotInitialized>(NO_GENESIS));
  EXPECT_THAT([&] { store.set_restart_lock(true); }, ThrowsMessage<StoreNotInitialized>(NO_GENESIS));
  EXPECT_THAT([&] { store.profile(); },
              ThrowsMessage<StoreNotInitialized>("the permission chain has no profile"));
  // Having nothing in flight or pending is a normal answer, even before genesis, and not an error.
  EXPECT_FALSE(store.inflight().has_value());
  EXPECT_FALSE(store.pending().has_value());
}

TEST(PermStoreOpen, ReopeningAStoreChangesNothingInIt) {
  ca_service::testing::TempDir dir;
  pair_with_one_command(dir.path());
  const std::string before = testing::dump(dir / "active.db");
  { PermStore again(dir / "active.db"); }
  // The block above has already closed the store, so this covers both opening and closing. Setting
  // up the schema on an existing file must not add, drop or rewrite anything.
  EXPECT_EQ(testing::dump(dir / "active.db"), before);
}

TEST(PermStoreState, SettersCheckTheirValueAndWriteOnlyTheirColumn) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair(dir.path());
  pair.genesis();
  PermStore& store = pair.active();
  // Copied by value, so the setters below cannot change it and it can serve as the reference at
  // the end.
  const StoreState before = *store.state();
  EXPECT_EQ(before.ca_state, "READY");
  EXPECT_FALSE(before.restart_lock);
  EXPECT_TRUE(before.genesis_done);

  // State names are case sensitive: 'ready' is refused although 'READY' is valid.
  EXPECT_THAT([&] { store.set_ca_state("ready"); },
              ThrowsMessage<ValueError>("unknown CA state 'ready'"));
  store.set_ca_state("DEGRADED");
  store.set_restart_lock(true);
  StoreState after = *store.state();
  EXPECT_EQ(after.ca_state, "DEGRADED");
  EXPECT_TRUE(after.restart_lock);
  store.set_restart_lock(false);
  after = *store.state();
  EXPECT_FALSE(after.restart_lock);
  // The head, profile and state hashes must come through the three setter calls unchanged, since a
  // setter that rewrote the whole row could damage the chain position.
  EXPECT_EQ(after.head_hash, before.head_hash);
  EXPECT_EQ(after.profile_hash, before.profile_hash);
  EXPECT_EQ(store.head().seq, 1u);
  EXPECT_EQ(store.state_hash(), before.state_hash);
}

TEST(PermStoreChain, LookupsPastTheHeadAreNotFoundOrAbsent) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair(dir.path());
  pair.genesis();
  PermStore& store = pair.active();
  // record and command throw for a missing seq, while ack and receipt return no value. Callers
  // have to handle the two styles differently.
  EXPECT_THAT([&] { store.record(2); }, ThrowsMessage<NotFoundError>("no chain record at seq 2"));
  EXPECT_THAT([&] { store.command(2); }, ThrowsMessage<NotFoundError>("no command at seq 2"));
  EXPECT_FALSE(store.ack(2).has_value());
  EXPECT_FALSE(store.receipt("nope").has_value());
  // Genesis carries no receipt; its command is the ctl1 with the root signature under "sig".
  const StoredCommand genesis = store.command(1);
  EXPECT_EQ(genesis.object.tag(), "ctl1");
  EXPECT_EQ(genesis.signatures.count("sig"), 1u);
  // Uses the genesis control_id as the lookup key, the nearest thing genesis has to a cmd_id, and
  // still finds nothing.
  EXPECT_FALSE(store.receipt(genesis.get("control_id")).has_value());
}

TEST(RowKey, JoinsTheKeyFieldsWithTheUnitSeparator) {
  const std::string fp(64, 'a');
  // Only the first two fields form the key, so the same member with another last field would be
  // filed under the same key. The literal ends right after \x1f because a hex escape takes in any
  // hex digits that follow, and fp starts with 'a'.
  EXPECT_EQ(row_key(Row::make("row.member", {"g1", fp, "user"})), "g1\x1f" + fp);
  EXPECT_EQ(row_key(Row::make("row.group", {"g1", "live"})), "g1");
  // A transition row has no key fields, so its key is empty whatever it holds.
  EXPECT_EQ(row_key(Row::make("row.transition", {"2025-01-01T00:00:00Z", fp})), "");
}

// ---- control log ----

TEST(ControlLog, NoncesAreLowercaseHexAndEnterTheLogOnce) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  const std::string nonce(64, 'a');
  // In turn: right length but upper case, one character short, one too long, a letter outside hex,
  // and empty.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(64, 'g'), std::string()}) {
    EXPECT_THAT([&] { store.append_nonce(bad); },
                ThrowsMessage<ValueError>("control nonce must be 32 bytes lowercase hex"))
        << bad;
  }
  store.append_nonce(nonce);
  // The text is well formed, so the refusal comes from the unique index in the database and
  // appears as SqliteError, not ValueError.
  EXPECT_THROW(store.append_nonce(nonce), core::SqliteError);
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].kind, "nonce");
  EXPECT_EQ(store.entries()[0].object_id, nonce);
  // The entry hash covers the 32 decoded bytes of the nonce, not its 64 characters of text.
  EXPECT_EQ(store.entries()[0].hash, chain::fingerprint_raw(hex_decode(nonce)));
}

TEST(ControlLog, EntriesAreCheckedAndOnlyNoncesAndCtl1IdsAreUnique) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  struct Case {
    std::string kind, object_id, hash, message;
  };
  // Each entry has a single fault, so the message shows which check refused it.
  const Case refused[] = {
      {"ctl2", "c1", h1, "unknown control log kind 'ctl2'"},
      {"ctl1", "c1", std::string(64, 'F'), "control log hash must be 64 lowercase hex characters"},
      {"ctl1", "c1", "abc", "control log hash must be 64 lowercase hex characters"},
      {"ctl1", "", h1, "control log entry needs an object_id"},
  };
  for (const Case& c : refused) {
    EXPECT_THAT([&] { store.append_control_log(c.kind, c.object_id, c.hash); },
                ThrowsMessage<ValueError>(c.message))
        << c.kind << " " << c.object_id << " " << c.hash;
  }
  store.append_control_log("ctl1", "c1", h1);
  // The hash differs, but uniqueness goes by object_id within the ctl1 kind, so a second c1 is
  // refused.
  EXPECT_THROW(store.append_control_log("ctl1", "c1", h2), core::SqliteError);
  // Replies are outside that rule: c1 may appear again under another kind, and more than once.
  store.append_control_log("reply", "c1", h1);
  store.append_control_log("reply", "c1", h2);
  store.append_control_log("ctl1", "c2", h2);
  std::vector<std::string> kinds;
  for (const auto& e : store.entries()) kinds.push_back(e.kind + ":" + e.object_id);
  // Four entries in the order they were appended; the refused ones left no row behind.
  EXPECT_THAT(kinds, ElementsAreArray({"ctl1:c1", "reply:c1", "reply:c1", "ctl1:c2"}));
}

TEST(ControlLog, HashFeedsEveryEntryHashInOrder) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  // An empty log still has a hash, so a caller needs no special case before the first entry.
  EXPECT_EQ(store.control_log_hash(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string nonce(64, 'b');
  const std::string h(64, 'c');
  store.append_nonce(nonce);
  store.append_control_log("ctl1", "c1", h);
  // Builds the expected input by hand: the 32 bytes of the nonce entry's hash, then the 32 bytes
  // of h, 64 in total, hashed once. The nonce itself is not fed in, and swapping the two parts
  // would give another result.
  Bytes fed = hex_decode(chain::fingerprint_raw(hex_decode(nonce)));
  const Bytes second = hex_decode(h);
  fed.insert(fed.end(), second.begin(), second.end());
  EXPECT_EQ(store.control_log_hash(), chain::fingerprint_raw(fed));
}

TEST(ControlLog, WritersJoinTheCallersTransaction) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  PermStore other(dir / "other.db");
  {
    // Passing the transaction makes the writers part of it, so their rows last only if the caller
    // commits.
    StoreTransaction tx = store.transaction();
    store.append_nonce(std::string(64, '1'), &tx);
    store.append_control_log("ctl1", "c1", std::string(64, '2'), &tx);
    // The transaction was opened on another store, so it is refused; otherwise a caller could
    // believe that one commit covered both files.
    EXPECT_THROW(other.append_nonce(std::string(64, '3'), &tx), ValueError);
  }  // not committed: rolled back
  EXPECT_TRUE(store.entries().empty());
  {
    StoreTransaction tx = store.transaction();
    // The same nonce as in the block above. It is accepted only because the rollback removed the
    // first one from the unique index.
    store.append_nonce(std::string(64, '1'), &tx);
    store.store_control_reply("c1", to_bytes("reply"), to_bytes("sig"), &tx);
    tx.commit();
  }
  // The reply goes to its own table, so the log holds just the nonce.
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_TRUE(other.entries().empty());
}

// Counts over a separate connection, so it sees committed rows only. Call it after the store's
// transaction has ended.
std::int64_t answered_nonce_rows(const std::filesystem::path& db) {
  core::Connection conn(db.string());
  auto stmt = conn.prepare("SELECT COUNT(*) FROM perm_answered_nonce");
  stmt.step();
  return stmt.column_int64(0);
}

TEST(AnsweredNonces, EachIsNewOnceAndTheLatestStayWithinTheCap) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  // Turns a counter into a distinct nonce of the required form, 64 lowercase hex characters, so a
  // test can name the i-th nonce again later.
  const auto nonce = [](std::size_t i) { return chain::fingerprint_raw(as_bytes(std::to_string(i))); };
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
    EXPECT_THAT([&] { store.record_answered_nonce("activate_floor", bad); },
                ThrowsMessage<ValueError>("query nonce must be 32 bytes lowercase hex"))
        << bad;
  }
  {
    // A true result inside a transaction is only provisional: after the rollback the same nonce
    // counts as new again.
    StoreTransaction tx = store.transaction();
    EXPECT_TRUE(store.record_answered_nonce("activate_floor", nonce(0), &tx));
  }  // rolled back: not recorded
  EXPECT_TRUE(store.record_answered_nonce("activate_floor", nonce(0)));
  EXPECT_FALSE(store.record_answered_nonce("activate_floor", nonce(0)));
  // The nonce alone decides, not the query it came with, so an answer given for one query also
  // uses the nonce up for another.
  EXPECT_FALSE(store.record_answered_nonce("begin_check", nonce(0)));

  {
    StoreTransaction tx = store.transaction();
    // With nonce 0 already stored this makes ANSWERED_NONCE_CAP + 11 records, so the 11 oldest, 0
    // to 10, have to go.
    for (std::size_t i = 1; i <= ANSWERED_NONCE_CAP + 10; ++i) {
      EXPECT_TRUE(store.record_answered_nonce("prepare_floor", nonce(i), &tx));
    }
    tx.commit();
  }
  EXPECT_EQ(answered_nonce_rows(dir / "s.db"), static_cast<std::int64_t>(ANSWERED_NONCE_CAP));
  // Nonce 11 is the oldest one still kept and must be recognised as used; a trim that took one row
  // too many would return true here.
  EXPECT_FALSE(store.record_answered_nonce("prepare_floor", nonce(11)));
  EXPECT_FALSE(store.record_answered_nonce("prepare_floor", nonce(ANSWERED_NONCE_CAP + 10)));
}

TEST(AnsweredNonces, AStoreWrittenBeforeTheTableExistedGainsItAndKeepsEveryRow) {
  ca_service::testing::TempDir dir;
  pair_with_one_command(dir.path());
  // Puts the file in the form it had without this table. The dump that follows is taken before
  // reopening, so it describes the old content.
  testing::run_sql(dir / "active.db", "DROP TABLE perm_answered_nonce");
  const std::string before = testing::dump(dir / "active.db");
  PermStore store(dir / "active.db");
  // Genesis and one command are still there, so the chain is readable after the table is added.
  EXPECT_EQ(store.head().seq, 2u);
  store.table();
  EXPECT_TRUE(store.record_answered_nonce("begin_check", std::string(64, 'a')));
  EXPECT_EQ(answered_nonce_rows(dir / "active.db"), 1);
  // Every statement of the old file is still in it; only the new table was added.
  const std::string after = testing::dump(dir / "active.db");
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) {
    // Looks for each old line anywhere in the new dump, so added lines and a changed order are
    // allowed but a lost or altered line is not.
    EXPECT_NE(after.find(line), std::string::npos) << line;
  }
}

TEST(ControlObjects, AreFiledByTagUnderTheirControlOrReplacementId) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  const DecodedObject ctl1 = sample("ctl1", "replace.begin");
  const DecodedObject ready = sample("ctlready1");
  const DecodedObject cack = sample("ctlcack1");
  // The lookup by replacement_id below expects both objects, which works only if the two samples
  // share that id.
  ASSERT_EQ(ready.get("replacement_id"), cack.get("replacement_id"));
  store.store_control_object(ctl1, to_bytes("s1"));
  store.store_control_object(ready, to_bytes("s2"));
  store.store_control_object(cack, to_bytes("s3"));
  EXPECT_THAT([&] { store.store_control_object(sample("permack1"), to_bytes("s")); },
              ThrowsMessage<ValueError>("control object must be ctl1 or ctlr1"));
  // The same object cannot be filed twice, even with a different signature, so the first signature
  // stays.
  EXPECT_THROW(store.store_control_object(ctl1, to_bytes("again")), core::SqliteError);

  const auto found = store.control_object(ctl1.hash());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->object.canonical(), ctl1.canonical());
  EXPECT_EQ(found->sig, to_bytes("s1"));
  EXPECT_FALSE(store.control_object(std::string(64, '0')).has_value());
  // Lookup by id can return several objects, in the order they were stored; lookup by hash returns
  // at most one.
  const auto replies = store.control_objects(ready.get("replacement_id"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].object.tag(), "ctlready1");
  EXPECT_EQ(replies[1].object.tag(), "ctlcack1");
  EXPECT_EQ(store.control_objects(ctl1.get("control_id")).size(), 1u);
}

TEST(ControlReplies, NeedAnIdAndAreKeptOncePerId) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  const DecodedObject reply = sample("ctlr1");
  EXPECT_THAT([&] { store.store_control_reply("", reply.canonical(), to_bytes("s")); },
              ThrowsMessage<ValueError>("control reply needs a control_id"));
  store.store_control_reply("c1", reply.canonical(), to_bytes("s"));
  // A second reply for the same id is refused and does not replace the first: the signature read
  // back below is still "s", not "t".
  EXPECT_THROW(store.store_control_reply("c1", reply.canonical(), to_bytes("t")), core::SqliteError);
  const auto kept = store.control_reply("c1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->object.canonical(), reply.canonical());
  EXPECT_EQ(kept->sig, to_bytes("s"));
  EXPECT_FALSE(store.control_reply("c2").has_value());
}

// ---- profile history ----

TEST(ProfileHistory, RefusesBadEntriesAndKeepsOneProfilePerGenerationAndEpoch) {
  ca_service::testing::TempDir dir;
  PermStore store(dir / "s.db");
  const DecodedObject profile = sample("pairprof1");
  const std::string ctl1_hash(64, 'd');
  EXPECT_THAT([&] { store.append_profile_history(sample("permack1"), ctl1_hash); },
              ThrowsMessage<ValueError>("profile history entry must be pairprof1"));
  EXPECT_THAT([&] { store.append_profile_history(profile, "D"); },
              ThrowsMessage<ValueError>("ctl1_hash must be 64 lowercase hex characters"));
  // An entry is found by these two fields of the profile itself, so the caller passes no separate
  // key when appending.
  const std::string g = profile.get("pair_generation");
  const std::string e = profile.get("epoch");
  // Asked before anything is appended: a missing profile throws, and the message names the
  // generation and epoch that were sought.
  EXPECT_THAT([&] { store.profile_for(g, e); },
              ThrowsMessage<StoreNotInitialized>("profile (" + g + ", " + e + ") is not in the history"));
  store.append_profile_history(profile, ctl1_hash);
  EXPECT_EQ(store.profile_for(g, e).canonical(), profile.canonical());
  // The generation and epoch pair is unique, so even an identical entry is refused by the
  // database.
  EXPECT_THROW(store.append_profile_history(profile, ctl1_hash), core::SqliteError);
}

// ---- write-ahead ----

void write_ahead(PermStore& store, const testing::NextCommit& p,
                 std::optional<std::string> pre_hash = {}) {
  // The predecessor is taken from the stored head, as begin_inflight requires. Giving pre_hash
  // replaces only the hash, which lets a test present a wrong predecessor.
  const chain::Head head = store.head();
  store.begin_inflight(p.command.cmd_id(), p.command.hash(), static_cast<std::int64_t>(head.seq),
                       pre_hash.value_or(head.hash), p.record.canonical(), p.record_sig,
                       p.command.canonical(), p.command.signatures(), p.table, testing::RECEIVED);
}

TEST(WriteAhead, KeepsTheExactBytesAndTableAndEntersPending) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair(dir.path());
  pair.genesis();
  testing::CommandSource source;
  PermStore& store = pair.active();
  // Both commits are prepared on the genesis head, and a write-ahead does not move the head, so
  // either one is still acceptable after the other.
  const testing::NextCommit first = testing::next_commit(pair, source);
  testing::CommandSource other_source;  // another command on the same head
  const testing::NextCommit second = testing::next_commit(pair, other_source);

  const std::string before = testing::dump(dir / "active.db");
  // The predecessor check has to come before any write: the dump below shows that neither the
  // inflight row nor the state changed.
  EXPECT_THAT([&] { write_ahead(store, first, std::string(64, 'f')); },
              ThrowsMessage<ValueError>("inflight predecessor does not match the stored head"));
  EXPECT_EQ(testing::dump(dir / "active.db"), before);

  write_ahead(store, first);
  write_ahead(store, second);  // overwrites the first copy
  // Entering PENDING is part of the write-ahead itself; the test sets no state.
  EXPECT_EQ(store.state()->ca_state, "PENDING");
  const auto inflight = store.inflight();
  ASSERT_TRUE(inflight.has_value());
  EXPECT_EQ(inflight->cmd_id, second.command.cmd_id());
  EXPECT_EQ(inflight->cmd_hash, second.command.hash());
  EXPECT_EQ(inflight->pre_seq, 1);
  // The head is still genesis, because a write-ahead stores the commit without applying it.
  EXPECT_EQ(inflight->pre_hash, store.head().hash);
  EXPECT_EQ(inflight->record_canonical, second.record.canonical());
  EXPECT_EQ(inflight->record_sig, second.record_sig);
  EXPECT_EQ(inflight->command_canonical, second.command.canonical());
  EXPECT_EQ(inflight->command_signatures, second.command.signatures());
  EXPECT_EQ(inflight->table.state_hash(), second.table.state_hash());
  EXPECT_EQ(inflight->received_at, testing::RECEIVED);

  // The row holds what the command changes, not the table; a row of the older form (the whole
  // table as an array of row texts) reads back to the same table.
  std::string stored;
  {
    // Reads the raw column over a second connection, since inflight() returns the rebuilt table
    // and hides the stored form.
    core::Connection conn((dir / "active.db").string());
    auto stmt = conn.prepare("SELECT table_rows_json FROM perm_inflight");
    ASSERT_TRUE(stmt.step());
    stored = stmt.column_text(0);
  }
  const Json changes = parse_json(stored);
  ASSERT_TRUE(changes.is_object()) << stored;
  // The difference is taken against the committed table, which is still the one from genesis.
  // Rebuilding the inflight table therefore depends on that table staying as it was.
  EXPECT_EQ(changes["put"].size(), second.table.changes_from(store.table()).put.size());
  EXPECT_LT(changes["put"].size(), second.table.size());
  // Builds the older form by hand: an array with the canonical text of each row.
  Json whole = Json::array();
  for (const Row& row : second.table.iter_rows()) {
    whole.push_back(std::string(row.canonical().begin(), row.canonical().end()));
  }
  {
    core::Connection conn((dir / "active.db").string());
    // Needs no WHERE, as the table holds one row: the second write-ahead replaced the first.
    auto update = conn.prepare("UPDATE perm_inflight SET table_rows_json = ?");
    update.bind(1, dump_compact(whole)).run();
  }
  EXPECT_EQ(store.inflight()->table.state_hash(), second.table.state_hash());
}

TEST(WriteAhead, PendingPrefersTheInflightCopyAndTheClearingCallsRemoveWhatTheySay) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair(dir.path());
  pair.genesis();
  testing::CommandSource source;
  PermStore& store = pair.active();
  const testing::NextCommit p = testing::next_commit(pair, source);

  store.set_pending("marker", std::string(64, '9'), "2025-01-01T00:00:00Z");
  EXPECT_EQ(store.pending()->cmd_id, "marker");
  // There is a single marker, so a new one replaces the old.
  store.set_pending("marker2", std::string(64, '8'), "2025-01-01T00:00:01Z");
  EXPECT_EQ(store.pending()->cmd_id, "marker2");

  write_ahead(store, p);  // removes the marker
  // Set after the write-ahead, so a marker and an inflight copy now exist together, and pending()
  // has to choose between them.
  store.set_pending("marker3", std::string(64, '7'), "2025-01-01T00:00:02Z");
  EXPECT_EQ(store.pending()->cmd_id, p.command.cmd_id());
  EXPECT_EQ(store.pending()->received_at, testing::RECEIVED);
  // Removes the inflight copy alone; the marker hidden behind it becomes the answer again.
  store.clear_inflight();
  EXPECT_FALSE(store.inflight().has_value());
  EXPECT_EQ(store.pending()->cmd_id, "marker3");

  write_ahead(store, p);
  store.set_pending("marker4", std::string(64, '6'), "2025-01-01T00:00:03Z");
  // The wider of the two clearing calls: it removes the marker and the inflight copy together.
  store.clear_pending();
  EXPECT_FALSE(store.inflight().has_value());
  EXPECT_FALSE(store.pending().has_value());
}

TEST(WriteAhead, CommandCommitEndsInReadyFromEveryActiveStateAndClearsBoth) {
  // Each state gets a new directory and a new chain, because a commit moves the head and the
  // prepared commit fits only the genesis head.
  for (const char* from : {"PENDING", "DEGRADED", "READY"}) {
    ca_service::testing::TempDir dir;
    testing::ChainPair pair(dir.path());
    pair.genesis();
    testing::CommandSource source;
    PermStore& store = pair.active();
    const testing::NextCommit next = testing::next_commit(pair, source);
    // Only the PENDING round has an inflight copy, so the other two show that commit_command does
    // not need a write-ahead first.
    if (std::string_view(from) == "PENDING") write_ahead(store, next);
    // Has to come after write_ahead, which removes a marker. In the PENDING round the commit then
    // has both to clear.
    store.set_pending("marker", std::string(64, '9'), "2025-01-01T00:00:00Z");
    // Forces the starting state without the events that would normally lead to it.
    store.set_ca_state(from);
    const StoredReceipt receipt = store.commit_command(
        next.record, next.record_sig, next.command.obj(), next.command.signatures(),
        next.ack.object(), next.ack.sig(), next.receipt, next.receipt_sig, next.table);
    EXPECT_EQ(receipt.cmd_id, next.command.cmd_id());
    const StoreState state = *store.state();
    // The state, the head and the table hash all come from one commit call, so they have to agree
    // with the same prepared commit.
    EXPECT_EQ(state.ca_state, "READY") << from;
    EXPECT_EQ(state.head_seq, 2) << from;
    EXPECT_EQ(state.head_hash, next.record.hash()) << from;
    EXPECT_EQ(state.state_hash, next.table.state_hash()) << from;
    EXPECT_FALSE(store.inflight().has_value()) << from;
    EXPECT_FALSE(store.pending().has_value()) << from;
    // Reads the receipt back by cmd_id, so the check covers what was stored and not just what
    // commit_command returned.
    const auto stored = store.receipt(next.command.cmd_id());
    ASSERT_TRUE(stored.has_value()) << from;
    EXPECT_EQ(stored->canonical(), next.receipt.canonical());
    EXPECT_EQ(stored->sig, next.receipt_sig);
  }
}

}  // namespace
}  // namespace ca_service::chain
