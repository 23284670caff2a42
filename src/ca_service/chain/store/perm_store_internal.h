#pragma once

// Helpers shared by the permission store's source files; not part of its interface.

#include <optional>
#include <string>
#include <string_view>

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

// The write-ahead form of a checked table: what it changes in `head`, the table at the stored
// head it was checked against, as {"put": [<canonical row text>, ...], "removed": [[<tag>,
// <key field>, ...], ...]}. Its size follows the command, not the table.
std::string table_changes_json(const Table& head, const Table& next);
// The table back from either write-ahead form: the changes applied to `head`, or (a file
// written before the changes form) a JSON array of every row's canonical text. Only a write-ahead
// copy whose predecessor is still the stored head yields its checked table; callers compare the
// result's state hash with the record's before they use it.
Table parse_table_json(std::string_view text, const Table& head);

// Whether `object` is a ctl1 of `kind`.
inline bool is_ctl1(const DecodedObject& object, std::string_view kind) {
  return object.tag() == "ctl1" && object.kind() == kind;
}

// Verifies `sig` over `object` under the raw key `pub_hex` for the signer `signer_fp`; the
// failure code, or absent. A key that is not hex fails as a bad signature.
std::optional<std::string> signature_fault(std::string_view pub_hex, const DecodedObject& object,
                                           ByteView sig, std::string_view signer_fp);

// The fingerprint of the raw key `pub_hex`; the empty text when it is not one.
std::string key_fp(std::string_view pub_hex);

}  // namespace detail
}  // namespace ca_service::chain
