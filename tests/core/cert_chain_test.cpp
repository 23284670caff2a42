/*
 * Tests the walk from a certificate through a pool of candidate issuers to a trusted root, along
 * with the root store and revocation list it reads. The fixture supplies a four-level chain and
 * options that point at its own store, revocation list and check counter. Tests fill a pool, run
 * the walk and compare the error text, the number of signature checks spent, or both. That count
 * matters as much as the outcome, because it shows which candidates were tried and that hostile
 * pools stop at a fixed budget.
 */
#include "ca_service/core/pki/cert_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "pki_fixtures.h"

namespace ca_service::core {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using namespace ca_service::core::testing;

std::string id16(const Cert& c) { return short_cert_id(c.subject_id); }

// The admin has the only P-256 key of the chain, so a failed check on the device certificate reads
// "p256 signature invalid", while one on a certificate signed by the root or super_admin names
// Ed25519.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest()
      : root(make_root()),
        super_admin(issue_child(root, "super_admin", "sa")),
        admin(issue_child(super_admin, "admin", "ad", KEY_TYPE_P256)),
        device(issue_child(admin, "user_device", "dev")) {
    roots.add(root.cert);
  }

  // The options hold pointers into the fixture, so they must not outlive it, and a later change to
  // the roots or revocations is seen by options built earlier.
  VerifyOptions options(std::int64_t now = kNow) {
    VerifyOptions o;
    o.roots = &roots;
    o.revoked = &revoked;
    o.now = now;
    o.checks_spent = &spent;
    return o;
  }

  // The message verify_chain fails with, or "" when it succeeds.
  std::string failure(const Cert& leaf, const CertPool& pool, const VerifyOptions& o) {
    // Catches ValueError only, so another type of exception would end the test. The budget tests
    // call verify_chain directly because they check the exception type as well.
    try {
      verify_chain(leaf, pool, o);
      return "";
    } catch (const ValueError& e) {
      return e.what();
    }
  }

  // Construction follows this order, so each issuer must be declared before the identity it signs.
  Identity root, super_admin, admin, device;
  RootStore roots;
  RevocationList revoked;
  // Starts at a value no real count can have, so a walk that never reports its count is noticed.
  int spent = -1;
};

TEST_F(ChainTest, MixedKeyTypeChainVerifiesWithOneCheckPerCertificate) {
  CertPool pool;
  pool.add(admin.cert);
  pool.add(super_admin.cert);
  verify_chain(device.cert, pool, options());
  // Device, admin, super_admin and root cost one check each; the root's own signature is verified
  // too.
  EXPECT_EQ(spent, 4);
}

// Signatures that verified once are remembered; a repeated walk must still spend its budget the
// same way, and any change to a remembered certificate's bytes must be checked afresh.
TEST_F(ChainTest, RepeatedWalksCountTheSameChecksAndChangedBytesAreCheckedAgain) {
  CertPool pool;
  pool.add(admin.cert);
  pool.add(super_admin.cert);
  for (int round = 0; round < 2; ++round) {
    // Reset so that the second round has to write its own count. A remembered signature still
    // costs one check, so the budget does not depend on what was verified before.
    spent = -1;
    verify_chain(device.cert, pool, options());
    EXPECT_EQ(spent, 4) << round;
  }
  Cert bad_signature = device.cert;
  // Only the signature changes here, by one bit; in the next case the signature stays and the
  // signed bytes change. Neither may profit from the earlier success.
  bad_signature.issuer_signature.back() ^= 0x01;
  EXPECT_EQ(failure(bad_signature, pool, options()),
            "no valid chain from " + id16(device.cert) + ": p256 signature invalid");
  Cert other_bytes = device.cert;
  other_bytes.not_after -= 1;
  EXPECT_THAT(failure(other_bytes, pool, options()), EndsWith("p256 signature invalid"));
  // The same signature and message under another key is a different check.
  Cert admin_other_key = admin.cert;
  // The certificate is not signed again, so its own signature is stale as well. The expected P-256
  // message shows that the leaf's check under the new key fails first, since the super_admin's
  // signature would be reported as Ed25519.
  admin_other_key.subject_public_key = issue_child(super_admin, "admin", "ad2", KEY_TYPE_P256).public_key;
  CertPool swapped;
  swapped.add(admin_other_key);
  swapped.add(super_admin.cert);
  EXPECT_THAT(failure(device.cert, swapped, options()), EndsWith("p256 signature invalid"));
}

TEST_F(ChainTest, TrustedRootAsLeafCostsExactlyOneCheck) {
  // The store already vouches for this certificate, so an empty pool is enough and its
  // self-signature is the one check.
  verify_chain(root.cert, CertPool{}, options());
  EXPECT_EQ(spent, 1);
}

TEST_F(ChainTest, ValidityBoundsAreInclusive) {
  Identity leaf = new_key();
  // With no issuer given the certificate is self-signed. Once it is in the store it forms a chain
  // of one, so no other certificate's dates can interfere with the times from 99 to 201.
  leaf.cert = issue_cert(leaf.key.get(), {.subject_public_key = leaf.public_key, .subject_key_type = "ed25519",
                                          .role = "root", .not_before = 100, .not_after = 200});
  roots.add(leaf.cert);
  const std::string id = id16(leaf.cert);
  EXPECT_EQ(failure(leaf.cert, {}, options(100)), "");
  EXPECT_EQ(failure(leaf.cert, {}, options(200)), "");
  EXPECT_EQ(failure(leaf.cert, {}, options(201)), "cert " + id + " expired (not_after=200)");
  EXPECT_EQ(failure(leaf.cert, {}, options(99)), "cert " + id + " not yet valid (not_before=100)");
}

TEST_F(ChainTest, DepthLimitCountsEveryCertificateOnThePath) {
  // The longest chain the role rules allow: user_device <- admin <- super_admin <- root-role
  // intermediate <- trusted root. Five certificates: the root sits at depth 4.
  const Identity mid = issue_child(root, "root", "mid");
  const Identity sa = issue_child(mid, "super_admin", "sa");
  const Identity ad = issue_child(sa, "admin", "ad");
  const Identity leaf = issue_child(ad, "user_device", "leaf");
  CertPool pool;
  for (const Identity* c : {&mid, &sa, &ad}) pool.add(c->cert);
  // mid has role root, so only the trust store may vouch for it: the pool copy is never used.
  EXPECT_EQ(failure(leaf.cert, pool, options()), "");
  // One check for each of the five certificates, so the default depth limit allows at least a root
  // at depth 4.
  EXPECT_EQ(spent, 5);

  VerifyOptions o = options();
  // Depth counts from 0 at the leaf: ad is 1, sa 2, mid 3 and the root 4. A limit of 4 therefore
  // allows four certificates and refuses the fifth.
  o.max_depth = 4;
  const std::string msg = failure(leaf.cert, pool, o);
  // Each level wraps the error from the level above it, so the message lists the path from the
  // leaf upwards and ends with the actual cause.
  EXPECT_THAT(msg, StartsWith("no valid chain from " + id16(leaf.cert) + ": no valid chain from " +
                              id16(ad.cert) + ": no valid chain from " + id16(sa.cert) +
                              ": no valid chain from " + id16(mid.cert) + ": "));
  EXPECT_THAT(msg, EndsWith("chain too deep (>4)"));
}

TEST_F(ChainTest, TrustStoreRootIsTriedBeforePoolCertificatesWithTheSameId) {
  // A pool impostor with the root's subject id but its own key.
  Identity impostor = new_key();
  Cert fake = root.cert;
  // The role would allow it to issue the admin leaf, so it is a candidate that the walk could
  // pick. Trying it first would cost an extra failed check and raise the count above 2.
  fake.role = "super_admin";
  fake.subject_public_key = impostor.public_key;
  fake.issuer_id = Bytes(32, 0x99);
  fake = resign(fake, impostor.key.get());
  CertPool pool;
  pool.add(fake);
  const Identity leaf = issue_child(root, "admin", "a");
  verify_chain(leaf.cert, pool, options());
  EXPECT_EQ(spent, 2);  // leaf by the store root, then the root itself; the impostor is never tried
}

TEST_F(ChainTest, RootRoleCertificateIsVouchedForOnlyByTheTrustStore) {
  const Identity other = make_root("other");
  // The signature is genuine and its issuer is in the pool, yet the message says not found: for a
  // root-role certificate the pool is not searched for an issuer.
  const Identity mid = issue_child(other, "root", "mid");
  CertPool pool;
  pool.add(other.cert);
  EXPECT_EQ(failure(mid.cert, pool, options()),
            "issuer " + id16(other.cert) + " not found (not in roots, not in pool)");
}

TEST_F(ChainTest, CycleThroughAReusedSubjectIdIsDetected) {
  // P claims the root's subject id with its own key; Q (a root-role certificate signed by the
  // real root) issued P and P issued the leaf. Walking Q's issuer reaches the root's id, which
  // is already on the path through P.
  Identity p = new_key();
  Identity q = new_key();
  Cert qc = issue_cert(root.key.get(), {.subject_public_key = q.public_key, .subject_key_type = "ed25519",
                                        .subject_name = "q", .role = "root",
                                        .issuer_id = root.cert.subject_id, .not_before = kNotBefore,
                                        .not_after = kNotAfter});
  Cert pc = issue_cert(q.key.get(), {.subject_public_key = p.public_key, .subject_key_type = "ed25519",
                                     .subject_name = "p", .role = "admin", .issuer_id = qc.subject_id,
                                     .not_before = kNotBefore, .not_after = kNotAfter});
  // The subject id is part of the signed content, so q has to sign again after it is replaced.
  pc.subject_id = root.cert.subject_id;
  pc = resign(pc, q.key.get());
  // Signed by p but naming the root's id as issuer. The store root under that id does not match
  // the signature, so the walk goes on to pc, then to qc, whose issuer is the root's id again.
  const Cert leaf = issue_cert(p.key.get(), {.subject_public_key = new_key().public_key,
                                             .subject_key_type = "ed25519", .subject_name = "leaf",
                                             .role = "user_device", .issuer_id = root.cert.subject_id,
                                             .not_before = kNotBefore, .not_after = kNotAfter});
  CertPool pool;
  pool.add(pc);
  pool.add(qc);
  const std::string msg = failure(leaf, pool, options());
  EXPECT_THAT(msg, StartsWith("no valid chain from " + id16(leaf) + ": "));
  EXPECT_THAT(msg, EndsWith("cycle detected in cert chain"));
}

TEST_F(ChainTest, RevocationAppliesToEveryCertificateOnThePath) {
  CertPool pool;
  pool.add(admin.cert);
  pool.add(super_admin.cert);
  // One certificate at a time is revoked and then released, so each failure has one cause. The
  // list includes the leaf and the trusted root: being in the store does not shield a root from
  // revocation.
  for (const Cert* c : {&device.cert, &admin.cert, &super_admin.cert, &root.cert}) {
    revoked.revoke(c->subject_id);
    // Compares the end only, because the number of wrapping prefixes grows with the distance from
    // the leaf.
    EXPECT_THAT(failure(device.cert, pool, options()), EndsWith("cert " + id16(*c) + " is revoked"));
    revoked.unrevoke(c->subject_id);
  }
  EXPECT_EQ(failure(device.cert, pool, options()), "");
}

TEST_F(ChainTest, RefusalsOfTheWalk) {
  const Identity other = make_root("other");
  // The signature is genuine; only the role rule stands against it.
  const Identity bad_issue = issue_child(admin, "super_admin", "up");
  CertPool pool;
  pool.add(admin.cert);
  pool.add(super_admin.cert);
  // The key is replaced without signing again, so the self-signature is stale too. The expected
  // message shows that the key is compared with the store before that could be reported.
  Cert wrong_key_root = root.cert;
  wrong_key_root.subject_public_key = other.public_key;
  Cert self_admin = issue_cert(other.key.get(), {.subject_public_key = other.public_key,
                                                 .subject_key_type = "ed25519", .role = "admin",
                                                 .not_before = kNotBefore, .not_after = kNotAfter});
  Cert tampered = device.cert;  // issued by the P-256 admin
  tampered.subject_name = "someone else";
  struct Case {
    std::string name;
    Cert leaf;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"untrusted self-signed root", other.cert, "self-signed root " + id16(other.cert) + " not in trust store"},
      {"self-signed non-root", self_admin, "self-signed cert must have role=root, got 'admin'"},
      {"root key differs from the store", wrong_key_root, "root public key mismatch against trust store"},
      {"admin cannot issue super_admin", bad_issue.cert,
       "no valid chain from " + id16(bad_issue.cert) + ": role 'admin' cannot issue 'super_admin'"},
      {"tampered leaf", tampered, "no valid chain from " + id16(tampered) + ": p256 signature invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.leaf, pool, options()), c.error) << c.name;

  RootStore empty;
  VerifyOptions o = options();
  o.roots = &empty;
  EXPECT_EQ(failure(device.cert, pool, o), "no roots configured");
  // A null store and an empty one give the same refusal.
  o.roots = nullptr;
  EXPECT_EQ(failure(device.cert, pool, o), "no roots configured");
}

TEST_F(ChainTest, PoolOfUselessCandidatesStopsAtTheBudget) {
  // 600 admins under the leaf's issuer id, none of whose keys signed the leaf.
  CertPool pool;
  for (int i = 0; i < 600; ++i) {
    // Each decoy gets its own key and name, so the pool holds 600 distinct entries, more than the
    // 512 checks allowed. Each is properly signed by the super_admin, but its key fails on the
    // leaf.
    Identity k = new_key();
    Cert c = admin.cert;
    c.subject_public_key = k.public_key;
    c.subject_name = "decoy" + std::to_string(i);
    pool.add(resign(c, super_admin.key.get()));
  }
  EXPECT_THAT([&] { verify_chain(device.cert, pool, options()); },
              ThrowsMessage<ChainTooComplex>("chain too complex (more than 512 signature checks)"));
  // The count is written even when the walk throws, and it stops at the limit rather than one past
  // it.
  EXPECT_EQ(spent, 512);
}

TEST_F(ChainTest, ThousandsOfMutuallyVouchingCertificatesEndWithChainTooComplex) {
  // 1000 admins that all validly signed-for the leaf's issuer id, each vouched for by 1000
  // super_admins whose own issuer is nowhere: a million valid-signature paths to explore.
  const Identity sa_key = new_key();
  const Bytes lost_issuer(32, 0x5a);
  CertPool pool;
  for (int i = 0; i < 1000; ++i) {
    Cert a = admin.cert;
    a.subject_name = "admin" + std::to_string(i);
    a.issuer_id = super_admin.cert.subject_id;
    pool.add(resign(a, sa_key.key.get()));
    Cert s = super_admin.cert;
    s.subject_public_key = sa_key.public_key;
    // Different names keep the entries distinct although they share a subject id and a key; the
    // size check below confirms that none replaced another.
    s.subject_name = "sa" + std::to_string(i);
    s.issuer_id = lost_issuer;
    pool.add(resign(s, sa_key.key.get()));
  }
  EXPECT_EQ(pool.size(), 2000u);
  EXPECT_THAT([&] { verify_chain(device.cert, pool, options()); },
              ThrowsMessage<ChainTooComplex>("chain too complex (more than 512 signature checks)"));
  // Even below a single admin there are 1000 super_admins to try, more than the budget, so the
  // walk is cut off instead of running through the million paths.
  EXPECT_EQ(spent, 512);
}

TEST(RootStore, AddChecksRoleSelfSignatureAndKeepsInsertionOrderOnReplace) {
  const Identity a = make_root("a");
  const Identity b = make_root("b", KEY_TYPE_P256);
  RootStore store;
  store.add(a.cert);
  store.add(b.cert);
  Cert a2 = a.cert;
  a2.subject_name = "a renamed";
  // Adding verifies the self-signature, so the renamed certificate has to be signed again. It
  // keeps the subject id, which makes it a replacement: it takes the first position and the size
  // stays at 2.
  a2 = resign(a2, a.key.get());
  store.add(a2);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.list()[0].subject_name, "a renamed");
  EXPECT_EQ(store.list()[1], b.cert);
  ASSERT_NE(store.get(b.cert.subject_id), nullptr);
  EXPECT_EQ(store.get(Bytes(32, 0)), nullptr);

  const Identity adm = issue_child(a, "admin");
  // Naming itself as issuer and signing with its own key makes this certificate truly self-signed,
  // so the role is the only objection left.
  Cert self_admin = resign([&] { Cert c = adm.cert; c.issuer_id = c.subject_id; return c; }(), adm.key.get());
  // The role is changed without signing again, yet the refusal is about the issuer: that check
  // comes before the signature is verified.
  Cert not_self = adm.cert;
  not_self.role = "root";
  Cert bad_sig = a.cert;
  bad_sig.subject_name = "changed";
  EXPECT_THAT([&] { store.add(self_admin); }, ThrowsMessage<ValueError>("RootStore: cert role is 'admin', not root"));
  EXPECT_THAT([&] { store.add(not_self); }, ThrowsMessage<ValueError>("RootStore: cert is not self-signed"));
  EXPECT_THAT([&] { store.add(bad_sig); },
              ThrowsMessage<ValueError>("RootStore: self-signature invalid: ed25519 signature invalid"));
  // A refused certificate leaves the store as it was.
  EXPECT_EQ(store.size(), 2u);
}

TEST(RevocationList, RevokeUnrevokeAndCopies) {
  RevocationList list;
  list.revoke(Bytes{1, 2});
  // Revoking an id twice keeps one entry, so a single unrevoke is enough to lift it.
  list.revoke(Bytes{1, 2});
  list.revoke(Bytes{0});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.is_revoked(Bytes{1, 2}));
  // Lifting an id that was never revoked has no effect and raises no error.
  list.unrevoke(Bytes{9});
  const RevocationList copy = list;
  list.unrevoke(Bytes{1, 2});
  EXPECT_FALSE(list.is_revoked(Bytes{1, 2}));
  EXPECT_TRUE(copy.is_revoked(Bytes{1, 2}));
  // The copy is independent of later changes to the original. The ids come out in sorted order,
  // not in the order of revocation: {0} was added last and is listed first.
  EXPECT_EQ(copy.ids(), (std::vector<Bytes>{{0}, {1, 2}}));
}

}  // namespace
}  // namespace ca_service::core
