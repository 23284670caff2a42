/*
 * Checks a hash-chained, append-only ledger stored in SQLite, from the bytes that go into one hash
 * up to recovery after a killed process. Tests built on the fixture open a Ledger on a file in a
 * scratch folder, write through it, and then judge the result by its own reads, by validate_chain,
 * or by a second raw connection to the same file. An entry's hash covers its predecessor's hash
 * and its time in whole seconds, so the order of appends and clock moves decides the expected
 * values. Later tests add threads, deferred completions and a forked child.
 */
#include "ca_service/core/ledger/ledger.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ledger_fixture.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using testing::ManualClock;
using testing::ScratchDir;

// The first entry has no predecessor, so its prev_hash is 32 zero bytes.
const Bytes ZERO_HASH(32, 0);

// compute_entry_hash returns a fixed array while entries hold Bytes; this conversion lets the two
// be compared.
Bytes hash_bytes(const std::array<std::uint8_t, 32>& hash) { return Bytes(hash.begin(), hash.end()); }

// Each preimage is written out by hand from the hash definition: sequence (u64 BE); action,
// resource type, resource id, payload, actor key id, each as u32 BE length + bytes; prev hash;
// Unix seconds (u64 BE). The digests were computed from these bytes with an independent SHA-256.
struct HashCase {
  const char* name;
  std::int64_t sequence;
  const char* action;
  const char* resource_type;
  const char* resource_id;
  // Absent and empty are separate inputs here, although both are expected to hash as the text
  // null.
  std::optional<std::string> payload;
  const char* actor;
  Bytes prev;
  std::int64_t seconds;
  // Hex text of the exact bytes to be hashed, kept apart from the fields above so that the
  // encoding itself is under test.
  std::string preimage;
  const char* digest;
};

TEST(EntryHash, MatchesHandBuiltKnownAnswers) {
  // In the first case "00000006435245415445" is the length 6 followed by the bytes of CREATE, and
  // the closing 67c2d016 is 1740820502 in hex. The third case uses a sequence above 32 bits, so a
  // truncated counter would change the digest, and a resource id that is one character but two
  // bytes, so its length field must be 2.
  const std::vector<HashCase> cases = {
      {"first entry, JSON payload", 1, "CREATE", "session", "req-1", std::string(R"({"a":1})"),
       "SHA256:test", ZERO_HASH, 1740820502,
       "0000000000000001" "00000006435245415445" "0000000773657373696f6e" "000000057265712d31"
       "000000077b2261223a317d" "0000000b5348413235363a74657374" +
           std::string(64, '0') + "0000000067c2d016",
       "4b72afcdeb16ace40590c35eb89f636545ed44e25d6e3308a0b8310c322220cf"},
      {"absent payload hashes as null", 2, "FAILED", "session", "req-2", std::nullopt,
       "SHA256:test", Bytes(32, 0x11), 1740820503,
       "0000000000000002" "000000064641494c4544" "0000000773657373696f6e" "000000057265712d32"
       "000000046e756c6c" "0000000b5348413235363a74657374" +
           std::string(64, '1') + "0000000067c2d017",
       "4f31e4ab763d5d6219400166d69ca495b26febe63775fe060f42e822f9771a48"},
      {"empty payload hashes as null, UTF-8 lengths in bytes, wide sequence", 0x100000001,
       "CHECKPOINT", "system", "\xc3\xa9", std::string(), "", Bytes(32, 0xab), 0,
       "0000000100000001" "0000000a434845434b504f494e54" "0000000673797374656d" "00000002c3a9"
       "000000046e756c6c" "00000000" +
           [] {
             // The byte 0xab has two different hex digits, so it cannot be spelled with a repeated
             // single character as the 0x00 and 0x11 hashes are.
             std::string s;
             for (int i = 0; i < 32; ++i) s += "ab";
             return s;
           }() +
           "0000000000000000",
       "feb4304d14db23881085905806d92fa6f811f50dc1c109f09357d4aa4ada404d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table against itself first. A mistyped preimage or digest stops the test here and
    // is not mistaken for an error in compute_entry_hash.
    ASSERT_EQ(ossl::sha256_hex(hex_decode(c.preimage)), c.digest);
    // This step turns an absent or empty payload into "null", which is why the second and third
    // preimages carry 000000046e756c6c: length 4, then those four letters.
    const std::string payload = entry_hash_payload(c.payload);
    const auto hash = compute_entry_hash(c.sequence, c.action, c.resource_type, c.resource_id,
                                         as_bytes(payload), c.actor, c.prev, c.seconds);
    EXPECT_EQ(hex_encode(hash_bytes(hash)), c.digest);
  }
  // A previous hash one byte short of 32 must be refused, not padded or hashed as it is.
  EXPECT_THROW(compute_entry_hash(1, "A", "B", "C", {}, "D", Bytes(31, 0), 0), ValueError);
}

class LedgerTest : public ::testing::Test {
 protected:
  // The "nested" folder does not exist yet, so opening the first Ledger has to create it. A raw
  // Connection to this path is therefore opened only after a Ledger has been.
  std::filesystem::path db_path() const { return dir_.path() / "nested" / "ca_ledger.db"; }
  // Each call builds a new Ledger on the same file, so a test can close one and reopen it to see
  // what was really stored. The ledger reads the fixture's clock through a pointer, and being
  // local to the test body it goes away before the clock does.
  std::unique_ptr<Ledger> open() { return std::make_unique<Ledger>(db_path(), clock_.fn()); }

  // Appends `n` CREATE entries with the clock stepping 1.25 s each time.
  void append_creates(Ledger& ledger, int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves before the append, so the first entry made from a fresh clock is stamped
      // 09:15:03.25 and not 09:15:02.
      clock_.advance(std::chrono::microseconds(1'250'000));
      // The id comes from the current count, so it matches the sequence the entry will get and
      // stays unique over repeated calls. The payload number starts at 0, so in a new ledger entry
      // 2 is req-2 with {"n":1}.
      ledger.append("CREATE", "session", fmt::format("req-{}", ledger.count() + 1),
                    fmt::format(R"({{"n":{}}})", i), "SHA256:ca", "ca");
    }
  }

  ScratchDir dir_;
  ManualClock clock_;
};

TEST_F(LedgerTest, AppendsLinkEachEntryToThePreviousAndStoreWhatTheyReturn) {
  auto ledger = open();
  EXPECT_EQ(ledger->head(), std::nullopt);
  // validate_chain returns a description of the first break, or nullopt when it finds none; an
  // empty ledger counts as intact.
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);

  // A whole second has no fraction; the next one has six digits.
  const LedgerEntry first = ledger->append("CREATE", "session", "req-1", R"({"k":"v"})", "SHA256:ca", "ca");
  clock_.advance(std::chrono::microseconds(48113));
  const LedgerEntry second = ledger->append("FAILED", "session", "req-2", std::nullopt, "SHA256:ca", "ca");
  // One microsecond keeps the third entry in the same second as the other two, so here the times
  // add nothing to tell the hashes apart.
  clock_.advance(std::chrono::microseconds(1));
  const LedgerEntry third = ledger->append("FAILED", "session", "req-3", std::string(), "SHA256:ca", "ca");

  EXPECT_EQ(first.sequence, 1);
  EXPECT_EQ(first.prev_hash, ZERO_HASH);
  EXPECT_EQ(first.ca_timestamp, "2025-03-01T09:15:02+00:00");
  EXPECT_EQ(second.sequence, 2);
  EXPECT_EQ(second.prev_hash, first.entry_hash);
  EXPECT_EQ(second.ca_timestamp, "2025-03-01T09:15:02.048113+00:00");
  EXPECT_EQ(third.prev_hash, second.entry_hash);
  EXPECT_EQ(first.entry_id.size(), 36u);
  EXPECT_NE(first.entry_id, second.entry_id);

  const std::string null_payload = "null";
  // Rebuilds the second hash from plain values. The entry is stamped with a fraction of .048113,
  // yet 1740820502 is the whole second, so the fraction is stored but not hashed; the absent
  // payload goes in as null.
  EXPECT_EQ(hash_bytes(compute_entry_hash(2, "FAILED", "session", "req-2", as_bytes(null_payload),
                                          "SHA256:ca", first.entry_hash, 1740820502)),
            second.entry_hash);

  // Reads each entry back and compares it with what append returned, so the returned object can be
  // relied on without another query. created_at must carry the same text as ca_timestamp.
  for (const LedgerEntry* e : {&first, &second, &third}) {
    const auto stored = ledger->get_by_sequence(e->sequence);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->entry_id, e->entry_id);
    EXPECT_EQ(stored->entry_hash, e->entry_hash);
    EXPECT_EQ(stored->payload, e->payload);
    EXPECT_EQ(stored->ca_timestamp, e->ca_timestamp);
    EXPECT_EQ(stored->created_at, e->ca_timestamp);
    EXPECT_TRUE(stored->signatures.empty());
    EXPECT_EQ(stored->ca_sig, std::nullopt);
    EXPECT_EQ(stored->actor_role, "ca");
  }
  // Absent and empty payloads stay apart in the table.
  EXPECT_EQ(ledger->get_by_sequence(2)->payload, std::nullopt);
  // The hash cannot tell these two payloads apart, so the column is the only record of which one
  // was given.
  EXPECT_THAT(ledger->get_by_sequence(3)->payload, Optional(std::string()));
  EXPECT_EQ(ledger->head()->sequence, 3);
  EXPECT_EQ(ledger->get_by_sequence(4), std::nullopt);
  EXPECT_EQ(ledger->count(), 3);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);

  // The raw column texts other implementations read.
  Connection raw(db_path().string());
  // typeof answers "null" only for a real SQL NULL; a stored text 'null' would answer "text". This
  // shows that the word used for hashing does not leak into the table.
  auto row = raw.prepare("SELECT signatures, typeof(ca_sig), typeof(payload) FROM ledger WHERE sequence = 2");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "[]");
  EXPECT_EQ(row.column_text(1), "null");
  EXPECT_EQ(row.column_text(2), "null");
}

TEST_F(LedgerTest, SignaturesAreWrittenAsAJsonArrayInDefaultLayout) {
  auto ledger = open();
  ledger->append("CREATE", "session", "r", std::nullopt, "SHA256:ca", "gateway",
                 {Signature{"fp1", "admin", Bytes{1, 2, 3}, "2025-03-01T09:15:02+00:00"}});
  Connection raw(db_path().string());
  auto row = raw.prepare("SELECT signatures FROM ledger");
  ASSERT_TRUE(row.step());
  // The comparison is on exact text, so the space after each comma and colon counts and a compact
  // layout would fail. The signature bytes 1, 2, 3 appear as base64 "AQID".
  EXPECT_EQ(row.column_text(0),
            R"([{"cert_fp": "fp1", "role": "admin", "sig": "AQID", "signed_at": "2025-03-01T09:15:02+00:00"}])");
  ASSERT_EQ(ledger->head()->signatures.size(), 1u);
  // Signatures come back as parsed JSON, so fields are read by key and not through the Signature
  // struct used for writing.
  EXPECT_EQ(ledger->head()->signatures[0]["role"], "admin");
}

TEST_F(LedgerTest, TriggersRefuseChangesThroughAnotherConnection) {
  auto ledger = open();
  append_creates(*ledger, 3);

  // Going round the Ledger class shows that the protection lives in the database file and binds
  // other connections too.
  Connection other(db_path().string());
  // Waits up to five seconds for a lock, so that a busy database is not taken for a refusal by the
  // trigger.
  other.exec("PRAGMA busy_timeout=5000");
  // The list covers hashed columns and also actor_role, which the hash leaves out: a change there
  // would pass validate_chain, so the trigger alone stops it. That last statement has no WHERE and
  // aims at all three rows.
  const char* updates[] = {
      "UPDATE ledger SET payload = '{}' WHERE sequence = 2",
      "UPDATE ledger SET action = 'FAILED' WHERE sequence = 2",
      "UPDATE ledger SET resource_id = 'other' WHERE sequence = 2",
      "UPDATE ledger SET actor_key_id = 'SHA256:evil' WHERE sequence = 2",
      "UPDATE ledger SET entry_hash = zeroblob(32) WHERE sequence = 2",
      "UPDATE ledger SET ca_timestamp = '2030-01-01T00:00:00+00:00' WHERE sequence = 2",
      "UPDATE ledger SET actor_role = 'root'",
  };
  for (const char* sql : updates) {
    try {
      other.exec(sql);
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "LEDGER VIOLATION: UPDATE is forbidden on append-only ledger") << sql;
    }
  }
  try {
    // The last row is chosen because no later entry holds its hash, so no link would be broken by
    // its removal.
    other.exec("DELETE FROM ledger WHERE sequence = 3");
    ADD_FAILURE() << "delete accepted";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "LEDGER VIOLATION: DELETE is forbidden on append-only ledger");
  }
  // With three entries stored only 4 may come next: 5 leaves a gap, 3 repeats a number and 0 lies
  // before the start. For 3 the message must still be the trigger's and not a uniqueness error.
  for (int sequence : {5, 3, 0}) {
    try {
      other.exec(fmt::format(
          "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, "
          "resource_id, actor_key_id, actor_role, signatures, ca_timestamp) VALUES ('x{0}', {0}, "
          "zeroblob(32), zeroblob(32), 'CREATE', 'session', 'r', 'k', 'ca', '[]', 't')",
          sequence));
      ADD_FAILURE() << "insert accepted at " << sequence;
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "LEDGER VIOLATION: sequence must be monotonically increasing without gaps")
          << sequence;
    }
  }
  // None of the refused statements may have left a partial change behind.
  EXPECT_EQ(ledger->count(), 3);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
}

// Edits made to a copy of the file whose triggers were dropped, as an attacker with the file
// would. Each case names the first break validate_chain must report.
TEST_F(LedgerTest, ValidateChainFindsTheFirstEditedEntry) {
  // The edits of one case are applied together to a fresh copy.
  struct Case {
    const char* name;
    std::vector<std::string> edits;
    // A nullopt here means the edit goes unnoticed on purpose, because it touches only what the
    // hash leaves out. Moving entry 2 from 04.5 to 04.999999 keeps its second, while moving entry
    // 3 from 05.75 to 06.75 changes it. Offsets are resolved before hashing: 04:45:05.75-04:30 is
    // the same instant as 09:15:05.75 UTC.
    std::optional<std::string> expected;
  };
  // Entries 1..4 are appended at 09:15:03.25, 09:15:04.5, 09:15:05.75, 09:15:07 (UTC).
  const std::vector<Case> cases = {
      {"hashed payload changed", {"UPDATE ledger SET payload = '{\"n\":9}' WHERE sequence = 2"},
       "entry_hash mismatch at sequence 2 (possible tampering)"},
      {"payload emptied (hashes as null, not as the old text)",
       {"UPDATE ledger SET payload = NULL WHERE sequence = 3"},
       "entry_hash mismatch at sequence 3 (possible tampering)"},
      {"time moved to another second",
       {"UPDATE ledger SET ca_timestamp = '2025-03-01T09:15:06.750000+00:00' WHERE sequence = 3"},
       "entry_hash mismatch at sequence 3 (possible tampering)"},
      {"time that cannot be read", {"UPDATE ledger SET ca_timestamp = 'yesterday' WHERE sequence = 1"},
       "entry_hash mismatch at sequence 1 (possible tampering)"},
      {"stored hash replaced",
       {"UPDATE ledger SET resource_id = 'forged', entry_hash = "
        "X'0000000000000000000000000000000000000000000000000000000000000001' WHERE sequence = 2"},
       "entry_hash mismatch at sequence 2 (possible tampering)"},
      {"entry removed", {"DELETE FROM ledger WHERE sequence = 2"}, "missing entry at sequence 2"},
      {"unhashed columns changed",
       {"UPDATE ledger SET actor_role = 'x', signatures = '[1]', created_at = 'c', entry_id = entry_id || '-e'"},
       std::nullopt},
      {"time moved within its second",
       {"UPDATE ledger SET ca_timestamp = '2025-03-01T09:15:04.999999+00:00' WHERE sequence = 2"},
       std::nullopt},
      {"same instants written with other offsets",
       {"UPDATE ledger SET ca_timestamp = '2025-03-01T11:15:04.5+02:00' WHERE sequence = 2",
        "UPDATE ledger SET ca_timestamp = '2025-03-01T04:45:05.75-04:30' WHERE sequence = 3",
        "UPDATE ledger SET ca_timestamp = '2025-03-01T09:15:07Z' WHERE sequence = 4"},
       std::nullopt},
  };
  {
    // The inner scope closes the ledger before its file is copied.
    auto ledger = open();
    append_creates(*ledger, 4);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir_.path() / "copy.db";
    // VACUUM INTO refuses a target that already holds data, so the copy of the previous case has
    // to go first.
    std::filesystem::remove(copy);
    {
      Connection src(db_path().string());
      // Copying through SQLite gives one complete database file, triggers included, which is why
      // they have to be dropped from each copy.
      src.exec(fmt::format("VACUUM INTO '{}'", copy.string()));
    }
    {
      Connection edit(copy.string());
      // While these triggers stand, the edits below would be refused. The connection closes at the
      // end of this block, before the copy is opened as a Ledger.
      edit.exec("DROP TRIGGER prevent_update_ledger; DROP TRIGGER prevent_delete_ledger");
      for (const auto& sql : c.edits) edit.exec(sql);
    }
    Ledger edited(copy);
    EXPECT_EQ(edited.validate_chain(), c.expected);
  }

  // A consistent rewrite of entry 2 (its own hash recomputed) breaks the link from entry 3.
  const auto copy = dir_.path() / "relinked.db";
  {
    Connection src(db_path().string());
    src.exec(fmt::format("VACUUM INTO '{}'", copy.string()));
  }
  {
    Ledger original(db_path());
    const LedgerEntry two = *original.get_by_sequence(2);
    const std::string forged = R"({"n":"forged"})";
    // Every hashed field but the payload is taken from the stored entry, including its prev_hash
    // and its time, so the forged entry agrees with itself and still links to entry 1.
    const auto forged_hash = compute_entry_hash(2, two.action, two.resource_type, two.resource_id,
                                                as_bytes(forged), two.actor_key_id, two.prev_hash,
                                                unix_seconds(parse_ca_timestamp(two.ca_timestamp)));
    Connection edit(copy.string());
    edit.exec("DROP TRIGGER prevent_update_ledger");
    auto update = edit.prepare("UPDATE ledger SET payload = ?1, entry_hash = ?2 WHERE sequence = 2");
    update.bind(1, forged).bind(2, ByteView(forged_hash)).run();
  }
  Ledger relinked(copy);
  EXPECT_EQ(relinked.validate_chain(), "prev_hash mismatch at sequence 3");
  // The range 1 to 2 holds because entry 3, where the old hash of entry 2 is still recorded, lies
  // outside it. A range that starts at 3 does look back at entry 2 and so reports the break.
  EXPECT_EQ(relinked.validate_chain(1, 2), std::nullopt);
  EXPECT_EQ(relinked.validate_chain(3), "prev_hash mismatch at sequence 3");
}

TEST_F(LedgerTest, ValidateChainRangeBounds) {
  auto ledger = open();
  append_creates(*ledger, 4);
  EXPECT_EQ(ledger->validate_chain(3), std::nullopt);
  EXPECT_EQ(ledger->validate_chain(2, 3), std::nullopt);
  // An explicit upper bound is a demand that the entries exist: with four stored, asking for six
  // fails at the first absent one, 5. Without a bound the same ledger is intact.
  EXPECT_EQ(ledger->validate_chain(1, 6), "missing entry at sequence 5");
  // Closed so that the raw connection below is the only one at work on the file.
  ledger->close();

  Connection edit(db_path().string());
  edit.exec("DROP TRIGGER prevent_delete_ledger; DELETE FROM ledger WHERE sequence = 2");
  Ledger gapped(db_path());
  // Entry 3 can only be checked against the hash of entry 2, so a range starting at 3 needs entry
  // 2 although it lies outside. Starting at 4 needs only entry 3, so the gap does not matter
  // there.
  EXPECT_EQ(gapped.validate_chain(3), "missing entry at sequence 2");
  EXPECT_EQ(gapped.validate_chain(4, 4), std::nullopt);
  EXPECT_EQ(gapped.validate_chain(), "missing entry at sequence 2");
}

// The claim of a certificate's id becomes durable only with its outcome; until then the
// attempt alone keeps a second copy of the id out.
TEST_F(LedgerTest, AnAttemptClaimsItsIdOnlyWithItsOutcome) {
  auto ledger = open();
  {
    // The attempt lasts as long as this object. Leaving the block destroys it and frees the id,
    // since nothing was written.
    std::optional<Ledger::Attempt> first = ledger->begin_attempt("req-1");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ledger->begin_attempt("req-1").has_value());  // a concurrent copy
    EXPECT_EQ(ledger->request_state("req-1"), std::nullopt);    // nothing written yet
    EXPECT_EQ(ledger->count(), 0);
  }
  // An attempt that ended without an outcome (the certificate never left) spends nothing.
  std::optional<Ledger::Attempt> again = ledger->begin_attempt("req-1");
  // Granted only because the first attempt has ended; it stays alive during the claim that
  // follows.
  ASSERT_TRUE(again.has_value());
  const std::optional<LedgerEntry> entry =
      ledger->claim_issued("req-1", R"({"p":1})", "SHA256:ca", {"k1"});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->action, "CREATE");
  EXPECT_THAT(ledger->request_state("req-1"), Optional(std::string("issued")));
  EXPECT_TRUE(ledger->has_v2_evidence("k1"));
  // Ends the live attempt, so the refusals below can come only from what was written to the
  // database.
  again.reset();

  // Claimed ids: no new attempt, and a second issue writes nothing.
  EXPECT_FALSE(ledger->begin_attempt("req-1").has_value());
  // A late claim is an expected outcome and not an error: it returns no entry, throws nothing and
  // leaves the count at 1.
  EXPECT_EQ(ledger->claim_issued("req-1", "{}", "SHA256:ca", {}), std::nullopt);
  EXPECT_EQ(ledger->count(), 1);

  // A failure after the signature was tried spends the id with its FAILED entry.
  EXPECT_EQ(ledger->claim_failed("req-2", R"({"error":"x"})", "SHA256:ca").action, "FAILED");
  EXPECT_THAT(ledger->request_state("req-2"), Optional(std::string("reserved")));
  EXPECT_FALSE(ledger->begin_attempt("req-2").has_value());
  EXPECT_EQ(ledger->claim_issued("req-2", "{}", "SHA256:ca", {}), std::nullopt);
  // One CREATE for req-1 and one FAILED for req-2; the refused claims added nothing.
  EXPECT_EQ(ledger->count(), 2);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
}

TEST_F(LedgerTest, ReservationIsGrantedOnceAndNeverReleased) {
  auto ledger = open();
  EXPECT_EQ(ledger->request_state("req-1"), std::nullopt);
  EXPECT_TRUE(ledger->reserve_request("req-1"));
  // A second reservation reports false and does not throw, so callers must look at the result.
  EXPECT_FALSE(ledger->reserve_request("req-1"));
  EXPECT_THAT(ledger->request_state("req-1"), Optional(std::string("reserved")));

  // Signing failed after the claim: the id stays spent, also across a reopen.
  ledger->append("FAILED", "session", "req-1", R"({"error":"x"})", "SHA256:ca", "ca");
  // Reset first, because assigning directly would build the new ledger while the old one was still
  // open.
  ledger.reset();
  ledger = open();
  EXPECT_FALSE(ledger->reserve_request("req-1"));
  EXPECT_THAT(ledger->request_state("req-1"), Optional(std::string("reserved")));

  EXPECT_TRUE(ledger->reserve_request("req-2"));
  // The mark moves the id from "reserved" to "issued"; neither state lets it be reserved again.
  ledger->mark_issued("req-2");
  EXPECT_THAT(ledger->request_state("req-2"), Optional(std::string("issued")));
  EXPECT_FALSE(ledger->reserve_request("req-2"));

  // Marking an id that was never claimed still spends it.
  ledger->mark_issued("req-3");
  EXPECT_FALSE(ledger->reserve_request("req-3"));

  // The unary plus turns each lambda into a plain function pointer, which gives both the same type
  // so that they fit in one braced list.
  for (auto call : {+[](Ledger& l) { l.reserve_request(""); }, +[](Ledger& l) { l.mark_issued(""); }}) {
    try {
      call(*ledger);
      ADD_FAILURE() << "empty id accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "request_id is required");
    }
  }
}

TEST_F(LedgerTest, VersionTwoEvidenceKeepsTheEarliestTime) {
  auto ledger = open();
  EXPECT_FALSE(ledger->has_v2_evidence("aa"));
  ledger->reserve_request("r1");
  // The evidence rule is the minimum of the times, not the first write. Key aa is seen at 10:00
  // and then 11:00 and keeps 10:00; key bb is seen at 10:00 and then 09:00 and moves back to
  // 09:00.
  ledger->mark_issued("r1", std::vector<std::string>{"aa", "bb"}, "2025-03-01T10:00:00+00:00");
  ledger->reserve_request("r2");
  ledger->mark_issued("r2", std::vector<std::string>{"aa"}, "2025-03-01T11:00:00+00:00");
  ledger->reserve_request("r3");
  ledger->mark_issued("r3", std::vector<std::string>{"bb"}, "2025-03-01T09:00:00+00:00");
  ledger->reserve_request("r4");
  // No time is passed and the clock has not moved, so cc gets the clock's start, 09:15:02.
  ledger->mark_issued("r4", std::vector<std::string>{"cc"});  // now, from the clock
  // An empty list is accepted and adds no evidence row.
  ledger->mark_issued("r5", std::vector<std::string>{});

  EXPECT_TRUE(ledger->has_v2_evidence("aa"));
  EXPECT_FALSE(ledger->has_v2_evidence("dd"));
  Connection raw(db_path().string());
  auto rows = raw.prepare("SELECT key_fp, first_at FROM approver_v2_seen ORDER BY key_fp");
  std::map<std::string, std::string> seen;
  while (rows.step()) seen[rows.column_text(0)] = rows.column_text(1);
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"aa", "2025-03-01T10:00:00+00:00"},
                                                      {"bb", "2025-03-01T09:00:00+00:00"},
                                                      {"cc", "2025-03-01T09:15:02+00:00"}}));
}

// A file written before the side tables existed: every CREATE/session request in it must become
// unsignable, and version-2 approvals in its payloads become evidence at their earliest time.
TEST_F(LedgerTest, OpeningAnOlderFileBackFillsReservationsAndEvidence) {
  // Doubled braces are literal braces for fmt; the single pair in the middle takes the list, so a
  // test can also place malformed items in the array.
  const auto approvals = [](const std::string& list) {
    return fmt::format(R"({{"request_id":"x","approvals":[{}]}})", list);
  };
  {
    // The block closes this ledger before its side tables are dropped.
    auto ledger = open();
    clock_.set(parse_ca_timestamp("2025-03-01T12:00:00+00:00"));
    ledger->append("CREATE", "session", "old-1",
                   approvals(R"({"key_fp":"k1","sig_version":"2"},{"key_fp":"k2","sig_version":"1"})"),
                   "SHA256:ca", "ca");
    clock_.set(parse_ca_timestamp("2025-03-01T08:00:00.5+00:00"));  // earlier time, later entry
    ledger->append("CREATE", "session", "old-2", approvals(R"({"key_fp":"k1","sig_version":"2"})"),
                   "SHA256:ca", "ca");
    // The same id a second time, so the back-fill must cope with duplicates and with an entry that
    // has no payload.
    ledger->append("CREATE", "session", "old-2", std::nullopt, "SHA256:ca", "ca");  // repeated id
    ledger->append("FAILED", "session", "failed-1", approvals(R"({"key_fp":"k3","sig_version":"2"})"),
                   "SHA256:ca", "ca");
    ledger->append("CREATE", "system", "sys-1", approvals(R"({"key_fp":"k4","sig_version":"2"})"),
                   "SHA256:ca", "ca");
    // Payloads that mention key_fp but do not hold usable approvals.
    ledger->append("CREATE", "session", "odd-1", "key_fp {not json", "SHA256:ca", "ca");
    ledger->append("CREATE", "session", "odd-2", R"(["key_fp"])", "SHA256:ca", "ca");
    // Three unusable items in a proper array: a version given as the number 2 and not the text
    // "2", a key_fp that is a number, and a bare string.
    ledger->append("CREATE", "session", "odd-3",
                   approvals(R"({"key_fp":"k5","sig_version":2},{"key_fp":7,"sig_version":"2"},"key_fp")"),
                   "SHA256:ca", "ca");
    // Here approvals is an object where an array is expected, so its key must not be picked up.
    ledger->append("CREATE", "session", "odd-4", R"({"approvals":{"key_fp":"k6","sig_version":"2"}})",
                   "SHA256:ca", "ca");
  }
  {
    Connection raw(db_path().string());
    // Removing both side tables leaves the ledger rows alone, which is the state the next open has
    // to repair.
    raw.exec("DROP TABLE issued_requests; DROP TABLE approver_v2_seen");
  }

  auto ledger = open();
  // An id is spent because a CREATE entry for a session exists, whatever its payload holds;
  // unreadable payloads lose only their evidence.
  for (const char* id : {"old-1", "old-2", "odd-1", "odd-2", "odd-3", "odd-4"}) {
    EXPECT_THAT(ledger->request_state(id), Optional(std::string("issued"))) << id;
    EXPECT_FALSE(ledger->reserve_request(id)) << id;
  }
  // FAILED entries and resources other than sessions reserve nothing during the back-fill.
  EXPECT_EQ(ledger->request_state("failed-1"), std::nullopt);
  EXPECT_EQ(ledger->request_state("sys-1"), std::nullopt);

  Connection raw(db_path().string());
  auto rows = raw.prepare("SELECT key_fp, first_at FROM approver_v2_seen");
  std::map<std::string, std::string> seen;
  while (rows.step()) seen[rows.column_text(0)] = rows.column_text(1);
  // Only k1 qualifies, at the earlier of its two times although that entry came later. k2 has
  // version "1", k3 sits in a FAILED entry, k4 belongs to a system resource, and k5 and k6 are
  // malformed.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"k1", "2025-03-01T08:00:00.500000+00:00"}}));
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
}

TEST_F(LedgerTest, BackFillLeavesExistingReservationsAsTheyAre) {
  {
    auto ledger = open();
    // Reserves the id and then appends its CREATE entry without marking it issued, so the table
    // and the ledger tell different stories when the file is reopened.
    ASSERT_TRUE(ledger->reserve_request("pending"));
    ledger->append("CREATE", "session", "pending", std::nullopt, "SHA256:ca", "ca");
  }
  auto ledger = open();
  // The back-fill adds missing rows only, so the existing "reserved" is not raised to "issued".
  EXPECT_THAT(ledger->request_state("pending"), Optional(std::string("reserved")));
  EXPECT_FALSE(ledger->reserve_request("pending"));
}

TEST_F(LedgerTest, FailedAppendLeavesNoRowAndTheLedgerUsable) {
  auto ledger = open();
  append_creates(*ledger, 2);
  {
    // The trigger is created through another connection but stored in the file, so the ledger that
    // is already open meets it on its next insert.
    Connection other(db_path().string());
    other.exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON ledger WHEN NEW.resource_id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  try {
    ledger->append("CREATE", "session", "boom", std::nullopt, "SHA256:ca", "ca");
    ADD_FAILURE() << "append accepted";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "disk says no");  // the database's error, unchanged
  }
  EXPECT_EQ(ledger->count(), 2);
  // The failed append must not use up a number. After two entries the next good one is 3; a
  // skipped number would be a gap in the chain.
  EXPECT_EQ(ledger->append("CREATE", "session", "ok", std::nullopt, "SHA256:ca", "ca").sequence, 3);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
}

// Writers that meet at the ledger are committed as one group; a write that fails inside the group
// must fail alone, and the others must be committed whole.
TEST_F(LedgerTest, AFailedWriteInACommitGroupFailsAlone) {
  auto ledger = open();
  {
    Connection other(db_path().string());
    other.exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON ledger WHEN NEW.resource_id LIKE 'boom%' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  // Threads 0, 3 and 6 write the refused ids, so 3 of the 8 entries fail and 5 are stored.
  constexpr int THREADS = 8;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  {
    // While the ledger is held, every writer queues up behind it; released, they form groups.
    auto hold = ledger->hold();
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = fmt::format("{}-{}", t % 3 == 0 ? "boom" : "ok", t);
        try {
          // This succeeds for the refused ids too, because the trigger watches only the ledger
          // table; the failure comes in the next call.
          EXPECT_TRUE(ledger->reserve_request(id));
          ledger->record_issued(id, "{}", "SHA256:ca", {fmt::format("key-{}", t)});
        } catch (const SqliteError& e) {
          EXPECT_STREQ(e.what(), "disk says no");
          ++refused;
        }
      });
    }
    // Gives the writers time to queue up so that groups are likely to form. The checks below do
    // not depend on it and hold however the writes are grouped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Joined only after the block has released the hold, since writers waiting for the ledger could
  // not finish before that.
  for (auto& t : threads) t.join();

  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(ledger->count(), THREADS - 3);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
  for (int t = 0; t < THREADS; ++t) {
    const bool boom = t % 3 == 0;
    const std::string id = fmt::format("{}-{}", boom ? "boom" : "ok", t);
    // A refused entry leaves its reservation spent, and neither an issued mark nor evidence.
    EXPECT_EQ(ledger->request_state(id), boom ? "reserved" : "issued") << id;
    // The evidence is tied to the entry: when the entry is refused, its key must not be recorded.
    EXPECT_EQ(ledger->has_v2_evidence(fmt::format("key-{}", t)), !boom) << id;
  }
}

TEST_F(LedgerTest, RecordIssuedWritesTheEntryAndTheMarkAtTheEntrysTime) {
  auto ledger = open();
  ASSERT_TRUE(ledger->reserve_request("r1"));
  // One call takes the place of append followed by mark_issued, so entry, mark and evidence carry
  // one time and cannot be left half done between two calls.
  const LedgerEntry entry = ledger->record_issued("r1", R"({"principal":"deploy"})", "SHA256:ca", {"aa"});
  EXPECT_EQ(entry.sequence, 1);
  EXPECT_EQ(entry.action, "CREATE");
  EXPECT_EQ(entry.resource_type, "session");
  EXPECT_EQ(entry.actor_role, "ca");
  EXPECT_EQ(ledger->get_by_sequence(1)->entry_hash, entry.entry_hash);
  EXPECT_EQ(ledger->request_state("r1"), "issued");
  Connection raw(db_path().string());
  auto row = raw.prepare("SELECT first_at FROM approver_v2_seen WHERE key_fp = 'aa'");
  ASSERT_TRUE(row.step());
  // The evidence time is the entry's own stamp and not a second reading of the clock.
  EXPECT_EQ(row.column_text(0), entry.ca_timestamp);
  EXPECT_THROW(ledger->record_issued("", "{}", "SHA256:ca", {}), ValueError);
}

TEST(Ledger, InMemoryDatabaseWorks) {
  // In SQLite a plain ":memory:" database belongs to the connection that opened it, so the tables
  // made on opening are usable only if later calls reach that same database.
  Ledger ledger(":memory:");
  EXPECT_TRUE(ledger.reserve_request("r"));
  ledger.append("CREATE", "session", "r", std::nullopt, "SHA256:ca", "ca");
  EXPECT_EQ(ledger.validate_chain(), std::nullopt);
}

TEST_F(LedgerTest, EveryCallAfterCloseFails) {
  auto ledger = open();
  ledger->close();
  // Closing twice is allowed and does nothing more; only later use throws, for reads and writes
  // alike.
  ledger->close();
  EXPECT_THROW(ledger->count(), SqliteError);
  EXPECT_THROW(ledger->reserve_request("r"), SqliteError);
  EXPECT_THROW(ledger->append("CREATE", "session", "r", std::nullopt, "k", "ca"), SqliteError);
}

TEST_F(LedgerTest, ConcurrentAppendsAndReservationsNeverCollide) {
  // Built without the manual clock, so these entries carry the default time source.
  auto ledger = std::make_shared<Ledger>(db_path());
  constexpr int THREADS = 8, PER_THREAD = 20, SHARED_IDS = 10;
  // Counts, for each shared id, how many threads were granted it.
  std::atomic<int> shared_wins[SHARED_IDS] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        EXPECT_TRUE(ledger->reserve_request(id));
        ledger->append("CREATE", "session", id, std::nullopt, "SHA256:ca", "ca");
        ledger->mark_issued(id);
        // All eight threads ask for the same ten shared ids, and each id may be granted once.
        // These reservations add no ledger entries, so the total stays 8 times 20, or 160.
        if (i < SHARED_IDS && ledger->reserve_request(fmt::format("shared-{}", i))) ++shared_wins[i];
        // The result is unused; the call mixes reads in with the concurrent writes.
        ledger->head();
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(ledger->count(), THREADS * PER_THREAD);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
  std::set<std::string> ids;
  for (std::int64_t seq = 1; seq <= THREADS * PER_THREAD; ++seq) ids.insert(ledger->get_by_sequence(seq)->resource_id);
  // A set drops repeats, so 160 distinct ids in 160 sequences means that no entry was lost or
  // written twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  for (int i = 0; i < SHARED_IDS; ++i) EXPECT_EQ(shared_wins[i].load(), 1) << i;
}

TEST_F(LedgerTest, DeferredClaimsReportOnlyDurableOutcomesAndTheirCompletionsMayWrite) {
  auto ledger = std::make_shared<Ledger>(db_path());
  using Outcome = std::pair<std::optional<LedgerEntry>, std::exception_ptr>;
  // Starts an attempt and hands it over with the claim, so the id stays held after this function
  // returns and until the deferred commit has dealt with it. Each id gets its own evidence key.
  const auto claim = [&](const std::string& id, Ledger::ClaimDone done) {
    std::optional<Ledger::Attempt> attempt = ledger->begin_attempt(id);
    ASSERT_TRUE(attempt.has_value()) << id;
    ledger->claim_issued_then(std::move(*attempt), "{}", "SHA256:ca", {"k-" + id}, std::move(done));
  };

  // One deferred claim's outcome and the thread that reported it, waited for here.
  const auto outcome_of = [&](Ledger::Attempt attempt) {
    // The callback runs after this function has returned, so it shares ownership of the promise; a
    // local one would be gone by then.
    auto reported = std::make_shared<std::promise<std::pair<Outcome, std::thread::id>>>();
    std::future<std::pair<Outcome, std::thread::id>> outcome = reported->get_future();
    ledger->claim_issued_then(std::move(attempt), "{}", "SHA256:ca", {},
                              [reported](std::optional<LedgerEntry> e, std::exception_ptr x) {
                                reported->set_value({Outcome(std::move(e), x), std::this_thread::get_id()});
                              });
    return outcome;
  };

  // Claimed meanwhile (by another process, say): nothing is written and no entry comes back.
  // Even with nothing else committing, the caller does not wait for the disk: the commit thread
  // reports the outcome.
  {
    std::optional<Ledger::Attempt> attempt = ledger->begin_attempt("raced");
    // A live attempt keeps out only other attempts. reserve_request still succeeds, which lets one
    // process play the part of a second one that was faster.
    ASSERT_TRUE(ledger->reserve_request("raced"));
    auto raced = outcome_of(std::move(*attempt));
    // A bounded wait turns a completion that never comes into a failed test and not a hang.
    ASSERT_EQ(raced.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [outcome, reporter] = raced.get();
    // Losing the race gives neither an entry nor an error, so a callback must check both values to
    // know what happened.
    EXPECT_EQ(outcome.first, std::nullopt);
    EXPECT_EQ(outcome.second, nullptr);
    EXPECT_NE(reporter, std::this_thread::get_id());
  }

  // Every completion runs on the commit thread; each sees its claim committed and writes to the
  // ledger itself, which must not wait for the thread it runs on.
  constexpr int THREADS = 8, PER_THREAD = 30;
  // Guards the counter and the list of problems, which the completions change while the test
  // thread waits on them.
  std::mutex mutex;
  std::condition_variable all_done;
  int completed = 0;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        // The id is captured by value because the loop's string ends long before the completion
        // runs; the rest is captured by reference and outlives the wait below.
        claim(id, [&, id](std::optional<LedgerEntry> entry, std::exception_ptr error) {
          std::string problem;
          if (error || !entry || entry->resource_id != id) problem = id + ": no entry";
          if (ledger->request_state(id) != "issued") problem = id + ": not visible as issued";
          if (ledger->begin_attempt(id)) problem = id + ": attempt possible after the claim";
          // A blocking write from inside the completion: if it waited for the commit thread, that
          // thread would be waiting for itself. The "-echo" suffix gives it an unused id.
          ledger->claim_failed(id + "-echo", "{}", "SHA256:ca");
          // Taken only after the ledger calls, so no ledger work happens under the test's own
          // lock.
          std::lock_guard lock(mutex);
          if (!problem.empty()) problems.push_back(problem);
          ++completed;
          all_done.notify_all();
        });
      }
    });
  }
  // The threads only submit claims, so joining them does not mean that the completions have run;
  // the wait below covers those.
  for (auto& t : threads) t.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_done.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return completed == THREADS * PER_THREAD; }))
        << completed << " of " << THREADS * PER_THREAD << " completions ran";
    EXPECT_THAT(problems, ::testing::IsEmpty());
  }
  // Each of the 240 claims leaves a CREATE entry and a FAILED echo, 480 in all. The raced claim
  // wrote nothing.
  EXPECT_EQ(ledger->count(), 2 * THREADS * PER_THREAD);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
  EXPECT_TRUE(ledger->has_v2_evidence("k-t7-29"));

  // A commit that fails reports its error and no entry.
  std::optional<Ledger::Attempt> late = ledger->begin_attempt("late");
  // Closed while an attempt is still held. The claim made afterwards must not throw to its caller;
  // the error has to arrive through the callback.
  ledger->close();
  auto failed = outcome_of(std::move(*late));
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Outcome outcome = failed.get().first;
  EXPECT_EQ(outcome.first, std::nullopt);
  EXPECT_THROW(std::rethrow_exception(outcome.second), SqliteError);
}

TEST_F(LedgerTest, DeferredFailureRecordsClaimOnlyWhenAskedAndReportOnceDurable) {
  auto ledger = open();
  // Submits one failure and waits for its report before returning, so the two calls below are
  // written in order as sequences 1 and 2. The claim flag decides whether the id is spent along
  // with the FAILED entry.
  const auto record = [&](const std::string& id, bool claim) {
    auto reported = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> outcome = reported->get_future();
    ledger->record_failed_then(id, R"({"error":"x"})", "SHA256:ca", claim,
                               [reported](std::exception_ptr e) { reported->set_value(e); });
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << id;
    EXPECT_EQ(outcome.get(), nullptr) << id;
  };
  record("spent", true);
  record("refused", false);
  EXPECT_THAT(ledger->request_state("spent"), Optional(std::string("reserved")));
  EXPECT_EQ(ledger->request_state("refused"), std::nullopt) << "a refusal before signing spends nothing";
  EXPECT_FALSE(ledger->begin_attempt("spent").has_value());
  EXPECT_EQ(ledger->get_by_sequence(1)->action, "FAILED");
  EXPECT_EQ(ledger->get_by_sequence(2)->resource_id, "refused");
  bool called = false;
  // A bad argument is reported at once in the calling thread, and the callback is then never run,
  // so the caller gets one report and not two.
  EXPECT_THROW(ledger->record_failed_then("", "{}", "SHA256:ca", true,
                                          [&](std::exception_ptr) { called = true; }),
               ValueError);
  EXPECT_FALSE(called);
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
}

// The completion's captures may hold the ledger's last owner; then the ledger is destroyed on its
// own commit thread, which must neither join itself nor touch the ledger afterwards.
TEST_F(LedgerTest, ACompletionMayDropTheLedgersLastOwner) {
  auto ledger = std::make_shared<Ledger>(db_path());
  // A weak pointer shows when the ledger is destroyed without keeping it alive.
  const std::weak_ptr<Ledger> watch = ledger;
  // The owning pointer is moved into the callback below, so calls go through this reference.
  Ledger& used = *ledger;
  std::optional<Ledger::Attempt> attempt = used.begin_attempt("last");
  ASSERT_TRUE(attempt.has_value());
  std::promise<bool> reported;
  std::future<bool> outcome = reported.get_future();
  used.claim_issued_then(std::move(*attempt), "{}", "SHA256:ca", {},
                         [owner = std::move(ledger), &reported](std::optional<LedgerEntry> entry,
                                                                std::exception_ptr error) {
                           reported.set_value(entry.has_value() && !error);
                         });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  // The future becomes ready inside the callback, but the owner it captured goes only when the
  // callback itself is destroyed, so expiry is polled for about three seconds (300 times 10 ms).
  for (int i = 0; i < 300 && !watch.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch.expired());
  // Reopening the file shows that the claim was already committed and that destroying the ledger
  // on its own thread left it intact.
  Ledger reopened(db_path());
  EXPECT_THAT(reopened.request_state("last"), Optional(std::string("issued")));
  EXPECT_EQ(reopened.validate_chain(), std::nullopt);
}

// A child process streams reserve/append/mark calls and reports each one after it returned;
// the parent kills it with SIGKILL at an arbitrary point, reopens the file, and checks that
// everything reported survived. Several rounds run on the same file.
TEST_F(LedgerTest, SigkillMidStreamLeavesAValidChainAndEveryReservationSpent) {
  // Both sets grow over all rounds, so each reopening is also checked against what earlier rounds
  // reported.
  std::set<std::string> reserved;
  std::set<std::int64_t> appended;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child only writes. Its exit codes tell what went wrong: 2 for an exception, 3 for a
      // failed report, 4 for a refused reservation.
      close(fds[0]);
      int status = 0;
      try {
        Ledger ledger(db_path());
        const auto report = [&](const std::string& line) {
          // Writes straight to the pipe without buffering, so a reported line has already left the
          // process when the kill comes.
          if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        };
        // Far more rounds than the parent lets through, so the child should still be busy when it
        // is killed; the signal check below confirms it.
        for (int i = 0; i < 100000; ++i) {
          const std::string id = fmt::format("round{}-{}", round, i);
          // The id contains the round number, so it is new each time and must be granted.
          if (!ledger.reserve_request(id)) _exit(4);
          report("R " + id + "\n");
          const auto entry = ledger.append(i % 3 == 0 ? "FAILED" : "CREATE", "session", id,
                                           R"({"i":)" + std::to_string(i) + "}", "SHA256:ca", "ca");
          report("A " + std::to_string(entry.sequence) + "\n");
          // FAILED entries (every third, from 0) are left unmarked, so both "reserved" and
          // "issued" ids are on file when the kill arrives.
          if (i % 3 != 0) ledger.mark_issued(id, std::vector<std::string>{"k" + std::to_string(i % 5)});
        }
      } catch (...) {
        status = 2;
      }
      // _exit skips destructors and the test runner's own shutdown. A normal return would let the
      // child delete the scratch folder that the parent is still using.
      _exit(status);
    }
    // The parent must drop its copy of the write end, or fgets would never see the end of the
    // stream after the child dies.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    char line[256];
    // The kill comes after 40, 53, 66 and 79 lines. Each id reports twice, first R and then A, so
    // even counts stop after an append and odd ones after a reservation.
    const int kill_after = 40 + 13 * round;  // a different point in the stream each round
    int seen = 0;
    bool killed = false;
    while (fgets(line, sizeof line, in) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("R ", 0) == 0) reserved.insert(text.substr(2));
      if (text.rfind("A ", 0) == 0) appended.insert(std::stoll(text.substr(2)));
      if (!killed && ++seen >= kill_after) {
        kill(pid, SIGKILL);
        killed = true;  // keep reading what was reported before the kill
      }
    }
    fclose(in);
    int status = 0;
    // Waits until the child is really gone, so its hold on the database file has ended before the
    // file is reopened.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;

    Ledger reopened(db_path());
    EXPECT_EQ(reopened.validate_chain(), std::nullopt) << "round " << round;
    for (const auto& id : reserved) {
      // Either state will do, because the kill can fall between the reservation and the mark; what
      // matters is that the id is not free again.
      EXPECT_NE(reopened.request_state(id), std::nullopt) << id;
      EXPECT_FALSE(reopened.reserve_request(id)) << id;
    }
    for (const auto seq : appended) EXPECT_NE(reopened.get_by_sequence(seq), std::nullopt) << seq;
  }
  // Guards against rounds that checked almost nothing. The kill points alone guarantee 20, 27, 33
  // and 40 reservations, 120 in all.
  EXPECT_GT(reserved.size(), 100u);
}

}  // namespace
}  // namespace ca_service::core
