/*
 * Keeps an Ed25519 key, fresh or kept in a PEM file, and signs JSON messages with it. Signing
 * hashes the canonical dump of a message without its signature member, signs that digest, and
 * attaches the signature together with an id hashed from the public key.
 */
#include "gateway_signer.h"

#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ca_service/base/bytes.h"

namespace ca_service::testing {

GatewaySigner::GatewaySigner(ossl::EvpPkey key) : key_(std::move(key)) {}

GatewaySigner GatewaySigner::generate() { return GatewaySigner(ossl::generate_ed25519()); }

GatewaySigner GatewaySigner::load_or_create(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) {
    ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read gateway key " + path.string());
    ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can also hold RSA or EC keys, which parse without error, so the type is checked too.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
      throw std::runtime_error("not an Ed25519 private key: " + path.string());
    }
    return GatewaySigner(std::move(key));
  }
  GatewaySigner signer = generate();
  ossl::Bio mem(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(mem.get(), signer.key_.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    throw std::runtime_error("cannot encode the gateway key: " + ossl::last_error());
  }
  char* data = nullptr;
  // The pointer leads into mem's own buffer, so mem must live until the write is done.
  const long size = BIO_get_mem_data(mem.get(), &data);
  // O_EXCL makes the open fail if the file has appeared since the exists() check, so an existing
  // key is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw std::runtime_error("cannot create gateway key " + path.string());
  const bool ok = ::write(fd, data, static_cast<std::size_t>(size)) == size;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write gateway key " + path.string());
  return signer;
}

std::string GatewaySigner::public_key_b64() const {
  return base64_encode(ossl::ed25519_raw_public(key_.get()));
}

std::string GatewaySigner::signer_id() const {
  return ossl::sha256_hex(ossl::ed25519_raw_public(key_.get()));
}

void GatewaySigner::sign(Json& message) const {
  // Has to come before the dump; otherwise signing a message twice would cover the old signature.
  message.erase("gateway_sig");
  const Bytes digest = ossl::sha256(as_bytes(dump_canonical(message)));
  Json envelope = Json::object();
  envelope["signer_id"] = signer_id();
  envelope["signature"] = base64_encode(ossl::ed25519_sign(key_.get(), digest));
  message["gateway_sig"] = std::move(envelope);
}

}  // namespace ca_service::testing
