#pragma once

// The operator's trust anchors and revocations, kept on disk in the runtime directory.
//
// Roots: one file per trusted root, "{name}.cert", holding exactly Cert::encode(). Other files
// in the directory are ignored. Revocations: one JSON file {"subject_ids": [lowercase hex,
// sorted]} with two-space indentation, replaced atomically on every save (write_file_atomically:
// a unique temporary file, so no save ever leaves one behind). Files written here are mode 0600.
// Files read here are refused, naming the limit, when they are larger than their cap or are not
// regular files.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/core/pki/cert_chain.h"
#include "ca_service/core/pki/identity_cert.h"

namespace ca_service::core {

// Root certificate files larger than this are refused without being decoded.
inline constexpr std::uintmax_t MAX_ROOT_FILE_BYTES = 1 << 20;

struct RootEntry {
  std::string filename;  // the file's name, without directory
  Cert cert;
};

// "{safe_name}_{short_id}.cert": the subject name with every character other than a Unicode
// letter or digit, "-" or "_" replaced by "_", cut to 32 characters ("root" when empty), and the
// first 6 bytes of subject_id in hex.
std::string default_root_file_name(const Cert& cert);

// True for a name that can only denote a file directly inside a directory: not empty, not "."
// or "..", no separator of either kind, no drive prefix, no NUL.
bool is_plain_file_name(std::string_view name);

// Trusted roots loaded from `root_dir`. Built once at start-up and shared by the sign workers,
// the gateway link, the control API and the window.
// Thread-safe: add/remove/reload are serialised by an internal mutex; each reload publishes a
// new immutable RootStore, so a reader holding the result of store() sees either the old or the
// new set, never a half-built one. Fetch store() anew for each use.
// File-system errors of add and remove propagate; a bad root file is logged and skipped.
class PersistentRootStore {
 public:
  // Records the path and loads at once. The directory need not exist yet.
  explicit PersistentRootStore(std::filesystem::path root_dir);

  // Rebuilds entries and store from the directory: every "*.cert" file in ascending name
  // order that decodes and passes RootStore::add. Of two files with the same subject id, the
  // later one is trusted; both are listed.
  void reload();
  // Writes cert.encode() to `filename` (default_root_file_name when absent; a given name must be
  // plain, else ValueError), creating the directory if needed, then reloads. The certificate is
  // not judged before writing: one the reload refuses stays on disk and is never trusted.
  // Returns the file name used.
  std::string add(const Cert& cert, const std::optional<std::string>& filename = std::nullopt);
  // Deletes the plain-named file inside the directory and reloads. False when the name is not
  // plain or no such file exists.
  bool remove(std::string_view filename);

  std::vector<RootEntry> list() const;
  std::shared_ptr<const RootStore> store() const;
  std::size_t size() const;
  const std::filesystem::path& root_dir() const { return root_dir_; }

 private:
  void reload_locked();

  const std::filesystem::path root_dir_;
  mutable std::mutex mutex_;
  std::vector<RootEntry> entries_;
  std::shared_ptr<const RootStore> store_;
};

// Revoked subject ids, kept in one JSON file. Built once at start-up.
// Thread-safe: revoke/unrevoke change the set and save under one internal mutex, so the file
// always reflects a whole sequence of changes; readers use the set without waiting for saves.
class PersistentRevocationList {
 public:
  // Records the path and loads the file once. A missing file is an empty set; a bad one is
  // logged, and the ids read before the bad element stay revoked. The file is not rewritten.
  explicit PersistentRevocationList(std::filesystem::path path);

  // Change the in-memory set, then save the file (also when nothing changed). A failed save
  // throws after the in-memory change has taken effect.
  void revoke(ByteView subject_id);
  void unrevoke(ByteView subject_id);
  bool is_revoked(ByteView subject_id) const { return ids_.is_revoked(subject_id); }

  // The live set, the same object for the store's whole life; pass it to VerifyOptions.
  const RevocationList& list() const { return ids_; }
  // Revoked ids as lowercase hex, ascending.
  std::vector<std::string> hex_ids() const;
  std::size_t size() const { return ids_.size(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void save_locked();

  const std::filesystem::path path_;
  std::mutex save_mutex_;
  RevocationList ids_;
};

}  // namespace ca_service::core
