/*
 * Encodes, decodes, issues and checks identity certificates, and holds the rules on which role may
 * issue which. write_tbs fixes the field order for both tbs and encode, so the signed bytes are
 * the start of the full encoding, and decode reads the fields back in that order. issue_cert fills
 * a Cert, signs its tbs and stores the result as the last field. verify_signature works on raw key
 * bytes in the form public_key_bytes returns.
 */
#include "ca_service/core/pki/identity_cert.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <openssl/core_names.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/time.h"

namespace ca_service::core {
namespace {

// Appends integers big-endian, so u32(258) gives 00 00 01 02. take() moves the buffer out and
// therefore comes last.
class Writer {
 public:
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // The length prefix keeps field borders unambiguous: "ab" then "c" encodes differently from "a"
  // then "bc", so two such certificates cannot share one signature. "ab" becomes 00 00 00 02 61
  // 62.
  void str(ByteView v) {
    if (v.size() > 0xffffffffu) throw ValueError("field too long for a cert");
    u32(static_cast<std::uint32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void str(std::string_view v) { str(as_bytes(v)); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads what Writer wrote, from a borrowed view that must outlive the reader. pos_ never passes
// the end, because each read checks remaining() first; the subtraction in remaining() thus cannot
// wrap.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::uint32_t u32() {
    if (remaining() < 4) throw ValueError("truncated uint32");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | data_[pos_++];
    return v;
  }
  std::uint64_t u64() {
    if (remaining() < 8) throw ValueError("truncated uint64");
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | data_[pos_++];
    return v;
  }
  // The length is compared with what remains before anything is copied, so a hostile length
  // field cannot make the decoder allocate.
  Bytes bytes() {
    if (remaining() < 4) throw ValueError("truncated string");
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 8) | data_[pos_ + k];
    // The four length bytes were only peeked at, hence the minus 4, which the first check keeps
    // from wrapping. Comparing this way avoids adding to n, a sum that could overflow where size_t
    // has 32 bits.
    if (remaining() - 4 < n) throw ValueError("truncated string");
    pos_ += 4;
    Bytes v(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return v;
  }
  std::string text(std::string_view field) {
    Bytes raw = bytes();
    if (!is_valid_utf8(to_string(raw))) throw ValueError(fmt::format("{} is not valid UTF-8", field));
    return std::string(raw.begin(), raw.end());
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Order and widths are part of what is signed. A change here invalidates the signatures already
// issued and needs the same change in decode.
void write_tbs(Writer& w, const Cert& c) {
  w.u32(c.version);
  w.str(ByteView(c.subject_id));
  w.str(std::string_view(c.subject_name));
  w.str(std::string_view(c.subject_key_type));
  w.str(ByteView(c.subject_public_key));
  w.str(std::string_view(c.role));
  w.str(std::string_view(c.scope));
  w.u64(c.not_before);
  w.u64(c.not_after);
  w.str(ByteView(c.issuer_id));
}

// A new role must be added here and in role_level, and in can_issue if it may issue or be issued
// by a role other than root.
bool is_known_role(std::string_view role) {
  return role == ROLE_ROOT || role == ROLE_SUPER_ADMIN || role == ROLE_ADMIN ||
         role == ROLE_USER_DEVICE;
}

std::string type_name(const EVP_PKEY* key) {
  const char* name = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
  return name != nullptr ? name : "unknown";
}

// The three names denote the same curve. Callers rule out a null key first.
bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  const std::string_view g(group, len);
  return g == "prime256v1" || g == "P-256" || g == "secp256r1";
}

}  // namespace

// Leaves out issuer_signature, since a signature cannot cover itself.
Bytes Cert::tbs() const {
  Writer w;
  write_tbs(w, *this);
  return w.take();
}

Bytes Cert::encode() const {
  Writer w;
  write_tbs(w, *this);
  w.str(ByteView(issuer_signature));
  return w.take();
}

// Checks form, not trust: role, dates, signature and the match between subject_id and key are left
// to the caller.
Cert Cert::decode(ByteView data) {
  Reader r(data);
  Cert c;
  c.version = r.u32();
  c.subject_id = r.bytes();
  c.subject_name = r.text("subject_name");
  c.subject_key_type = r.text("subject_key_type");
  c.subject_public_key = r.bytes();
  c.role = r.text("role");
  c.scope = r.text("scope");
  c.not_before = r.u64();
  c.not_after = r.u64();
  c.issuer_id = r.bytes();
  c.issuer_signature = r.bytes();
  // Without this, bytes appended to a certificate would go unnoticed, and one certificate could
  // have many encodings.
  if (r.remaining() != 0) throw ValueError(fmt::format("{} trailing bytes after cert", r.remaining()));
  // Compared after the whole layout is read, so input in a different layout may fail as truncated
  // or trailing before its version is reported.
  if (c.version != VERSION) throw ValueError(fmt::format("unsupported cert version {}", c.version));
  if (c.subject_id.size() != 32) throw ValueError("subject_id must be 32 bytes");
  if (c.issuer_id.size() != 32) throw ValueError("issuer_id must be 32 bytes");
  return c;
}

// Gives at most 16 hex digits. The min matters because first() must not be asked for more bytes
// than the id has.
std::string short_cert_id(ByteView id) { return hex_encode(id.first(std::min<std::size_t>(8, id.size()))); }

Bytes compute_subject_id(ByteView public_key) { return ossl::sha256(public_key); }

Bytes sign_ed25519(const EVP_PKEY* private_key, ByteView message) {
  return ossl::ed25519_sign(private_key, message);
}

Bytes sign_p256(const EVP_PKEY* private_key, ByteView message) {
  return ossl::ecdsa_sha256_sign(private_key, message);
}

void verify_signature(std::string_view key_type, ByteView public_key, ByteView message,
                      ByteView signature) {
  if (key_type == KEY_TYPE_ED25519) {
    if (public_key.size() != 32) {
      throw ValueError(fmt::format("ed25519 pubkey must be 32 bytes, got {}", public_key.size()));
    }
    // The local shared_ptr keeps the key alive through the check, whatever happens to the cache
    // meanwhile.
    const std::shared_ptr<EVP_PKEY> key = ossl::cached_ed25519_public(public_key);
    if (!ossl::ed25519_verify(key.get(), message, signature)) {
      throw ValueError("ed25519 signature invalid");
    }
    return;
  }
  if (key_type == KEY_TYPE_P256) {
    // 65 bytes are the 0x04 marker and two 32-byte coordinates. The 33-byte compressed form is
    // refused here.
    if (public_key.size() != 65 || public_key[0] != 0x04) {
      throw ValueError("p256 pubkey must be 65-byte uncompressed point");
    }
    // A point off the curve throws here.
    const std::shared_ptr<EVP_PKEY> key = ossl::cached_p256_public(public_key);
    if (!ossl::ecdsa_sha256_verify(key.get(), message, signature)) {
      throw ValueError("p256 signature invalid");
    }
    return;
  }
  throw ValueError(fmt::format("unsupported key type: {}", key_type));
}

std::pair<std::string, Bytes> public_key_bytes(const EVP_PKEY* key) {
  if (key != nullptr && EVP_PKEY_is_a(key, "ED25519") == 1) {
    return {std::string(KEY_TYPE_ED25519), ossl::ed25519_raw_public(key)};
  }
  if (key != nullptr && EVP_PKEY_is_a(key, "EC") == 1) {
    if (!is_p256(key)) {
      char group[64] = {};
      std::size_t len = 0;
      EVP_PKEY_get_group_name(key, group, sizeof group, &len);
      throw ValueError(fmt::format("unsupported curve: {}", std::string_view(group, len)));
    }
    return {std::string(KEY_TYPE_P256), ossl::p256_uncompressed_point(key)};
  }
  // A null key also ends up here, reported as "unknown".
  throw ValueError(fmt::format("unsupported private key type: {}", type_name(key)));
}

// The caller must make sure that the issuer may grant the role and that issuer_key belongs to
// issuer_id; neither is compared here.
Cert issue_cert(const EVP_PKEY* issuer_key, const CertRequest& request) {
  if (!is_known_role(request.role)) throw ValueError(fmt::format("invalid role: {}", request.role));
  if (request.subject_key_type != KEY_TYPE_ED25519 && request.subject_key_type != KEY_TYPE_P256) {
    throw ValueError(fmt::format("invalid key type: {}", request.subject_key_type));
  }
  // A clock before 1970 is clamped to 0, as a negative value would become a huge unsigned one.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds(system_now())));
  Cert c;
  c.version = VERSION;
  c.subject_id = compute_subject_id(request.subject_public_key);
  c.subject_name = request.subject_name;
  c.subject_key_type = request.subject_key_type;
  c.subject_public_key = request.subject_public_key;
  c.role = request.role;
  c.scope = request.scope;
  // Guards against unsigned wrap: with a backdate of 300, a clock at 1000 gives 700 and one at 100
  // gives 0.
  c.not_before = request.not_before.value_or(now >= CERT_BACKDATE_SECONDS ? now - CERT_BACKDATE_SECONDS : 0);
  c.not_after = request.not_after.value_or(now + DEFAULT_CERT_TTL_SECONDS);
  // No issuer_id means self-signed, so issuer_key must then be the subject's own private key for
  // the signature to verify.
  c.issuer_id = request.issuer_id.value_or(c.subject_id);
  // Every signed field must be set by now; a later change would break the signature.
  const Bytes tbs = c.tbs();
  if (issuer_key != nullptr && EVP_PKEY_is_a(issuer_key, "ED25519") == 1) {
    c.issuer_signature = sign_ed25519(issuer_key, tbs);
  } else if (issuer_key != nullptr && is_p256(issuer_key)) {
    c.issuer_signature = sign_p256(issuer_key, tbs);
  } else {
    throw ValueError(fmt::format("unsupported issuer key: {}", type_name(issuer_key)));
  }
  return c;
}

// Unknown roles get 0, below each known one.
int role_level(std::string_view role) {
  if (role == ROLE_ROOT) return 4;
  if (role == ROLE_SUPER_ADMIN) return 3;
  if (role == ROLE_ADMIN) return 2;
  if (role == ROLE_USER_DEVICE) return 1;
  return 0;
}

// Root may issue any role, root included; the others issue strictly below themselves, so an admin
// cannot create another admin. An unknown issuer role issues nothing.
bool can_issue(std::string_view issuer_role, std::string_view subject_role) {
  if (issuer_role == ROLE_ROOT) return true;
  if (issuer_role == ROLE_SUPER_ADMIN) return subject_role == ROLE_ADMIN || subject_role == ROLE_USER_DEVICE;
  if (issuer_role == ROLE_ADMIN) return subject_role == ROLE_USER_DEVICE;
  return false;
}

}  // namespace ca_service::core
