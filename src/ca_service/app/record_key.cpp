/*
 * Chooses and builds the CA's record signer from permchain_record_key, and creates new key files.
 * load_record_signer() is the dispatcher: an empty setting gives the hardware placeholder, the
 * token prefix leads to a PIV slot on the already open YubiKey CA, and anything else is read as
 * the path of a PEM file. Setting and key-file problems are reported as ValueError with the
 * setting or path in the text, so the operator sees what to correct. create_record_key_file()
 * generates a key, writes it without replacing anything and returns its public identity.
 */
#include "ca_service/app/record_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/fd.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/app/piv_record_signer.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& path, std::string_view reason) {
  throw ValueError("CA record key " + path.string() + ": " + std::string(reason));
}

// The file's bytes, at most MAX_RECORD_KEY_FILE_BYTES. Each refusal names its limit.
void read_key_file(const fs::path& path, Bytes& data) {
  CappedRead outcome = CappedRead::whole;
  try {
    outcome = read_capped(path, MAX_RECORD_KEY_FILE_BYTES, data);
  } catch (const CappedReadError& e) {
    // ENOENT gets its own advice only when the open itself failed; other errors keep the system's
    // text and say whether opening or reading failed.
    const int err = e.code().value();
    if (e.at_open() && err == ENOENT) {
      refuse(path, "file not found - create one with --generate-record-key");
    }
    refuse(path, std::string(e.at_open() ? "cannot open: " : "cannot read: ") +
                     std::strerror(err));
  }
  if (outcome == CappedRead::too_large) {
    refuse(path, "file too large (over " + size_text(MAX_RECORD_KEY_FILE_BYTES) +
                     "; a PEM private key is a few hundred bytes)");
  }
  if (outcome == CappedRead::not_regular_file) {
    refuse(path, "not a regular file (a FIFO, socket or device); a key file must be a plain file");
  }
}

std::string pkcs8_pem(const EVP_PKEY* key) {
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and null passphrase give an unencrypted PKCS#8 PEM, so the file's 0600 mode is
  // what keeps other users from the key.
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw ValueError(ossl::last_error("cannot encode the CA record key"));
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied out before the BIO is
  // freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

[[noreturn]] void throw_file_errno(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void write_exclusive(const fs::path& path, std::string_view text) {
  // O_EXCL with O_CREAT refuses anything at the path, a dangling symbolic link included, in one
  // atomic step: an existing key is never replaced, even by two generations racing.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_file_errno("cannot create CA record key file", path, errno);
  std::size_t written = 0;
  // write() may take only part of the text, so each pass resumes at the offset reached: if 100 of
  // 240 bytes are accepted, the next call starts at byte 100 with 140 left. An interrupted call is
  // repeated without moving the offset.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it. The code is saved before unlink(),
      // which may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());  // created above: leave nothing half-written
      throw_file_errno("cannot write CA record key file", path, err);
    }
    written += static_cast<std::size_t>(n);
  }
  // The key counts as written only once both fsync() and close() succeed, since either can report
  // a delayed write error. release() hands the descriptor over so that it is not closed a second
  // time; if fsync() fails, close() is skipped here and fd still owns the descriptor.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw_file_errno("cannot write CA record key file", path, err);
  }
}

[[noreturn]] void refuse_setting(const std::string& setting, std::string_view reason) {
  throw ValueError(fmt::format("permchain_record_key = \"{}\": {}", setting, reason));
}

// Expects a setting that starts with the token prefix, as load_record_signer() has checked;
// "yubikey:9c" leaves "9c" to resolve. An unknown slot is refused with the list of valid ones.
core::PivSlot token_slot(const std::string& setting) {
  const std::string slot = setting.substr(std::string_view(RECORD_KEY_TOKEN_PREFIX).size());
  try {
    return core::resolve_slot(slot);
  } catch (const ValueError& e) {
    refuse_setting(setting, fmt::format("{} (the PIV slots are {})", e.what(),
                                        fmt::join(core::piv_slot_texts(), ", ")));
  }
}

// The "yubikey:<slot>" form: a slot of the token the YubiKey CA already signs with.
std::unique_ptr<chain::RecordSigner> open_token_signer(
    const CAConfig& config, const std::shared_ptr<core::CertAuthority>& ca) {
  const std::string& setting = config.permchain_record_key;
  if (config.key_source != "yubikey") {
    refuse_setting(setting, fmt::format("a record key on the YubiKey needs key_source = "
                                        "\"yubikey\" (it is \"{}\") - set the path of a PEM "
                                        "P-256 private key instead",
                                        config.key_source));
  }
  const core::PivSlot slot = token_slot(setting);
  // The cast yields null both for a null CA and for a CA of another type, so one check covers the
  // two cases.
  const auto yubikey_ca = std::dynamic_pointer_cast<core::YubiKeyCertAuthority>(ca);
  if (!yubikey_ca) {
    refuse_setting(setting, "the YubiKey CA did not start, so no token is open to hold the record key");
  }
  // Compares the resolved slot text, not the operator's spelling. Checking here, before the token
  // is asked for the key, gives a message that states the rule.
  if (slot.text == yubikey_ca->slot()) {
    refuse_setting(setting, fmt::format("PIV slot {} holds the CA key; the record key needs a "
                                        "slot of its own",
                                        slot.text));
  }
  try {
    return PivRecordSigner::open(yubikey_ca, slot.text);
  } catch (const ValueError& e) {
    // Wraps the reason once more so that the message also quotes the setting.
    refuse_setting(setting, e.what());
  }
}

// Stands in for a signer that could not be built. Even public_key_raw() throws, so code that only
// wants the CA's identity must be ready for SignerUnavailable too.
class UnusableRecordSigner final : public chain::RecordSigner {
 public:
  explicit UnusableRecordSigner(std::string reason) : reason_(std::move(reason)) {}
  Bytes sign(ByteView) const override { throw chain::SignerUnavailable(reason_); }
  Bytes public_key_raw() const override { throw chain::SignerUnavailable(reason_); }

 private:
  const std::string reason_;
};

}  // namespace

std::unique_ptr<chain::RecordSigner> unusable_record_signer(std::string reason) {
  return std::make_unique<UnusableRecordSigner>(std::move(reason));
}

std::unique_ptr<chain::RecordSigner> load_record_signer(
    const CAConfig& config, const std::shared_ptr<core::CertAuthority>& ca) {
  const std::string& setting = config.permchain_record_key;
  if (setting.empty()) return std::make_unique<chain::HardwareRecordSigner>();
  // The prefix is tested before the path, so a relative file name that begins with it is never
  // opened as a file; writing it with a leading "./" makes it a path again.
  if (setting.starts_with(RECORD_KEY_TOKEN_PREFIX)) return open_token_signer(config, ca);
  const fs::path path(setting);
  WipedBytes pem;
  read_key_file(path, pem.bytes());
  try {
    return std::make_unique<chain::SoftwareRecordSigner>(
        chain::SoftwareRecordSigner::from_pem(pem.bytes()));
  } catch (const ValueError& e) {
    refuse(path, e.what());
  }
}

CreatedRecordKey create_record_key_file(const fs::path& path) {
  ossl::EvpPkey key = ossl::generate_p256();
  std::string pem = pkcs8_pem(key.get());
  try {
    write_exclusive(path, pem);
  } catch (...) {
    // The PEM text holds the private key, so it is wiped on the failure path as well as after a
    // successful write, before the exception travels on.
    OPENSSL_cleanse(pem.data(), pem.size());
    throw;
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  // The same signer start-up builds, so the printed identity is the one the chain will see.
  const chain::SoftwareRecordSigner signer(std::move(key));
  return CreatedRecordKey{path, chain::signer_fingerprint(signer),
                          hex_encode(signer.public_key_raw())};
}

}  // namespace ca_service
