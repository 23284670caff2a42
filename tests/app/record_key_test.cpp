/*
 * Exercises the record key from both ends: loading it from a PEM file through load_record_signer,
 * and creating it with the real binary's --generate-record-key command. The loader tests build key
 * files with pem_of, point a configuration at them with with_key, and check either the signer that
 * comes back or the error text. The command tests run the binary in a child process and feed the
 * file it wrote back into the same loader, so the printed identity is compared with the one a
 * running service would use.
 */
#include "ca_service/app/record_key.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PEM PKCS#8 of `key`, encrypted under `password` when one is given.
std::string pem_of(const EVP_PKEY* key, const char* password = nullptr) {
  // With no password the cipher stays null and OpenSSL writes a plain PKCS#8 block; with one, the
  // key is encrypted under AES-256-CBC.
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* cipher = password != nullptr ? EVP_aes_256_cbc() : nullptr;
  const int len = password != nullptr ? static_cast<int>(std::strlen(password)) : 0;
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, const_cast<char*>(password), len,
                                          nullptr, nullptr),
            1);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

CAConfig with_key(const fs::path& path) {
  CAConfig c;
  c.permchain_record_key = path.string();
  return c;
}

// An unset key is not a loading error: the call returns a signer, and the failure comes only when
// its key or a signature is asked for.
TEST(LoadRecordSigner, UnsetGivesThePlaceholderThatRefusesEveryUse) {
  const auto signer = load_record_signer(CAConfig{});
  EXPECT_THROW(signer->public_key_raw(), chain::SignerUnavailable);
  EXPECT_THROW(signer->sign(Bytes{1, 2, 3}), chain::SignerUnavailable);
}

TEST(LoadRecordSigner, SignsWithTheKeyInTheFile) {
  TempDir dir;
  const ossl::EvpPkey key = ossl::generate_p256();
  // The temporary stream is closed at the end of this statement, so the whole PEM is on disk
  // before the loader opens it.
  std::ofstream(dir / "record.pem") << pem_of(key.get());
  const auto signer = load_record_signer(with_key(dir / "record.pem"));
  EXPECT_EQ(signer->public_key_raw(), ossl::p256_uncompressed_point(key.get()));
  const Bytes message{'c', 'a', 'n', 'o', 'n'};
  // Verification uses a key rebuilt from the raw point alone, which shows that the published bytes
  // are enough to check a signature.
  const ossl::EvpPkey pub = ossl::p256_public_from_point(signer->public_key_raw());
  EXPECT_TRUE(ossl::ecdsa_sha256_verify(pub.get(), message, signer->sign(message)));
}

TEST(LoadRecordSigner, RefusesUnusableKeysNamingPathAndReasonButNeverTheKey) {
  TempDir dir;
  const ossl::EvpPkey p256 = ossl::generate_p256();
  const std::string secret_pem = pem_of(p256.get());
  const ossl::EvpPkey ed25519 = ossl::generate_ed25519();
  const ossl::EvpPkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  fs::create_directory(dir / "a_directory");
  // A blocking open of a FIFO waits for a writer, and none exists here, so a loader that opened it
  // that way before checking the file type would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string contents;  // not written when empty
    std::string reason;
  };
  // huge.pem starts with a valid key and is padded with newlines past the limit, so its size is
  // the reason to refuse it. The last two cases separate a wrong key type from an EC key on the
  // wrong curve.
  const Case cases[] = {
      {"missing.pem", "", "file not found"},
      {"a_directory", "", "cannot read"},
      {"fifo.pem", "", "not a regular file (a FIFO, socket or device)"},
      {"huge.pem", secret_pem + std::string(MAX_RECORD_KEY_FILE_BYTES, '\n'),
       "file too large (over 64 KiB"},
      {"garbage.pem", "not a key\n", "cannot load the CA record key"},
      {"public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "cannot load the CA record key"},
      {"encrypted.pem", pem_of(p256.get(), "pass phrase"), "cannot load the CA record key"},
      {"ed25519.pem", pem_of(ed25519.get()), "must be P-256"},
      {"p384.pem", pem_of(p384.get()), "unsupported curve"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.file;
    // Empty contents leave the path alone: missing.pem stays absent, and the directory and FIFO
    // made above are not opened for writing.
    if (!c.contents.empty()) std::ofstream(path) << c.contents;
    try {
      load_record_signer(with_key(path));
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string())) << c.file;
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.file;
      // The PEM header words stand for leaked file contents; they would show up if an error
      // message quoted the key text.
      EXPECT_THAT(e.what(), Not(HasSubstr("PRIVATE KEY"))) << c.file;
    }
  }
}

class GenerateRecordKey : public ::testing::Test {
 protected:
  testing::CommandResult run(const fs::path& path) {
    // Both variables point into the temporary directory, so the child does not pick up the
    // configuration of whoever runs the tests.
    return testing::run_command(
        {CA_SERVICE_BINARY, "--generate-record-key", path.string()}, {}, std::chrono::seconds(30),
        {{"XDG_CONFIG_HOME", dir_.path().string()}, {"HOME", dir_.path().string()}});
  }
  TempDir dir_;
};

TEST_F(GenerateRecordKey, WritesAPrivateKeyAndPrintsTheIdentityTheSignerHas) {
  const fs::path key = dir_ / "record.pem";
  const auto created = run(key);
  ASSERT_EQ(created.exit_code, 0) << created.output;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::smatch fp;
  std::smatch pub;
  // Group 1 only anchors the match at the start of a line, so the value is in group 2. The
  // fingerprint is 32 bytes in hex; the public key is 04 plus 128 digits, a 65-byte uncompressed
  // point.
  ASSERT_TRUE(std::regex_search(created.output, fp,
                                std::regex("(^|\n)record_fingerprint=([0-9a-f]{64})\n")))
      << created.output;
  ASSERT_TRUE(
      std::regex_search(created.output, pub, std::regex("(^|\n)record_pub=(04[0-9a-f]{128})\n")))
      << created.output;
  const auto signer = load_record_signer(with_key(key));
  EXPECT_EQ(pub[2].str(), hex_encode(signer->public_key_raw()));
  EXPECT_EQ(fp[2].str(), chain::signer_fingerprint(*signer));
  // The fingerprint can also be recomputed from the printed public key alone, without the private
  // file.
  EXPECT_EQ(fp[2].str(), chain::fingerprint_raw(hex_decode(pub[2].str())));
}

TEST_F(GenerateRecordKey, NeverReplacesAnythingAtThePath) {
  const fs::path key = dir_ / "record.pem";
  ASSERT_EQ(run(key).exit_code, 0);
  const std::string before = read_text(key);
  const auto again = run(key);
  EXPECT_EQ(again.exit_code, 2) << again.output;
  EXPECT_THAT(again.output,
              HasSubstr("Refusing to overwrite existing record key: " + key.string()));
  // A refused run must not print an identity, or a caller could record one for a key that was
  // never created.
  EXPECT_THAT(again.output, Not(HasSubstr("record_pub=")));
  EXPECT_EQ(read_text(key), before);

  // A dangling link is refused too: its target is not created.
  fs::create_symlink(dir_ / "target.pem", dir_ / "link.pem");
  EXPECT_EQ(run(dir_ / "link.pem").exit_code, 2);
  EXPECT_FALSE(fs::exists(dir_ / "target.pem"));

  // Status 2 is kept for "something is already there"; a missing parent folder fails with a
  // different non-zero status, so callers can tell the two apart.
  const auto no_folder = run(dir_ / "missing" / "record.pem");
  EXPECT_NE(no_folder.exit_code, 0);
  EXPECT_NE(no_folder.exit_code, 2);
}

}  // namespace
}  // namespace ca_service
