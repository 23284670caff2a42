#include "ca_service/base/fd.h"

#include <fcntl.h>

#include <cerrno>

namespace ca_service {

bool read_capped(const std::filesystem::path& path, std::size_t max_bytes, Bytes& data) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw CappedReadError(true, errno);
  data.resize(max_bytes + 1);
  std::size_t size = 0;
  while (size < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw CappedReadError(false, errno);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_bytes) return false;
  data.resize(size);
  return true;
}

}  // namespace ca_service
