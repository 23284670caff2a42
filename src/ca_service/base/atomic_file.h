#pragma once

// Replacing a whole file in one step, so that a reader sees either the old contents or the new,
// never a mixture, a truncated file or nothing.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace ca_service {

// Writes `data` to a new temporary file beside `path` (a unique name, created exclusively, so
// concurrent calls never share one), forces it to stable storage, gives it the permission bits of
// the file it replaces (`new_file_mode` when there is none), renames it over `path` in one step
// and then forces the directory entry to storage.
//
// Thread-safe in the sense that concurrent calls cannot corrupt each other: the file at `path` is
// always the whole data of one call. Which call wins is not ordered; callers whose writes must
// not undo each other serialise them (see CONFIG_WRITE_LOCK in config.h).
//
// Throws std::filesystem::filesystem_error carrying the failing step's error; `path` is then
// untouched and no temporary file remains. A failed fsync of the directory after the rename is
// not reported: the new contents are already in place.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           mode_t new_file_mode = 0600);

}  // namespace ca_service
