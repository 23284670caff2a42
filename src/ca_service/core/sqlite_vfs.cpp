// A file layer under SQLite that gathers a connection's write-ahead log writes in memory and hands
// them to the file in one write when the log is synced.
//
// SQLite writes each page of a commit to the log as two writes (a frame header, then the page)
// and syncs once at the end. A commit that touches thirty pages costs sixty system calls before
// its sync; gathered, it costs two (one per 64 KiB). What reaches the disk, and when, is unchanged
// for a connection whose every commit syncs the log (synchronous=FULL): a commit is visible to
// other connections only once SQLite has synced its frames, and every sync writes the gathered
// frames first. Frames not yet synced were never durable: a crash before the sync loses them
// either way.
//
// Every read, size query, truncation, sync and close of the log writes the gathered frames first
// when it could see them, so the connection itself never reads stale bytes. Files other than a
// write-ahead log pass straight through.

#include "ca_service/core/sqlite_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "ca_service/core/sqlite.h"

namespace ca_service::core {
namespace {

// Frames beyond this many bytes are written at once rather than gathered further.
constexpr std::size_t kMaxGathered = 1 << 20;
// The most handed to the underlying layer in one write.
constexpr std::size_t kPiece = 64 * 1024;

// The gathered frames of one open log: bytes meant for offsets [start, start + bytes.size()).
struct Gathered {
  sqlite3_int64 start = 0;
  std::vector<unsigned char> bytes;

  [[nodiscard]] sqlite3_int64 end() const {
    return start + static_cast<sqlite3_int64>(bytes.size());
  }
};

// SQLite allocates szOsFile bytes per open file and hands them to xOpen, which builds a File
// there, in front of the underlying layer's file; xClose destroys it. SQLite calls xClose only
// when xOpen succeeded, so a failed xOpen destroys its File itself.
struct File {
  sqlite3_file base;                 // what SQLite sees; its methods are kMethods once open
  sqlite3_file* real = nullptr;      // the underlying layer's file, just after this object
  std::optional<Gathered> gathered;  // only for a write-ahead log
};

static_assert(alignof(File) <= 8, "SQLite aligns the memory of an open file to 8 bytes");

File& file_of(sqlite3_file* file) { return *std::launder(reinterpret_cast<File*>(file)); }
sqlite3_file* real_of(sqlite3_file* file) { return file_of(file).real; }

// Writes the gathered frames to the log and forgets them, written or not: after a failed write
// SQLite treats those frames as never written. The underlying layer takes at most 128 KiB - 1
// bytes per write (it masks a larger count), so the frames go in pieces of 64 KiB.
int write_out(File& f) {
  if (!f.gathered || f.gathered->bytes.empty()) return SQLITE_OK;
  Gathered& g = *f.gathered;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < g.bytes.size() && rc == SQLITE_OK; done += kPiece) {
    const std::size_t piece = std::min(kPiece, g.bytes.size() - done);
    rc = f.real->pMethods->xWrite(f.real, g.bytes.data() + done, static_cast<int>(piece),
                                  g.start + static_cast<sqlite3_int64>(done));
  }
  g.bytes.clear();
  return rc;
}

int x_close(sqlite3_file* file) {
  File& f = file_of(file);
  const int written = write_out(f);
  const int closed = f.real->pMethods->xClose(f.real);
  std::destroy_at(&f);
  return written != SQLITE_OK ? written : closed;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File& f = file_of(file);
  if (f.gathered && !f.gathered->bytes.empty()) {
    const Gathered& g = *f.gathered;
    const sqlite3_int64 last = offset + amount;
    if (offset >= g.start && last <= g.end()) {
      std::memcpy(out, g.bytes.data() + (offset - g.start), static_cast<std::size_t>(amount));
      return SQLITE_OK;
    }
    if (offset < g.end() && last > g.start) {
      if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    }
  }
  return f.real->pMethods->xRead(f.real, out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& f = file_of(file);
  if (!f.gathered) return f.real->pMethods->xWrite(f.real, data, amount, offset);
  Gathered& g = *f.gathered;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const sqlite3_int64 last = offset + amount;
  try {
    if (!g.bytes.empty() && offset >= g.start && last <= g.end()) {
      // A frame of this commit written again in place.
      std::memcpy(g.bytes.data() + (offset - g.start), bytes, static_cast<std::size_t>(amount));
      return SQLITE_OK;
    }
    if (!g.bytes.empty() && offset != g.end()) {
      if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    }
    if (g.bytes.empty()) g.start = offset;
    g.bytes.insert(g.bytes.end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    // No room to gather (the frames kept so far are unchanged): write them, and this one, now.
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xWrite(f.real, data, amount, offset);
  }
  if (g.bytes.size() >= kMaxGathered) return write_out(f);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& f = file_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xTruncate(f.real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File& f = file_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xSync(f.real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File& f = file_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xFileSize(f.real, size);
}

// The rest pass straight through.
int x_lock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int x_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int x_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, page);
}

constexpr sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

sqlite3_vfs* underlying() {
  static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
  return vfs;
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  File& f = *::new (static_cast<void*>(file)) File();
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + sizeof(File));
  int rc = underlying()->xOpen(underlying(), name, f.real, flags, out_flags);
  // The underlying layer's methods are version 3 (shared memory and memory mapping) on every
  // platform this runs on; a file without them cannot be wrapped faithfully.
  if (rc == SQLITE_OK && (f.real->pMethods == nullptr || f.real->pMethods->iVersion < 3)) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    rc = SQLITE_CANTOPEN;
  }
  if (rc != SQLITE_OK) {
    std::destroy_at(&f);
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) f.gathered.emplace();
  f.base.pMethods = &kMethods;
  return SQLITE_OK;
}

// Everything but opening a file is the underlying layer's own.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return underlying()->xDelete(underlying(), name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return underlying()->xAccess(underlying(), name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return underlying()->xFullPathname(underlying(), name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
  return underlying()->xDlOpen(underlying(), name);
}
void x_dl_error(sqlite3_vfs*, int size, char* out) {
  underlying()->xDlError(underlying(), size, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return underlying()->xDlSym(underlying(), handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { underlying()->xDlClose(underlying(), handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) {
  return underlying()->xRandomness(underlying(), size, out);
}
int x_sleep(sqlite3_vfs*, int micros) { return underlying()->xSleep(underlying(), micros); }
int x_current_time(sqlite3_vfs*, double* out) {
  return underlying()->xCurrentTime(underlying(), out);
}
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  return underlying()->xGetLastError(underlying(), size, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return underlying()->xCurrentTimeInt64(underlying(), out);
}

}  // namespace

const char* gathering_vfs_name() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = {
        2,
        static_cast<int>(sizeof(File)) + underlying()->szOsFile,
        underlying()->mxPathname,
        nullptr,
        "ca_service_gathered_log",
        nullptr,
        x_open,
        x_delete,
        x_access,
        x_full_pathname,
        x_dl_open,
        x_dl_error,
        x_dl_sym,
        x_dl_close,
        x_randomness,
        x_sleep,
        x_current_time,
        x_get_last_error,
        x_current_time_int64,
    };
    if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) {
      throw SqliteError(rc, "could not register the log-gathering file layer");
    }
    return vfs.zName;
  }();
  return name;
}

}  // namespace ca_service::core
