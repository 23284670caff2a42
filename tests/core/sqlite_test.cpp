#include "ca_service/core/sqlite.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace ca_service::core {
namespace {

// Every row of `t` as "id:size:first byte;" in id order: a fingerprint of the table's content.
std::string content(Connection& db) {
  std::string out;
  auto rows = db.prepare("SELECT id, length(body), hex(substr(body, 1, 1)) FROM t ORDER BY id");
  while (rows.step()) {
    out += std::to_string(rows.column_int64(0)) + ":" + std::to_string(rows.column_int64(1)) + ":" +
           rows.column_text(2) + ";";
  }
  return out;
}

void put(Connection& db, std::int64_t id, std::int64_t size, int fill) {
  db.prepare(
        "INSERT OR REPLACE INTO t (id, body) "
        "VALUES (?1, CAST(printf('%.*c', ?2, char(?3)) AS BLOB))")
      .bind(1, id)
      .bind(2, size)
      .bind(3, static_cast<std::int64_t>(fill))
      .run();
}

// A synced writer's log writes are held until the commit syncs. Whatever it does, every other
// connection sees exactly the committed state and the file stays sound: commits far larger than
// one write of the file layer, a transaction that outgrows the page cache (its frames are read
// back before they are written out) and rewrites pages it already logged, one that does so and
// is rolled back, and a log that restarts after a checkpoint.
TEST(SyncedWriter, OtherConnectionsSeeExactlyTheCommittedState) {
  const ca_service::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  std::string committed;
  {
    Connection writer(path, Connection::Access::SYNCED_WRITER);
    writer.exec("PRAGMA journal_mode=WAL");
    writer.exec("PRAGMA synchronous=FULL");
    writer.exec("PRAGMA cache_size=8");  // pages: a big transaction spills to the log
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    Connection reader(path, Connection::Access::READ_ONLY);

    const auto commit_rows = [&](int first, int count, std::int64_t size, int fill) {
      Transaction txn(writer);
      for (int id = first; id < first + count; ++id) put(writer, id, size, fill);
      for (int id = first; id < first + count; id += 3) put(writer, id, size / 2, fill + 1);
      txn.commit();
      committed = content(writer);
      EXPECT_EQ(content(reader), committed);
    };
    commit_rows(1, 4, 100, 'A');       // a small commit
    commit_rows(10, 40, 40'000, 'B');  // about 1.6 MB: spills, rewrites, many writes
    commit_rows(60, 32, 4'096, 'C');   // exactly 128 KiB of row bodies

    {
      Transaction txn(writer);
      for (int id = 1; id < 200; ++id) put(writer, id, 30'000, 'D');
      EXPECT_EQ(content(reader), committed);
    }  // rolled back
    EXPECT_EQ(content(writer), committed);
    EXPECT_EQ(content(reader), committed);

    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    commit_rows(300, 10, 5'000, 'E');  // the log starts over at its beginning
    EXPECT_EQ(content(reader), committed);
  }
  Connection reopened(path, Connection::Access::READ_ONLY);
  auto check = reopened.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.column_text(0), "ok");
  EXPECT_EQ(content(reopened), committed);
}

}  // namespace
}  // namespace ca_service::core
