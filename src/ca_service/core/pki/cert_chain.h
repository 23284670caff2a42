#pragma once

// Chain verification of identity certificates against operator-imported trust anchors.
//
// verify_chain proves that a leaf chains to a trusted root through issuers whose roles may issue
// the subject's role. The walk is bounded whatever the (network-supplied) pool holds: at most
// `max_depth` certificates on a path and at most `max_checks` signature verifications per call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/core/pki/identity_cert.h"

namespace ca_service::core {

inline constexpr int MAX_CHAIN_DEPTH = 5;
inline constexpr int MAX_CHAIN_CHECKS = 512;

namespace detail {
// Orders byte strings bytewise and lets maps keyed by Bytes be searched with a ByteView.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
}  // namespace detail

// The walk ran out of its signature-check budget. An invalid chain like any other to callers
// that catch ValueError, but it ends the whole walk at once instead of trying more candidates.
class ChainTooComplex : public ValueError {
 public:
  using ValueError::ValueError;
};

// Trusted root certificates keyed by subject_id, one per id, in insertion order (a replaced
// entry keeps its place). Not synchronised: build it on one thread, then share it read-only
// (PersistentRootStore publishes each rebuilt store as a new immutable object).
class RootStore {
 public:
  // Stores a self-signed root after checking its role and self-signature, replacing an earlier
  // root with the same id. Throws ValueError ("RootStore: cert role is 'admin', not root", ...).
  void add(const Cert& cert);
  // The root stored under `subject_id`, or null. Valid until the store is next changed.
  const Cert* get(ByteView subject_id) const;
  std::vector<Cert> list() const { return certs_; }
  std::size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }

 private:
  std::vector<Cert> certs_;
  std::map<Bytes, std::size_t, detail::BytesLess> index_;
};

// Revoked subject ids (byte strings of any length).
// Thread-safe: the control API revokes while sign and validation workers read.
class RevocationList {
 public:
  RevocationList() = default;
  RevocationList(const RevocationList& other);
  RevocationList& operator=(const RevocationList& other);

  void revoke(ByteView subject_id);
  // Removing an id that is not there is no error.
  void unrevoke(ByteView subject_id);
  bool is_revoked(ByteView subject_id) const;
  std::size_t size() const;
  // A snapshot of the ids, ascending bytewise.
  std::vector<Bytes> ids() const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<Bytes, detail::BytesLess> ids_;
};

// Candidate intermediates offered with one request, keyed by subject_id, several per id, each
// id's list in insertion order. Untrusted: it only offers candidates. Not synchronised; it
// lives for one verification.
class CertPool {
 public:
  void add(Cert cert);
  // That id's certificates (possibly none). Valid until the pool is next changed.
  const std::vector<Cert>& find(ByteView subject_id) const;
  // All certificates counted.
  std::size_t size() const { return count_; }

 private:
  std::map<Bytes, std::vector<Cert>, detail::BytesLess> by_id_;
  std::size_t count_ = 0;
};

struct VerifyOptions {
  // Borrowed: both must outlive the verify_chain call. Null roots count as no roots.
  const RootStore* roots = nullptr;
  const RevocationList* revoked = nullptr;
  // Unix seconds; absent means the system clock at the start of the call.
  std::optional<std::int64_t> now;
  int max_depth = MAX_CHAIN_DEPTH;
  int max_checks = MAX_CHAIN_CHECKS;
  // When set, receives the number of signature checks the call spent (also when it fails).
  int* checks_spent = nullptr;
};

// Returns when `leaf` chains to a root in options.roots; throws ValueError with a descriptive
// message otherwise ("no valid chain from {id}: ..." nesting one level per certificate), or
// ChainTooComplex when the signature-check budget runs out.
void verify_chain(const Cert& leaf, const CertPool& pool, const VerifyOptions& options);

}  // namespace ca_service::core
