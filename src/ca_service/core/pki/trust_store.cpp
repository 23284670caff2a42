/*
 * Keeps trusted roots and revoked ids in memory in step with files on disk. For roots the
 * directory leads: adding or removing changes a file, then the list and the store are rebuilt from
 * the directory under one mutex and replaced together. For revocations memory leads: the file is
 * read once at construction, and each change alters the set first and then rewrites the file from
 * it. The helpers ahead of the two classes cover file names, UTF-8, and bounded reading and
 * writing.
 */
#include "ca_service/core/pki/trust_store.h"

#include <algorithm>
#include <cwctype>
#include <system_error>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ca_service/base/atomic_file.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/fd.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/logging.h"

namespace ca_service::core {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> trust_store_log() {
  static const auto log = get_logger("ca_service.core.trust_store");
  return log;
}

// Unicode letters and digits, as the C library's UTF-8 locale classifies them.
bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created on first use and kept for the life of the process. If the locale cannot be created,
  // every non-ASCII character counts as not alphanumeric and so becomes "_" in file names.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Splits UTF-8 text into code points; a byte that starts no valid sequence is one unit of its own
// (reported as U+FFFD, which is not alphanumeric).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 gives 2, 0xE2 gives 3, and a
    // stray continuation byte such as 0x80 gives 0.
    std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    // The size test catches a sequence cut off at the end of the text. On failure only one byte is
    // consumed, so a good character right after a bad byte is still found.
    if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9
    // that is 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1fu) : len == 3 ? (b & 0x0fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The reverse of the decoding above: 0xE9 is below 0x800, so it becomes 0xC0 | 3 = C3 and 0x80 |
// 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Reads errno, so it must be called directly after the failed system call, before anything else
// can overwrite it.
[[noreturn]] void fail_errno(std::string_view what, const fs::path& path) {
  throw ValueError(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(errno)));
}

// Writes `data` to `path` (created 0600, replaced if present, never through a symlink) and
// flushes it to disk.
void write_file_0600(const fs::path& path, std::string_view data) {
  // The mode applies only when the file is created; an existing file keeps its permissions.
  // O_NOFOLLOW refuses a symlink in the last path component only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("cannot open", path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Closing may change errno, so the write's own error is put back before it is reported.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail_errno("cannot write", path);
    }
    // A write may accept fewer bytes than asked for; the loop resumes at the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail_errno("cannot write", path);
}

void chmod_0600(const fs::path& path) {
  // Passing an error code selects the overload that does not throw, so a failed permission change
  // does not fail the save.
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

// Far more than any revocation list an operator keeps; the file is read whole.
constexpr std::size_t MAX_REVOCATION_FILE_BYTES = std::size_t{64} << 20;

// The whole file, refused (ValueError naming the limit) when it is larger than `limit` or is not
// a regular file.
Bytes read_bounded(const fs::path& path, std::size_t limit) {
  Bytes data;
  CappedRead outcome = CappedRead::whole;
  try {
    outcome = read_capped(path, limit, data);
  } catch (const CappedReadError& e) {
    throw ValueError(fmt::format("{} {}: {}", e.at_open() ? "cannot open" : "cannot read",
                                 path.string(), e.code().message()));
  }
  if (outcome == CappedRead::too_large) {
    throw ValueError(fmt::format("file is larger than {}", size_text(limit)));
  }
  if (outcome == CappedRead::not_regular_file) {
    throw ValueError("not a regular file (a FIFO, socket or device)");
  }
  return data;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string default_root_file_name(const Cert& cert) {
  std::string safe;
  std::size_t kept = 0;
  for (const char32_t c : code_points(cert.subject_name)) {
    // Counts characters, not bytes, so 32 three-byte letters give a 96-byte stem. Path separators,
    // dots and colons have all become "_", so the result passes is_plain_file_name: "Ann Lee"
    // yields "Ann_Lee_", twelve hex digits and ".cert".
    if (kept == 32) break;
    append_utf8(safe, (is_unicode_alnum(c) || c == '-' || c == '_') ? c : U'_');
    ++kept;
  }
  if (safe.empty()) safe = "root";
  // Guards against an id shorter than six bytes, for which taking the first six would be out of
  // range.
  const std::size_t n = std::min<std::size_t>(6, cert.subject_id.size());
  return fmt::format("{}_{}.cert", safe, hex_encode(ByteView(cert.subject_id).first(n)));
}

bool is_plain_file_name(std::string_view name) {
  // The two dot names contain none of the forbidden characters and need their own test. The
  // character set below is given an explicit length of 4 because it ends in a NUL that would
  // otherwise be dropped.
  if (name.empty() || name == "." || name == "..") return false;
  // ':' covers drive prefixes ("C:x") and alternate streams on platforms that have them.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

PersistentRootStore::PersistentRootStore(fs::path root_dir)
    : root_dir_(std::move(root_dir)), store_(std::make_shared<RootStore>()) {
  reload();
}

void PersistentRootStore::reload() {
  std::lock_guard lock(mutex_);
  reload_locked();
}

// The caller must hold mutex_, which is not recursive; that is why add and remove call this and
// not reload. New containers are filled first, so if listing the directory throws, the previous
// set stays in place.
void PersistentRootStore::reload_locked() {
  std::vector<RootEntry> entries;
  auto store = std::make_shared<RootStore>();
  std::error_code ec;
  if (!fs::is_directory(root_dir_, ec)) {
    entries_.clear();
    store_ = std::move(store);
    trust_store_log()->info("Root cert directory does not exist yet: {}", root_dir_.string());
    return;
  }
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(root_dir_)) {
    if (ends_with(item.path().filename().string(), ".cert")) files.push_back(item.path());
  }
  // Directory iteration has no defined order; sorting makes the outcome for two files with the
  // same subject id repeatable.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& file : files) {
    try {
      Cert cert = Cert::decode(read_bounded(file, MAX_ROOT_FILE_BYTES));
      // The store is asked first, so a root it refuses by throwing is not listed either.
      store->add(cert);
      entries.push_back({file.filename().string(), std::move(cert)});
    } catch (const std::exception& e) {
      trust_store_log()->error("Failed to load root cert {}: {}", file.string(), e.what());
    }
  }
  entries_ = std::move(entries);
  // A reader still holding the previous store keeps it alive through its shared pointer.
  store_ = std::move(store);
  trust_store_log()->info("Loaded {} root cert(s) from {}", entries_.size(), root_dir_.string());
}

std::string PersistentRootStore::add(const Cert& cert, const std::optional<std::string>& filename) {
  const std::string name = filename ? *filename : default_root_file_name(cert);
  // Checked before anything is touched on disk: a name such as "../x" would otherwise place the
  // file outside the directory.
  if (!is_plain_file_name(name)) throw ValueError(fmt::format("not a plain file name: {}", name));
  std::lock_guard lock(mutex_);
  fs::create_directories(root_dir_);
  const fs::path target = root_dir_ / name;
  const Bytes wire = cert.encode();
  write_file_0600(target, std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
  // Narrows a replaced file that had wider permissions, which opening it does not do.
  chmod_0600(target);
  reload_locked();
  return name;
}

bool PersistentRootStore::remove(std::string_view filename) {
  if (!is_plain_file_name(filename)) return false;
  std::lock_guard lock(mutex_);
  const fs::path target = root_dir_ / fs::path(std::string(filename));
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink can still be removed.
  // Directories are refused because fs::remove would delete an empty one.
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  fs::remove(target);
  reload_locked();
  return true;
}

std::vector<RootEntry> PersistentRootStore::list() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::shared_ptr<const RootStore> PersistentRootStore::store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

std::size_t PersistentRootStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PersistentRevocationList::PersistentRevocationList(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  // No lock is taken while loading, since no other thread can have the object yet.
  if (!fs::exists(path_, ec)) return;
  try {
    const Bytes raw = read_bounded(path_, MAX_REVOCATION_FILE_BYTES);
    const Json doc = parse_json(to_string(raw));
    if (!doc.is_object()) throw ValueError("top level is not an object");
    const auto it = doc.find("subject_ids");
    // An object without this member is accepted as an empty set.
    if (it != doc.end()) {
      if (!it->is_array()) throw ValueError("subject_ids is not a list");
      for (const Json& item : *it) {
        if (!item.is_string()) throw ValueError(fmt::format("not a hex text: {}", dump_compact(item)));
        // Ids go straight into the live set: in a list of a good id, the number 5 and another good
        // id, only the first ends up revoked.
        ids_.revoke(hex_decode(item.get_ref<const std::string&>()));
      }
    }
    trust_store_log()->info("Loaded {} revoked id(s) from {}", ids_.size(), path_.string());
  } catch (const std::exception& e) {
    trust_store_log()->error("Failed to load revocation list {}: {}", path_.string(), e.what());
  }
}

void PersistentRevocationList::revoke(ByteView subject_id) {
  // Held across both the change and the save; otherwise a slower thread could overwrite a newer
  // file with an older set.
  std::lock_guard lock(save_mutex_);
  ids_.revoke(subject_id);
  save_locked();
}

void PersistentRevocationList::unrevoke(ByteView subject_id) {
  std::lock_guard lock(save_mutex_);
  ids_.unrevoke(subject_id);
  save_locked();
}

std::vector<std::string> PersistentRevocationList::hex_ids() const {
  std::vector<std::string> out;
  for (const Bytes& id : ids_.ids()) out.push_back(hex_encode(id));
  std::sort(out.begin(), out.end());
  return out;
}

void PersistentRevocationList::save_locked() {
  // The caller must hold save_mutex_. The ids are hex digits only, so the text below can be joined
  // by hand without JSON escaping.
  const std::vector<std::string> ids = hex_ids();
  std::string text = "{\n  \"subject_ids\": ";
  if (ids.empty()) {
    text += "[]";
  } else {
    text += "[\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      text += "    \"" + ids[i] + "\"" + (i + 1 < ids.size() ? ",\n" : "\n");
    }
    text += "  ]";
  }
  text += "\n}";
  // A bare file name has no parent directory to create.
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  // A unique temporary name per save: a crash or a second writer never meets a half-written or
  // foreign temporary file, and readers see the old file or the new one, whole.
  write_file_atomically(path_, text, 0600);
  chmod_0600(path_);  // also a file that an operator made wider
}

}  // namespace ca_service::core
