/*
 * Replaces a file's contents by filling a temporary sibling and renaming it over the target. A
 * small owner object holds the temporary's descriptor and name, so an exception from a later step
 * closes and unlinks it. The order is fixed: write, set the mode, sync, close, rename, mark as
 * committed, sync the directory.
 */
#include "ca_service/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace ca_service {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The temporary file until it has been renamed into place: closed, and removed unless
// committed, on every way out.
class TempFile {
 public:
  // mkostemp overwrites the six X characters in place, so name_ then holds the real name.
  // Extending the target's own path keeps both in one directory, which rename needs because it
  // cannot cross filesystems.
  explicit TempFile(const fs::path& target) : name_(target.string() + ".tmp-XXXXXX") {
    fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a temporary file beside", target, errno);
  }
  ~TempFile() {
    close();
    if (!committed_) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the descriptor; errno of a failed close, else 0.
  int close() {
    if (fd_ < 0) return 0;
    // fd_ becomes -1 before the close, so the destructor's second call does nothing and cannot
    // close a number the process has since reused.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  void commit() { committed_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  bool committed_ = false;
};

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view data, mode_t new_file_mode) {
  struct stat existing {};
  // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky.
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : new_file_mode;

  TempFile tmp(path);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(tmp.fd(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A short write just advances off. A zero return sets no errno, so EIO is reported instead of
    // looping forever.
    if (n <= 0) fail("cannot write", tmp.name(), n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  // fchmod is not masked by the umask, so a new file gets exactly `new_file_mode`.
  if (::fchmod(tmp.fd(), mode) != 0) fail("cannot set the mode of", tmp.name(), errno);
  // The data must be durable before the rename; otherwise a crash could leave the final name on
  // incomplete contents.
  if (::fsync(tmp.fd()) != 0) fail("cannot write", tmp.name(), errno);
  if (const int err = tmp.close(); err != 0) fail("cannot write", tmp.name(), err);
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  tmp.commit();
  // A bare file name has an empty parent path, which stands for the current directory.
  sync_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

}  // namespace ca_service
