#include "ca_service/base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ca_service {

CappedRead read_capped(const std::filesystem::path& path, std::size_t max_bytes, Bytes& data) {
  data.clear();
  // O_NONBLOCK: opening a FIFO that has no writer must not stall the caller before the check.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw CappedReadError(true, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CappedReadError(true, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return CappedRead::not_regular_file;
  // Sized by what the file says it holds, plus one byte that shows it is larger: a file that does
  // not change while it is read fills one allocation (no stray copies of a key), and a huge one
  // costs no more than the cap.
  const auto claimed = static_cast<std::uint64_t>(st.st_size);
  data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(claimed, max_bytes)) + 1);
  std::size_t size = 0;
  while (true) {
    if (size == data.size()) {
      if (size > max_bytes) break;
      data.resize(std::min(max_bytes + 1, std::max<std::size_t>(2 * size, 4096)));
    }
    const ssize_t n = ::read(fd.get(), data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CappedReadError(false, errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_bytes) return CappedRead::too_large;
  data.resize(size);
  return CappedRead::whole;
}

}  // namespace ca_service
