#pragma once

// Looking at and altering a permission store file from outside the process, through the
// `sqlite3` command-line tool, as an operator (or an attacker) would.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain::testing {

// The whole database as SQL text (`sqlite3 <db> .dump`): equal dumps, equal contents.
std::string dump(const std::filesystem::path& db);
// Runs `sql` on the file with the sqlite3 tool; fails the test when the tool fails.
void run_sql(const std::filesystem::path& db, const std::string& sql);
// Copies a store file and its write-ahead log (when present) to `to`; the copy rebuilds its
// shared-memory index when first opened. The source must not be written meanwhile.
void copy_store(const std::filesystem::path& from, const std::filesystem::path& to);

// `object` with one field replaced, re-encoded (the value must pass that field's rules).
chain::DecodedObject with_field(const chain::DecodedObject& object, std::string_view name,
                                    std::string value);

}  // namespace ca_service::chain::testing
