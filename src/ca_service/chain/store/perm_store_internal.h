#pragma once

// Helpers shared by the permission store's source files; not part of its interface.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

template <class Write>
void PermStore::write_in(StoreTransaction* tx, Write&& write) {
  const std::lock_guard lock(mutex_);
  if (tx != nullptr) {
    if (&tx->store_ != this) throw ValueError("the transaction belongs to another permission store");
    write();
    return;
  }
  core::Transaction own(db_);
  write();
  own.commit();
}

namespace detail {

inline std::string_view text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "<label> must be 64 lowercase hex characters"
std::string hash_format_message(std::string_view label);

// A field's value, or absent when the object has no field of that name.
std::optional<std::string> field_of(const DecodedObject& object, std::string_view name);

// A value in quoted form for a message; an absent value is written bare as null.
std::string quoted(const std::optional<std::string>& value);

// Named signatures as a JSON object: keys sorted, base64 values, default separators, non-ASCII
// escaped.
std::string signatures_json(const Signatures& signatures);
// The inverse; values are decoded with the strict base64 rule. ValueError for anything else.
Signatures parse_signatures_json(std::string_view text);

// The rows of a table as a JSON array of their canonical texts, in table order, and back.
std::string table_rows_json(const Table& table);
Table parse_table_rows_json(std::string_view text);

// Whether `object` is a ctl1 of `kind`.
inline bool is_ctl1(const DecodedObject& object, std::string_view kind) {
  return object.tag() == "ctl1" && object.kind() == kind;
}

// A SHA-256 digest that can be read after every item without ending it.
class RunningDigest {
 public:
  RunningDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw ValueError(ossl::last_error("SHA-256 is unavailable"));
    }
  }
  void feed(ByteView bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw ValueError(ossl::last_error("SHA-256 update failed"));
    }
  }
  std::string hex() const {
    ossl::EvpMdCtx copy(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out, &size) != 1) {
      throw ValueError(ossl::last_error("SHA-256 final failed"));
    }
    return hex_encode(ByteView(out, size));
  }

 private:
  ossl::EvpMdCtx ctx_;
};

// Verifies `sig` over `object` under the raw key `pub_hex` for the signer `signer_fp`; the
// failure code, or absent. A key that is not hex fails as a bad signature.
std::optional<std::string> signature_fault(std::string_view pub_hex, const DecodedObject& object,
                                           ByteView sig, std::string_view signer_fp);

// The fingerprint of the raw key `pub_hex`; the empty text when it is not one.
std::string key_fp(std::string_view pub_hex);

}  // namespace detail
}  // namespace ca_service::chain
