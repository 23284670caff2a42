#pragma once

// A populated permission table and helpers that build signed commands against it.
//
//   root; phones a, b, c, d (enrolled), stranger (not enrolled)
//   g1 live: a super_admin, b admin, c user      g2 live: a super_admin      gt tomb
//   s1 in g1, h1.example, live, trusted for CA_X, revoked up to 12:00 for CA_Y
//   s2 in g1, old.example, tomb (reuse_after 00:05)      s3 in g2, h3.example, live
//   device DEV owned by a; transition max_valid_before 06:00 (all on 2025-01-01)
//   used: reuse_nonce N_USED, invite_id I_USED, enroll_nonce E_USED; row.cmd "old-cmd"

#include <string>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain::testing {

struct Key {
  std::string type;  // p256 or ed25519
  std::shared_ptr<EVP_PKEY> pkey;
  std::string pub;  // lowercase hex of the raw public key
  std::string fp;
};
// Fresh random keys.
Key p256_key();
Key ed25519_key();
// The same key for the same seed on every run, so that fuzz seeds stay valid.
Key p256_key_from_seed(std::string_view seed);
Key ed25519_key_from_seed(std::string_view seed);
// Seeded keys that the World does not use: three P-256, then one Ed25519.
const std::vector<Key>& spare_keys();

inline const std::string CA_X(64, '1');
inline const std::string CA_Y(64, '2');
inline const std::string N_USED(64, '3');
inline const std::string I_USED(64, '4');
inline const std::string E_USED(64, '5');
inline const std::string T1(64, '6');  // cmd hash of the s1/CA_X attestation
inline const std::string HEAD_HASH(64, 'e');

struct World {
  // Seeded keys, made once per process and shared by every World.
  const Key& root;
  const Key& a;
  const Key& b;
  const Key& c;
  const Key& d;
  const Key& stranger;
  const Key& dev;
  Table table;
  Head head{5, HEAD_HASH};
  std::string received = "2025-01-02T00:00:00Z";
  int serial = 0;

  World();
  // The same rows added in reverse order.
  Table reversed_table() const;

  std::vector<std::string> perm_values(const Key& named, const std::string& action,
                                       std::vector<std::string> extra);
  Command sign_perm(const Key& signer, const std::vector<std::string>& values) const;
  Command perm(const Key& signer, const std::string& action, std::vector<std::string> extra);

  Command devenroll(const Key& owner, const Key& device, const std::string& nonce,
                    const Key* device_signer = nullptr);
  Command phonenroll(const Key& inviter, const Key& phone, const std::string& group,
                     const std::string& role, const std::string& issued,
                     const std::string& expires, const std::string& invite_id,
                     const Key* phone_signer = nullptr);

  CheckResult check(const Command& cmd) const;
};

}  // namespace ca_service::chain::testing
