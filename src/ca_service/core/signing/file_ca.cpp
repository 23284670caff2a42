/*
 * Loads, creates, saves and inspects Ed25519 private keys in PEM files, and signs certificates in
 * process with the loaded key. Loading passes through a size-capped read, the PEM parser and the
 * constructor, which rejects other algorithms and derives the public blob and fingerprint once.
 * Inspection reuses that load path and turns its exceptions into short texts, which is why some
 * refusals have their own exception class. Creation generates a key in memory, then writes it
 * exclusively.
 */
#include "ca_service/core/signing/file_ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <openssl/pem.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/fd.h"
#include "ca_service/base/runtime_paths.h"

namespace ca_service::core {
namespace {

namespace fs = std::filesystem;

// The key loaded fine but is not Ed25519; inspection reports this case in its own words.
class WrongKeyType : public ValueError {
 public:
  using ValueError::ValueError;
};

// The error code is a parameter because cleanup between the failed call and the throw can change
// errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// OpenSSL calls this when the PEM is encrypted, with user being the pointer given to
// PEM_read_bio_PrivateKey. It expects the password length back, or -1 for failure. A password
// longer than the buffer is refused, since a shortened one would be a different password.
int password_callback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const SecretString*>(user);
  if (password == nullptr) return -1;  // an encrypted key without a password cannot be read
  const auto secret = password->reveal();
  if (secret.size() > static_cast<std::size_t>(size)) return -1;
  std::copy(secret.begin(), secret.end(), buf);
  return static_cast<int>(secret.size());
}

// Larger than any key this CA writes; inspection reports this case in its own words.
class KeyFileTooLarge : public ValueError {
 public:
  using ValueError::ValueError;
};

// The file's bytes, at most MAX_KEY_FILE_BYTES: a key file is read whole into memory and handed
// to OpenSSL, so its size is checked before it is trusted. Each refusal names its limit.
void read_file(const fs::path& path, Bytes& data) {
  CappedRead outcome = CappedRead::whole;
  try {
    outcome = read_capped(path, MAX_KEY_FILE_BYTES, data);
  } catch (const CappedReadError& e) {
    throw_errno("cannot read CA key file", path, e.code().value());
  }
  if (outcome == CappedRead::too_large) {
    throw KeyFileTooLarge("CA key file too large: " + path.string() + " is over " +
                          size_text(MAX_KEY_FILE_BYTES) + ", far more than a PEM private key");
  }
  if (outcome == CappedRead::not_regular_file) {
    throw ValueError("CA key file " + path.string() +
                     " is not a regular file (a FIFO, socket or device); a key file must be a "
                     "plain file");
  }
}

}  // namespace

FileCertAuthority::FileCertAuthority(ossl::EvpPkey private_key, ClockFn clock)
    : CertAuthority(std::move(clock)), key_(std::move(private_key)) {
  // A null key and a key of another algorithm leave by the same throw; the type name is looked up
  // only for a real key, so null is reported as unknown.
  if (!key_ || EVP_PKEY_get_id(key_.get()) != EVP_PKEY_ED25519) {
    const char* name = key_ ? EVP_PKEY_get0_type_name(key_.get()) : nullptr;
    throw WrongKeyType(std::string("Expected Ed25519 private key, got ") +
                       (name != nullptr ? name : "unknown"));
  }
  const Bytes raw = ossl::ed25519_raw_public(key_.get());
  public_blob_ = encode_ca_public_key(CAKeyType::ED25519, raw);
  fingerprint_ = blob_fingerprint(public_blob_);
}

FileCertAuthority FileCertAuthority::from_file(const fs::path& path,
                                               const std::optional<SecretString>& password,
                                               ClockFn clock) {
  // BIO_new_mem_buf does not copy, so pem must outlive bio; declaring it first ensures that. The
  // cast to int below cannot overflow because read_file refuses anything over 65536 bytes.
  WipedBytes pem;
  read_file(path, pem.bytes());
  ossl::Bio bio(BIO_new_mem_buf(pem.bytes().data(), static_cast<int>(pem.bytes().size())));
  // Without a password the callback receives null and returns -1, so an encrypted file fails at
  // once. Passing no callback would let OpenSSL prompt on the terminal.
  const SecretString* pass = password ? &*password : nullptr;
  ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback,
                                            const_cast<SecretString*>(pass)));
  if (!key) throw ValueError(ossl::last_error("cannot load private key " + path.string()));
  return FileCertAuthority(std::move(key), std::move(clock));
}

FileCertAuthority FileCertAuthority::generate(ClockFn clock) {
  return FileCertAuthority(ossl::generate_ed25519(), std::move(clock));
}

void FileCertAuthority::save_to_file(const fs::path& path,
                                     const std::optional<SecretString>& password,
                                     bool exclusive) const {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write the key unencrypted, and the password arguments then play no
  // part.
  const EVP_CIPHER* cipher = password ? EVP_aes_256_cbc() : nullptr;
  const auto secret = password ? password->reveal() : std::string_view();
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), cipher,
                                            const_cast<char*>(secret.data()),
                                            static_cast<int>(secret.size()), nullptr,
                                            nullptr) != 1) {
    throw ValueError(ossl::last_error("cannot encode private key"));
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so bio has to stay alive until the write loop ends.
  const long len = BIO_get_mem_data(bio.get(), &data);

  // O_EXCL with O_CREAT refuses anything at the path, a dangling symbolic link included, in one
  // atomic step: two concurrent generations cannot both succeed.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) throw_errno("cannot create CA key file", path, errno);
  long written = 0;
  // A write may take fewer bytes than asked: if the first call takes 100 of 119, the next starts
  // at offset 100 with 19 left. An interrupted call that wrote nothing is simply repeated.
  while (written < len) {
    const ssize_t n = ::write(fd.get(), data + written, static_cast<std::size_t>(len - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before unlink, which can overwrite errno and hide the real cause.
      const int err = errno;
      if (exclusive) ::unlink(path.c_str());  // we created it; leave nothing half-written
      throw_errno("cannot write CA key file", path, err);
    }
    written += n;
  }
  // Success is reported only after the data has been flushed and the close has succeeded. release
  // gives up ownership as the descriptor is closed, so it is not closed twice; if fsync fails,
  // release is not reached.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    throw_errno("cannot write CA key file", path, errno);
  }
}

Bytes FileCertAuthority::sign_cert(ByteView user_public_key, std::string_view key_id,
                                   const std::vector<std::string>& principals,
                                   std::int64_t valid_seconds) {
  const Bytes body = build_cert_body(user_public_key, key_id, principals, valid_seconds,
                                     public_blob_, CAKeyType::ED25519, now_unix());
  // Ed25519 takes the whole body as its message, so no separate SHA-256 step comes first.
  const Bytes signature = ossl::ed25519_sign(key_.get(), body);
  return assemble_certificate(body, wrap_signature(signature, CAKeyType::ED25519));
}

KeyFileInfo inspect_key_file(std::string_view path) {
  KeyFileInfo info;
  info.path = resolve_runtime_path(path).string();
  if (info.path.empty()) {
    info.error = "no key path set";
    return info;
  }
  std::error_code ec;
  if (!fs::is_regular_file(info.path, ec)) {
    info.error = "file not found";
    return info;
  }
  info.exists = true;
  struct stat st {};
  // The mask 077 covers the group and other bits: 0600 leaves 0 and passes, while 0640 leaves 040
  // and clears perms_ok. The result stands apart from ok, so a key with open permissions can still
  // be reported as usable.
  if (::stat(info.path.c_str(), &st) == 0) info.perms_ok = (st.st_mode & 077) == 0;
  // Handlers are tried in order, so the two specific types must stand before the general one. No
  // password is passed to from_file, so an encrypted key ends in the general handler.
  try {
    const auto ca = FileCertAuthority::from_file(info.path);
    info.ok = true;
    info.fingerprint = ca.fingerprint();
    info.key_type = "ed25519";
  } catch (const WrongKeyType&) {
    info.error = "not an Ed25519 private key";
  } catch (const KeyFileTooLarge&) {
    info.error = "file too large to be a key file (over " + size_text(MAX_KEY_FILE_BYTES) +
                 "; a PEM private key is a few hundred bytes)";
  } catch (const std::exception&) {
    info.error = "not a readable, unencrypted private key PEM";
  }
  return info;
}

CreatedKeyFile create_key_file(std::string_view path) {
  const fs::path resolved = resolve_runtime_path(path);
  if (resolved.empty()) throw ValueError("no key path given");
  const fs::path parent = resolved.parent_path();
  std::error_code ec;
  // An empty parent, as a bare file name has, skips the folder check.
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    throw ValueError("folder does not exist: " + parent.string());
  }
  const auto ca = FileCertAuthority::generate();
  // The exclusive open itself decides whether the path is free; a separate check beforehand could
  // be outdated by the time of the write. The fingerprint is returned only once the save has
  // succeeded.
  ca.save_to_file(resolved, std::nullopt, /*exclusive=*/true);
  return {resolved.string(), ca.fingerprint()};
}

}  // namespace ca_service::core
