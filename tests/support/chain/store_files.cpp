/*
 * Dumps and edits SQLite store files through the sqlite3 command, copies them on disk, and
 * rebuilds a decoded object with one field changed.
 */
#include "store_files.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/process.h"

namespace ca_service::chain::testing {

std::string dump(const std::filesystem::path& db) {
  const auto result = ca_service::testing::run_command({"sqlite3", db.string(), ".dump"});
  if (result.exit_code != 0) throw std::runtime_error("sqlite3 .dump failed: " + result.output);
  return result.output;
}

void run_sql(const std::filesystem::path& db, const std::string& sql) {
  const auto result = ca_service::testing::run_command({"sqlite3", db.string(), sql});
  // ASSERT_EQ returns from this function only, so a caller runs on after a failed statement unless
  // it checks for the failure itself.
  ASSERT_EQ(result.exit_code, 0) << sql << "\n" << result.output;
}

void copy_store(const std::filesystem::path& from, const std::filesystem::path& to) {
  // In WAL mode committed pages may still sit only in the "-wal" file, so copying the database
  // file alone could lose them.
  for (const char* suffix : {"", "-wal"}) {
    const std::filesystem::path src = from.string() + suffix;
    if (std::filesystem::exists(src)) {
      std::filesystem::copy_file(src, to.string() + suffix,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

chain::DecodedObject with_field(const chain::DecodedObject& object, std::string_view name,
                                    std::string value) {
  std::vector<std::string> values = object.values();
  const auto fields = object.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first == name) {
      values[i] = std::move(value);
      // Encoding and decoding again gives an object whose canonical bytes match the new value.
      return chain::decode(chain::encode(object.tag(), values));
    }
  }
  throw std::out_of_range("no field " + std::string(name) + " in " + object.tag());
}

}  // namespace ca_service::chain::testing
