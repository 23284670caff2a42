/*
 * Proves that a certificate leads to a trusted root, and holds the stores that this proof
 * consults. verify_chain starts one ChainWalk, which climbs from the leaf to its possible issuers
 * by recursion and checks time, revocation, role and signature on the way. A failed issuer makes
 * the walk try the next one, while depth, path and a budget of signature checks keep the search
 * finite. Signatures that verified are remembered for the whole process behind a mutex, and the
 * revocation list has its own lock. The root store and the pool take no lock, so they must not
 * change during a walk.
 */
#include "ca_service/core/pki/cert_chain.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/base/time.h"

namespace ca_service::core {
namespace {

// Certificate signatures that verified, remembered so that the chains every request repeats (the
// same approver, admin and root certificates) are not verified again and again. A signature check
// is a pure function of key type, key, message and signature, and the entry is the SHA-256 of all
// four (length-prefixed), so a hit answers exactly what a new check would. Only successes are
// kept; the oldest entry goes first once the cache is full. Thread-safe.
class VerifiedSignatures {
 public:
  static constexpr std::size_t CAPACITY = 4096;

  // verify_signature with memory of past successes; throws like it.
  void verify(std::string_view key_type, ByteView public_key, ByteView message,
              ByteView signature) {
    Bytes input;
    // 16 is four length prefixes of four bytes. The prefixes keep the borders between the parts in
    // the hash, so "ab" + "c" and "a" + "bc" give different entries.
    input.reserve(16 + key_type.size() + public_key.size() + message.size() + signature.size());
    for (ByteView part : {as_bytes(key_type), public_key, message, signature}) {
      const auto n = static_cast<std::uint32_t>(part.size());
      for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(n >> shift));
      input.insert(input.end(), part.begin(), part.end());
    }
    Bytes digest = ossl::sha256(input);
    {
      std::lock_guard lock(mutex_);
      if (known_.contains(digest)) return;
    }
    // Runs without the lock, so a slow check does not hold up other threads. A failure throws
    // here, before anything is stored.
    verify_signature(key_type, public_key, message, signature);
    std::lock_guard lock(mutex_);
    // Another thread may have verified the same signature meanwhile. Leaving here keeps the digest
    // from entering order_ twice, so both containers hold the same entries.
    if (!known_.insert(digest).second) return;
    order_.push_back(std::move(digest));
    // One entry is added at a time, so removing one is enough. It must leave known_ first, since
    // pop_front destroys the digest used as the key.
    if (order_.size() > CAPACITY) {
      known_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mutex_;
  std::set<Bytes> known_;
  std::deque<Bytes> order_;
};

VerifiedSignatures& verified_signatures() {
  static VerifiedSignatures cache;
  return cache;
}

// One verify_chain call: its budget, its path and its clock reading.
class ChainWalk {
 public:
  // Dereferences options.roots, so the caller must have ruled out null. Pool, options and roots
  // are held by reference and must outlive the walk.
  ChainWalk(const CertPool& pool, const VerifyOptions& options, std::int64_t now)
      : pool_(pool), options_(options), roots_(*options.roots), now_(now),
        budget_(options.max_checks) {}

  // Reporting from the destructor gives the caller the count even when the walk ends in an
  // exception.
  ~ChainWalk() {
    if (options_.checks_spent != nullptr) *options_.checks_spent = spent_;
  }

  // Returns when `cert` reaches a trusted root, and throws otherwise. The leaf has depth 0, so a
  // max_depth of 3 allows three certificates, root included.
  void walk(const Cert& cert, int depth) {
    if (depth >= options_.max_depth) {
      throw ValueError(fmt::format("chain too deep (>{})", options_.max_depth));
    }
    if (std::find(path_.begin(), path_.end(), cert.subject_id) != path_.end()) {
      throw ValueError("cycle detected in cert chain");
    }
    path_.push_back(cert.subject_id);
    // Takes the id off the path on exceptions too. Without this, a failed branch would leave its
    // ids behind and a later candidate could be refused as a cycle.
    struct PathGuard {
      std::vector<Bytes>& path;
      ~PathGuard() { path.pop_back(); }
    } guard{path_};

    const std::string id = short_cert_id(cert.subject_id);
    // Compared in a signed type wide enough for every uint64 bound and every int64 clock.
    const auto now = static_cast<__int128>(now_);
    // Both ends of the validity period are inclusive.
    if (now < static_cast<__int128>(cert.not_before)) {
      throw ValueError(fmt::format("cert {} not yet valid (not_before={})", id, cert.not_before));
    }
    if (now > static_cast<__int128>(cert.not_after)) {
      throw ValueError(fmt::format("cert {} expired (not_after={})", id, cert.not_after));
    }
    if (options_.revoked != nullptr && options_.revoked->is_revoked(cert.subject_id)) {
      throw ValueError(fmt::format("cert {} is revoked", id));
    }

    if (cert.is_self_signed()) {
      if (cert.role != ROLE_ROOT) {
        throw ValueError(fmt::format("self-signed cert must have role=root, got {}", quote(cert.role)));
      }
      // The id alone is not enough: the key must match the stored root's as well before the
      // certificate counts as trusted.
      const Cert* anchor = roots_.get(cert.subject_id);
      if (anchor == nullptr) throw ValueError(fmt::format("self-signed root {} not in trust store", id));
      if (anchor->subject_public_key != cert.subject_public_key) {
        throw ValueError("root public key mismatch against trust store");
      }
      spend();
      verified_signatures().verify(cert.subject_key_type, cert.subject_public_key, cert.tbs(),
                                   cert.issuer_signature);
      return;
    }

    // A stored root is tried before pool certificates with the same id. For a certificate of role
    // root that is not self-signed, the pool is not searched at all.
    std::vector<const Cert*> candidates;
    if (const Cert* root = roots_.get(cert.issuer_id)) candidates.push_back(root);
    if (cert.role != ROLE_ROOT) {
      for (const Cert& c : pool_.find(cert.issuer_id)) candidates.push_back(&c);
    }
    if (candidates.empty()) {
      throw ValueError(fmt::format("issuer {} not found (not in roots, not in pool)",
                                   short_cert_id(cert.issuer_id)));
    }

    const Bytes tbs = cert.tbs();
    std::string last_error;
    for (const Cert* candidate : candidates) {
      try {
        // Tested before spend(), so a candidate with an unsuitable role costs no budget.
        if (!can_issue(candidate->role, cert.role)) {
          throw ValueError(fmt::format("role {} cannot issue {}", quote(candidate->role), quote(cert.role)));
        }
        spend();
        verified_signatures().verify(candidate->subject_key_type, candidate->subject_public_key,
                                     tbs, cert.issuer_signature);
        walk(*candidate, depth + 1);
        // A used-up budget ends the whole search instead of counting as one failed candidate.
        return;
      } catch (const ChainTooComplex&) {
        throw;
      } catch (const ValueError& e) {
        // Kept while the next candidate is tried; the final message names the failure of the last
        // one.
        last_error = e.what();
      }
    }
    throw ValueError(fmt::format("no valid chain from {}: {}", id, last_error));
  }

 private:
  // Charged before each signature check, remembered or not, and shared by all branches. With
  // max_checks of 2 the third check throws.
  void spend() {
    if (budget_ <= 0) {
      throw ChainTooComplex(fmt::format("chain too complex (more than {} signature checks)",
                                        options_.max_checks));
    }
    --budget_;
    ++spent_;
  }

  const CertPool& pool_;
  const VerifyOptions& options_;
  const RootStore& roots_;
  const std::int64_t now_;
  int budget_;
  int spent_ = 0;
  // Subject ids from the leaf to the certificate being checked, not those of abandoned branches.
  std::vector<Bytes> path_;
};

}  // namespace

void RootStore::add(const Cert& cert) {
  if (cert.role != ROLE_ROOT) {
    throw ValueError(fmt::format("RootStore: cert role is {}, not root", quote(cert.role)));
  }
  if (!cert.is_self_signed()) throw ValueError("RootStore: cert is not self-signed");
  try {
    verify_signature(cert.subject_key_type, cert.subject_public_key, cert.tbs(), cert.issuer_signature);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("RootStore: self-signature invalid: {}", e.what()));
  }
  const auto it = index_.find(cert.subject_id);
  if (it != index_.end()) {
    // Replaces the stored root of the same id in place, so the positions in index_ stay right.
    certs_[it->second] = cert;
  } else {
    index_.emplace(cert.subject_id, certs_.size());
    certs_.push_back(cert);
  }
}

const Cert* RootStore::get(ByteView subject_id) const {
  const auto it = index_.find(subject_id);
  return it == index_.end() ? nullptr : &certs_[it->second];
}

RevocationList::RevocationList(const RevocationList& other) {
  std::shared_lock lock(other.mutex_);
  ids_ = other.ids_;
}

// The copy is made under the other list's lock and stored under this one's. The two locks are not
// held together, so a = b and b = a at the same time cannot deadlock.
RevocationList& RevocationList::operator=(const RevocationList& other) {
  if (this != &other) {
    std::set<Bytes, detail::BytesLess> copy;
    {
      std::shared_lock lock(other.mutex_);
      copy = other.ids_;
    }
    std::unique_lock lock(mutex_);
    ids_ = std::move(copy);
  }
  return *this;
}

void RevocationList::revoke(ByteView subject_id) {
  std::unique_lock lock(mutex_);
  ids_.emplace(subject_id.begin(), subject_id.end());
}

void RevocationList::unrevoke(ByteView subject_id) {
  std::unique_lock lock(mutex_);
  const auto it = ids_.find(subject_id);
  if (it != ids_.end()) ids_.erase(it);
}

bool RevocationList::is_revoked(ByteView subject_id) const {
  std::shared_lock lock(mutex_);
  return ids_.find(subject_id) != ids_.end();
}

std::size_t RevocationList::size() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

std::vector<Bytes> RevocationList::ids() const {
  std::shared_lock lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

void CertPool::add(Cert cert) {
  // Copied before the certificate is moved into the list. Certificates with the same subject id
  // are kept side by side, as separate candidates for a walk.
  Bytes key = cert.subject_id;
  by_id_[std::move(key)].push_back(std::move(cert));
  ++count_;
}

const std::vector<Cert>& CertPool::find(ByteView subject_id) const {
  static const std::vector<Cert> kNone;
  const auto it = by_id_.find(subject_id);
  return it == by_id_.end() ? kNone : it->second;
}

void verify_chain(const Cert& leaf, const CertPool& pool, const VerifyOptions& options) {
  if (options.roots == nullptr || options.roots->empty()) {
    // No ChainWalk exists yet to report the count, so it is set here.
    if (options.checks_spent != nullptr) *options.checks_spent = 0;
    throw ValueError("no roots configured");
  }
  // Read once, so that the whole chain is judged at the same moment.
  const std::int64_t now = options.now ? *options.now : unix_seconds(system_now());
  ChainWalk walk(pool, options, now);
  walk.walk(leaf, 0);
}

}  // namespace ca_service::core
