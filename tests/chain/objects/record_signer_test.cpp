/*
 * Checks which keys the software record signer accepts and what it produces with them, and that
 * the hardware signer refuses to work. Helpers generate OpenSSL keys and turn them into PEM bytes,
 * which from_pem then loads or refuses. A loaded signer is checked against the chain's own
 * verification, so fingerprint, raw public key and signature have to agree with each other.
 */
#include "ca_service/chain/objects/record_signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/pem.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// With a curve it makes an EC key, without one a 2048-bit key such as RSA. The caller owns the
// result through EvpPkey.
ossl::EvpPkey generate(const char* type, const char* curve = nullptr) {
  // EVP_PKEY_Q_keygen takes its last argument through C varargs, where nothing converts types. The
  // bit count must therefore be passed as size_t, and a plain int would be read wrongly on
  // platforms where the sizes differ.
  EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(2048));
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return ossl::EvpPkey(key);
}

ossl::EvpPkey generate_ed25519() { return ossl::generate_ed25519(); }

// Writes PKCS#8 PEM. Without a pass phrase the cipher is null, which makes OpenSSL write the key
// unencrypted.
Bytes pem_of(const EVP_PKEY* key, const char* passphrase = nullptr) {
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
  const int len = passphrase ? static_cast<int>(std::strlen(passphrase)) : 0;
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), cipher,
                                    const_cast<char*>(passphrase), len, nullptr, nullptr) != 1) {
    throw std::runtime_error("PEM encoding failed");
  }
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes are copied into the result before
  // the BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + size);
}

TEST(SoftwareRecordSigner, RefusesEveryKeyButAnUnencryptedP256) {
  struct Case {
    std::string name;
    Bytes pem;
    std::string error;
  };
  // P-384 is an EC key like P-256, so it gets past the key type and is refused by curve, with a
  // message of its own. The text is matched as a substring, leaving room for further detail.
  const Case cases[] = {
      {"ed25519", pem_of(generate_ed25519().get()), "the CA record key must be P-256"},
      {"rsa", pem_of(generate("RSA").get()), "the CA record key must be P-256"},
      {"p384", pem_of(generate("EC", "P-384").get()), "unsupported curve: secp384r1"},
      // An encrypted key fails at once instead of asking for a pass phrase on a terminal.
      {"encrypted", pem_of(ossl::generate_p256().get(), "secret"), "cannot load the CA record key"},
      {"not pem", to_bytes("hello"), "cannot load the CA record key"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { SoftwareRecordSigner::from_pem(c.pem); },
                ThrowsMessage<ValueError>(HasSubstr(c.error)))
        << c.name;
  }
}

TEST(SoftwareRecordSigner, SignsUnderTheFingerprintOfItsRawKey) {
  const SoftwareRecordSigner signer = SoftwareRecordSigner::from_pem(pem_of(ossl::generate_p256().get()));
  const Bytes raw = signer.public_key_raw();
  // An uncompressed P-256 point is one 0x04 byte followed by two 32-byte coordinates, 65 bytes in
  // all.
  ASSERT_EQ(raw.size(), 65u);
  EXPECT_EQ(raw[0], 0x04);
  EXPECT_EQ(signer.fingerprint(), ossl::sha256_hex(raw));
  EXPECT_EQ(signer_fingerprint(signer), signer.fingerprint());

  const Bytes data = to_bytes("permrec1|1:x");
  const Bytes sig = signer.sign(data);
  // nullopt means the signature was accepted. The second call keeps key, signature and fingerprint
  // and changes just the data, so its refusal shows that the signature is bound to the signed
  // bytes.
  EXPECT_EQ(chain::verify_with_identity(raw, data, sig, signer.fingerprint()), std::nullopt);
  EXPECT_EQ(chain::verify_with_identity(raw, to_bytes("other"), sig, signer.fingerprint()),
            "bad_signature");
}

TEST(HardwareRecordSigner, RefusesBothOperationsWithTheSettingToSet) {
  const HardwareRecordSigner signer;
  const std::string message = "the CA record signer is not configured (set permchain_record_key)";
  // Both operations give the same SignerUnavailable text, which names the setting an operator has
  // to fill in.
  EXPECT_THAT([&] { signer.sign(to_bytes("x")); }, ThrowsMessage<SignerUnavailable>(message));
  EXPECT_THAT([&] { signer.public_key_raw(); }, ThrowsMessage<SignerUnavailable>(message));
}

}  // namespace
}  // namespace ca_service::chain
