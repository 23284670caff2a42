// Stored bytes altered behind the store's back, with the sqlite3 tool: the read that covers
// them refuses with its own message, and the file is left exactly as it was found.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/chain_pair.h"
#include "support/chain/store_files.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// One active store after genesis and six commands, closed; each test alters a copy.
class Tampering : public ::testing::Test {
 protected:
  // Runs once for the suite. The pair is a local, so it is destroyed when this function returns
  // and the files are closed before a test copies them.
  static void SetUpTestSuite() {
    pristine_ = std::make_unique<ca_service::testing::TempDir>();
    testing::ChainPair pair(pristine_->path());
    pair.genesis();
    testing::CommandSource source;
    // The head is read again on each pass because a command is built on the current head. Genesis
    // takes seq 1, so the six commands fill seq 2 to 7.
    for (int i = 0; i < 6; ++i) pair.commit(source.next(pair.active().head()));
  }
  static void TearDownTestSuite() { pristine_.reset(); }

  // A fresh copy of the pristine store, altered by `sql`.
  std::filesystem::path tampered(const std::string& sql) {
    // The path is the same on each call within a test, so a later call replaces the earlier copy.
    // A store opened on that copy has to be closed first, which is why the callers keep each store
    // in its own block.
    const auto db = dir_ / "active.db";
    testing::copy_store(pristine_->path() / "active.db", db);
    testing::run_sql(db, sql);
    return db;
  }

  // Shared by the whole suite, so a test must not write to it. A change here would leak into the
  // tests that run later.
  static std::unique_ptr<ca_service::testing::TempDir> pristine_;
  // Belongs to one test, since googletest builds a new fixture object for each.
  ca_service::testing::TempDir dir_;
};

std::unique_ptr<ca_service::testing::TempDir> Tampering::pristine_;

// One alteration and the read that must notice it. The message is compared as a whole, not as a
// substring.
struct Case {
  std::string label;
  std::string sql;
  std::function<void(PermStore&)> read;
  std::string message;
};

TEST_F(Tampering, EachAlteredPieceIsFoundByTheReadThatCoversItAndNotRepaired) {
  const auto table = [](PermStore& s) { s.table(); };
  const auto profile_history = [](PermStore& s) { s.profile_for("1", "1"); };
  // The replacements keep the text length, as 'live' to 'tomb' is four characters both ways, so
  // the length prefix still fits and only a hash comparison can notice. The moved record carries
  // its own matching hash, so it passes the byte check and fails on seq; row 2 first gives up that
  // hash so that two rows never hold it at once.
  const Case cases[] = {
      {"row text that still decodes",
       "UPDATE perm_row SET canonical = replace(canonical, '|4:live', '|4:tomb') "
       "WHERE tag = 'row.group'",
       table, "stored table does not match the stored state_hash"},
      {"row deleted", "DELETE FROM perm_row WHERE tag = 'row.phone'", table,
       "stored table does not match the stored state_hash"},
      {"row filed under another key", "UPDATE perm_row SET row_key = 'zz' WHERE tag = 'row.group'",
       table, "stored table row is invalid: row 'row.group' is filed under another key"},
      {"state hash", "UPDATE perm_state SET state_hash = '" + std::string(64, 'a') + "'", table,
       "stored table does not match the stored state_hash"},
      {"record text",
       "UPDATE perm_record SET canonical = replace(canonical, '2025-01-02T00:00:00Z', "
       "'2025-01-02T00:00:01Z') WHERE seq = 3",
       [](PermStore& s) { s.record(3); }, "stored record hash does not match its bytes"},
      {"record text, read through its command",
       "UPDATE perm_record SET canonical = replace(canonical, '2025-01-02T00:00:00Z', "
       "'2025-01-02T00:00:01Z') WHERE seq = 3",
       [](PermStore& s) { s.command(3); }, "stored record hash does not match its bytes"},
      {"record moved to another seq",
       "CREATE TEMP TABLE r AS SELECT canonical, hash FROM perm_record WHERE seq = 2; "
       "UPDATE perm_record SET hash = 'moved' WHERE seq = 2; "
       "UPDATE perm_record SET canonical = (SELECT canonical FROM r), hash = (SELECT hash FROM r) "
       "WHERE seq = 3",
       [](PermStore& s) { s.record(3); }, "stored record seq does not match its key"},
      {"command text",
       "UPDATE perm_command SET canonical = replace(canonical, '2025-01-01T00:00:00Z', "
       "'2025-01-01T00:00:01Z') WHERE seq = 3",
       [](PermStore& s) { s.command(3); }, "stored command hash does not match its record"},
      {"profile text",
       "UPDATE perm_profile SET canonical = replace(canonical, 'ca-active', 'ca-activf')",
       [](PermStore& s) { s.profile(); }, "stored profile hash does not match its bytes"},
      {"profile history text",
       "UPDATE perm_profile_history SET canonical = replace(canonical, 'ca-active', 'ca-activf')",
       profile_history, "stored profile history hash does not match its bytes"},
      {"profile history entry of another kind",
       "UPDATE perm_profile_history SET "
       "canonical = (SELECT canonical FROM perm_control_object WHERE kind = 'ctl1'), "
       "hash = (SELECT hash FROM perm_control_object WHERE kind = 'ctl1')",
       profile_history, "stored profile history entry is not pairprof1"},
      {"profile history ctl1_hash", "UPDATE perm_profile_history SET ctl1_hash = upper(ctl1_hash)",
       profile_history, "profile history ctl1_hash must be 64 lowercase hex characters"},
      {"control log hash", "UPDATE perm_control_log SET hash = upper(hash) WHERE id = 2",
       [](PermStore& s) { s.control_log_hash(); },
       "control log hash must be 64 lowercase hex characters"},
  };
  for (const Case& c : cases) {
    // Changes nothing; it only puts back an unaltered copy, so one case's damage is not carried
    // into the next.
    const auto db = tampered("SELECT 1");
    std::string found;
    {
      // The store has read everything once (and holds the table in memory) before the file is
      // altered by another process.
      PermStore store(db);
      // Without this call the case would cover only a first read, not a later read by a store that
      // has already loaded its data.
      EXPECT_NO_THROW(store.table());
      testing::run_sql(db, c.sql);
      // Taken after the alteration and before the read, so a repair made by the read would show up
      // as a difference.
      found = testing::dump(db);
      EXPECT_THAT([&] { c.read(store); }, ThrowsMessage<StoreCorrupt>(c.message)) << c.label;
    }
    // Compared once the store is closed, so a write made on closing would be caught too.
    EXPECT_EQ(testing::dump(db), found) << c.label;
  }
}

TEST_F(Tampering, TextThatNoLongerDecodesIsAFormatErrorAndABadSignatureAValueError) {
  {
    // Only the row at seq 2 is cut short, so the ack at seq 3 must still read.
    PermStore store(tampered("UPDATE perm_ack SET canonical = 'permack1|3:abc' WHERE seq = 2"));
    EXPECT_THROW(store.ack(2), chain::FormatError);
    EXPECT_NO_THROW(store.ack(3));
  }
  {
    // Adds one extra field to the stored receipts. The command rows are untouched, so the cmd_id
    // needed for the lookup can still be read from command 2.
    PermStore store(tampered("UPDATE perm_receipt SET canonical = canonical || '|1:x'"));
    const std::string cmd_id = store.command(2).get("cmd_id");
    EXPECT_THROW(store.receipt(cmd_id), chain::FormatError);
  }
  {
    PermStore store(tampered("UPDATE perm_record SET sig = sig || ' ' WHERE seq = 2"));
    EXPECT_THAT([&] { store.record(2); },
                ThrowsMessage<ValueError>(HasSubstr("base64 must not contain whitespace")));
  }
  {
    // Valid JSON but an array holding a number, so the refusal comes from the shape of the
    // signatures and not from the JSON parser.
    PermStore store(tampered("UPDATE perm_command SET sigs_json = '[1]' WHERE seq = 2"));
    EXPECT_THROW(store.command(2), ValueError);
  }
}

// The counterpart of the tests above: it shows that their refusals come from the alteration and
// not from copying the file.
TEST_F(Tampering, AnUntouchedCopyPassesEveryRead) {
  PermStore store(tampered("SELECT 1"));
  const StoreState state = *store.state();
  // One genesis plus six commands.
  EXPECT_EQ(state.head_seq, 7);
  for (std::int64_t seq = 1; seq <= state.head_seq; ++seq) EXPECT_NO_THROW(store.command(seq));
  EXPECT_EQ(store.table().state_hash(), state.state_hash);
  EXPECT_NO_THROW(store.profile());
  EXPECT_NO_THROW(store.profile_for("1", "1"));
  EXPECT_NO_THROW(store.control_log_hash());
}

}  // namespace
}  // namespace ca_service::chain
