// The key sources without hardware: file keys on disk, the remote-digest CA's checks, the
// fail-closed CA, and the trust lock's removed-key refusal.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/core/signing/allowed_keys.h"
#include "ca_service/core/signing/digest_ca.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/signing/trust_lock.h"
#include "core/test_signers.h"
#include "support/process.h"

namespace ca_service::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::InMemoryP256Signer;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void write_p256_pem(const fs::path& p) {
  const auto key = ossl::generate_p256();
  ossl::Bio bio(BIO_new_file(p.c_str(), "w"));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

TEST(FileCertAuthority, SavesPrivateAndLoadsBackSameKey) {
  TempDir dir;
  const auto ca = FileCertAuthority::generate();
  ca.save_to_file(dir / "ca_key.pem", std::nullopt, /*exclusive=*/true);
  EXPECT_EQ(mode_of(dir / "ca_key.pem"), 0600u);
  EXPECT_THAT(read_file(dir / "ca_key.pem"), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(FileCertAuthority::from_file(dir / "ca_key.pem").fingerprint(), ca.fingerprint());

  const SecretString password("pw");
  ca.save_to_file(dir / "enc.pem", password);
  EXPECT_THAT(read_file(dir / "enc.pem"), HasSubstr("ENCRYPTED PRIVATE KEY"));
  EXPECT_EQ(FileCertAuthority::from_file(dir / "enc.pem", password).fingerprint(), ca.fingerprint());
  EXPECT_THROW(FileCertAuthority::from_file(dir / "enc.pem"), ValueError);
}

TEST(FileCertAuthority, ExclusiveSaveNeverReplacesAnything) {
  TempDir dir;
  const auto ca = FileCertAuthority::generate();
  { std::ofstream(dir / "existing") << "keep me"; }
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* name : {"existing", "dangling"}) {
    EXPECT_THROW(ca.save_to_file(dir / name, std::nullopt, true), fs::filesystem_error) << name;
  }
  EXPECT_EQ(read_file(dir / "existing"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Two racing generations: exactly one wins.
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        FileCertAuthority::generate().save_to_file(dir / "raced.pem", std::nullopt, true);
        ++wins;
      } catch (const fs::filesystem_error&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(FileCertAuthority, RefusesKeysOfOtherAlgorithms) {
  TempDir dir;
  write_p256_pem(dir / "p256.pem");
  EXPECT_THAT([&] { FileCertAuthority::from_file(dir / "p256.pem"); },
              ThrowsMessage<ValueError>(HasSubstr("Expected Ed25519 private key, got EC")));
}

TEST(KeyFiles, InspectionReportsEachProblemWithoutKeyMaterial) {
  TempDir dir;
  const auto ca = FileCertAuthority::generate();
  ca.save_to_file(dir / "good.pem");
  ca.save_to_file(dir / "loose.pem");
  fs::permissions(dir / "loose.pem", fs::perms(0644));
  write_p256_pem(dir / "p256.pem");
  { std::ofstream(dir / "junk.pem") << "not a key"; }
  fs::permissions(dir / "p256.pem", fs::perms(0600));
  fs::permissions(dir / "junk.pem", fs::perms(0600));

  struct Case {
    std::string path;
    bool exists, ok, perms_ok;
    std::string error;
  };
  const Case cases[] = {
      {"", false, false, true, "no key path set"},
      {(dir / "missing.pem").string(), false, false, true, "file not found"},
      {dir.path().string(), false, false, true, "file not found"},
      {(dir / "good.pem").string(), true, true, true, ""},
      {(dir / "loose.pem").string(), true, true, false, ""},
      {(dir / "p256.pem").string(), true, false, true, "not an Ed25519 private key"},
      {(dir / "junk.pem").string(), true, false, true, "not a readable, unencrypted private key PEM"},
  };
  for (const auto& c : cases) {
    const KeyFileInfo info = inspect_key_file(c.path);
    EXPECT_EQ(info.exists, c.exists) << c.path;
    EXPECT_EQ(info.ok, c.ok) << c.path;
    EXPECT_EQ(info.perms_ok, c.perms_ok) << c.path;
    EXPECT_EQ(info.error, c.error) << c.path;
    EXPECT_EQ(info.fingerprint, c.ok ? ca.fingerprint() : "") << c.path;
  }
}

TEST(KeyFiles, CreateRefusesMissingFolderAndExistingFile) {
  TempDir dir;
  const CreatedKeyFile created = create_key_file((dir / "new.pem").string());
  EXPECT_EQ(created.fingerprint, inspect_key_file(created.path).fingerprint);
  EXPECT_THROW(create_key_file(created.path), fs::filesystem_error);
  EXPECT_THAT([&] { create_key_file((dir / "no/such/k.pem").string()); },
              ThrowsMessage<ValueError>(HasSubstr("folder does not exist: ")));
  EXPECT_THAT([] { create_key_file(""); }, ThrowsMessage<ValueError>(HasSubstr("no key path given")));
}

std::string fingerprint_of(InMemoryP256Signer& signer) {
  const auto key = ossl::public_key_from_spki_der(signer.public_key_spki_der());
  return key_fingerprint(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
}

TEST(DigestCertAuthority, ConstructionRequiresP256KeyOnTheAllowedList) {
  auto signer = std::make_shared<InMemoryP256Signer>();
  const std::string fp = fingerprint_of(*signer);
  const std::string other = "SHA256:" + std::string(64, 'a');
  EXPECT_EQ(DigestCertAuthority(signer, Json::array({other, fp})).fingerprint(), fp);

  struct Case {
    std::optional<Json> allowed;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "allowed fingerprints must be a list of SHA256:<64 hex> entries"},
      {Json("not a list"), "allowed fingerprints must be a list of SHA256:<64 hex> entries"},
      {Json::array({fp, "SHA256:ABC"}), "allowed fingerprints must be a list of SHA256:<64 hex> entries"},
      {Json::array(), "remote CA key " + fp + " is not in the allowed fingerprints"},
      {Json::array({other}), "remote CA key " + fp + " is not in the allowed fingerprints"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { DigestCertAuthority(signer, c.allowed); },
                ThrowsMessage<ValueError>(c.error));
  }

  const auto ed = ossl::generate_ed25519();
  EXPECT_THAT(
      [&] {
        DigestCertAuthority(std::make_shared<testing::FixedKeySigner>(ossl::public_key_spki_der(ed.get())),
                            Json::array({fp}));
      },
      ThrowsMessage<ValueError>("remote CA key must be ECDSA P-256"));
  EXPECT_THAT(
      [&] { DigestCertAuthority(std::make_shared<testing::FixedKeySigner>(Bytes{1, 2, 3}), Json::array({fp})); },
      ThrowsMessage<ValueError>("remote CA key is not a valid public key"));
}

TEST(DigestCertAuthority, ForeignOrMalformedSignatureIssuesNothing) {
  auto signer = std::make_shared<InMemoryP256Signer>();
  DigestCertAuthority ca(signer, Json::array({fingerprint_of(*signer)}));
  const Bytes user(32, 7);
  EXPECT_EQ(ca.sign_cert(user, "id", {"u"}).size() > 356u, true);

  const auto other = ossl::generate_p256();
  const std::vector<std::function<Bytes(Bytes, ByteView)>> tampers = {
      [&](Bytes, ByteView digest) { return ossl::ecdsa_sign_digest(other.get(), digest); },
      [](Bytes, ByteView) { return Bytes{0x30, 0x03, 0x02, 0x01}; },
      [](Bytes sig, ByteView) { sig.push_back(0); return sig; },  // trailing garbage
      [](Bytes, ByteView) { return Bytes{}; },
  };
  for (const auto& tamper : tampers) {
    signer->tamper = tamper;
    EXPECT_THROW(ca.sign_cert(user, "id", {"u"}), RemoteSignatureError);
  }
  // The signer's own errors keep their meaning.
  signer->tamper = [](Bytes, ByteView) -> Bytes { throw std::runtime_error("network down"); };
  EXPECT_THAT([&] { ca.sign_cert(user, "id", {"u"}); },
              ThrowsMessage<std::runtime_error>("network down"));
}

TEST(NullCertAuthority, RefusesWithReasonAndReportsUninitialized) {
  NullCertAuthority ca("CA key file not found: /x");
  EXPECT_THAT([&] { ca.sign_cert(Bytes(32, 1), "id", {"u"}); },
              ThrowsMessage<ValueError>("CA cannot sign — CA key file not found: /x. Check the key "
                                        "source in Settings, then restart the CA."));
  EXPECT_EQ(ca.fingerprint(), "SHA256:uninitialized");
  EXPECT_TRUE(ca.public_key_bytes().empty());
  EXPECT_FALSE(ca.is_unlocked());
  EXPECT_EQ(NullCertAuthority().reason(), "CA key not initialized");
}

// A token-backed CA as far as the trust rules care: a serial and a fingerprint.
class TokenCA final : public CertAuthority {
 public:
  TokenCA(std::uint32_t serial, std::string fp) : serial_(serial), fp_(std::move(fp)) {}
  Bytes sign_cert(ByteView, std::string_view, const std::vector<std::string>&, std::int64_t) override {
    return {};
  }
  Bytes public_key_bytes() const override { return {}; }
  std::string fingerprint() const override { return fp_; }
  CAKeyType key_type() const override { return CAKeyType::P256; }
  std::uint32_t serial() const override { return serial_; }

 private:
  std::uint32_t serial_;
  std::string fp_;
};

TEST(TrustLock, RemovedKeyRefusalOnlyForTokenKeysOffTheList) {
  const std::string fp = "SHA256:" + std::string(64, 'b');
  const TokenCA token(12345, fp);
  const TokenCA no_serial(0, fp);
  const NullCertAuthority fail_closed;
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(removed_key_refusal(List(), token), "");
  EXPECT_EQ(removed_key_refusal(List({fp}), token), "");
  EXPECT_EQ(removed_key_refusal(List(std::vector<std::string>{}), token), REMOVED_KEY_REFUSAL);
  EXPECT_EQ(removed_key_refusal(List({"SHA256:" + std::string(64, 'c')}), token), REMOVED_KEY_REFUSAL);
  EXPECT_EQ(removed_key_refusal(List(std::vector<std::string>{}), no_serial), "");
  EXPECT_EQ(removed_key_refusal(List(std::vector<std::string>{}), fail_closed), "");
  EXPECT_FALSE(ca_is_yubikey(fail_closed));

  // Re-entrant: removing a key locks the CA while the lock is already held.
  std::lock_guard outer(TRUST_LOCK);
  std::lock_guard inner(TRUST_LOCK);
}

TEST(AllowedKeys, ThreeStatesStayDistinct) {
  const std::string a = "SHA256:" + std::string(64, 'a');
  const std::string b = "SHA256:" + std::string(64, 'b');
  EXPECT_FALSE(parse_yubikey_keys(std::nullopt).keys.has_value());
  const AllowedKeys empty = parse_yubikey_keys(Json::array());
  ASSERT_TRUE(empty.keys.has_value());
  EXPECT_TRUE(empty.keys->empty());
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(*parse_yubikey_keys(Json::array({a, b, a})).keys, (std::vector<std::string>{a, b}));

  const AllowedKeys text = parse_yubikey_keys(Json(a));
  EXPECT_EQ(text.error, "yubikey_keys must be a list of SHA256:<64 hex> fingerprints");
  EXPECT_TRUE(text.keys && text.keys->empty());
  std::string upper = "SHA256:" + std::string(64, 'A');
  const AllowedKeys bad = parse_yubikey_keys(Json::array({a, upper}));
  EXPECT_EQ(bad.error, "yubikey_keys has an entry that is not SHA256:<64 lowercase hex>: '" + upper + "'");
  EXPECT_TRUE(bad.keys && bad.keys->empty());
  EXPECT_EQ(rename_key_in_error(bad.error, "kms_key_fingerprints").rfind("kms_key_fingerprints has", 0), 0u);
}

}  // namespace
}  // namespace ca_service::core
