#pragma once

// File descriptors that close themselves, and the capped whole-file read of the key loaders.

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ca_service/base/bytes.h"

namespace ca_service {

// Owns a descriptor (negative: none) and closes it on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it (to close it with a checked ::close).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A capped read that failed: code() is the errno; at_open() tells the open from a read.
class CappedReadError : public std::system_error {
 public:
  CappedReadError(bool at_open, int err)
      : std::system_error(err, std::generic_category(), at_open ? "cannot open" : "cannot read"),
        at_open_(at_open) {}
  bool at_open() const { return at_open_; }

 private:
  bool at_open_;
};

// What a capped read found.
enum class CappedRead {
  whole,             // `data` holds the whole file
  too_large,         // larger than the limit: `data` holds its first `max_bytes` + 1 bytes
  not_regular_file,  // a FIFO, socket or device: nothing was read (`data` is empty)
};

// Reads the file at `path` into `data`, but never more than `max_bytes` + 1 bytes of it, so a
// huge file cannot exhaust memory. Only a regular file (or a link to one) is read: a FIFO could
// stall the caller or feed it anything, a device could be endless, so both are refused without
// a read. The caller wipes or drops `data` when the answer is not `whole`. Throws
// CappedReadError when the open or a read fails (a directory fails its read with EISDIR).
CappedRead read_capped(const std::filesystem::path& path, std::size_t max_bytes, Bytes& data);

}  // namespace ca_service
