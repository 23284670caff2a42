/*
 * Builds a small PKI in memory with OpenSSL and writes the parts a TLS test needs as PEM files.
 * Every certificate comes from one routine that fills in the fields, adds the extensions for its
 * kind and signs last, either with its own key or with that of an issuer made earlier. The CA
 * therefore has to exist before the server and client certificates. The second CA signs neither of
 * them, so it serves for tests where trust must fail.
 */
#include "test_tls.h"

#include <stdexcept>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ca_service/base/ossl.h"

namespace ca_service::testing {
namespace {

void check_tls_step(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string(what) + ": " + ossl::last_error());
}

// The context gives OpenSSL both certificates, from which it works out values such as "hash" and
// "keyid:always". X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid: " + ossl::last_error());
  check_tls_step(X509_add_ext(cert, ext, -1), "X509_add_ext");
  X509_EXTENSION_free(ext);
}

struct Issued {
  ossl::EvpPkey key;
  ossl::X509Ptr cert;
};

enum class Kind { ca, server, client };

// A null `issuer` makes a self-signed certificate: the certificate then names itself as issuer and
// is signed with its own new key.
Issued issue(const char* common_name, Kind kind, const Issued* issuer) {
  Issued out{ossl::generate_p256(), ossl::X509Ptr(X509_new())};
  X509* cert = out.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  check_tls_step(X509_set_version(cert, 2), "X509_set_version");
  const Bytes serial = ossl::random_bytes(8);
  ossl::Bignum bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert));
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  check_tls_step(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "X509_set_issuer_name");
  check_tls_step(X509_set_pubkey(cert, out.key.get()), "X509_set_pubkey");
  // The identifier is a hash of the public key, so the key must be set before this line. The
  // authority identifier is copied from the issuer's subject identifier, which the issuer got here
  // when it was made.
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  switch (kind) {
    case Kind::ca:
      add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::server:
      add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      add_ext(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      break;
    case Kind::client:
      add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer_cert, NID_ext_key_usage, "clientAuth");
      break;
  }
  const EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
  // Signing comes last because the signature covers every field above. X509_sign returns the
  // signature's length and not 1, so check_tls_step does not fit here.
  if (X509_sign(cert, const_cast<EVP_PKEY*>(signer), EVP_sha256()) <= 0) {
    throw std::runtime_error("X509_sign: " + ossl::last_error());
  }
  return out;
}

void write_cert(const std::filesystem::path& path, const Issued& issued) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) throw std::runtime_error("cannot write " + path.string());
  check_tls_step(PEM_write_bio_X509(bio.get(), issued.cert.get()), "PEM_write_bio_X509");
}

// The null cipher and passphrase arguments leave the key unencrypted in the file, so it loads
// without a prompt.
void write_key(const std::filesystem::path& path, const Issued& issued) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) throw std::runtime_error("cannot write " + path.string());
  check_tls_step(PEM_write_bio_PrivateKey(bio.get(), issued.key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr),
        "PEM_write_bio_PrivateKey");
}

}  // namespace

TestTlsFiles write_test_tls_files(const std::filesystem::path& dir) {
  // Neither CA key is written out: both are gone on return, and no further certificate can be
  // issued under these CAs.
  const Issued ca = issue("ca_service test CA", Kind::ca, nullptr);
  const Issued server = issue("127.0.0.1", Kind::server, &ca);
  const Issued client = issue("ca_service test client", Kind::client, &ca);
  const Issued other = issue("unrelated test CA", Kind::ca, nullptr);
  TestTlsFiles files{dir / "ca.pem",         dir / "server.pem", dir / "server.key",
                     dir / "client.pem",     dir / "client.key", dir / "other_ca.pem"};
  write_cert(files.ca_cert, ca);
  write_cert(files.server_cert, server);
  write_key(files.server_key, server);
  write_cert(files.client_cert, client);
  write_key(files.client_key, client);
  write_cert(files.other_ca_cert, other);
  return files;
}

}  // namespace ca_service::testing
