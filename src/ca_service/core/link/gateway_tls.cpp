/*
 * Turns the gateway link's TLS settings into OpenSSL state in two steps. make_gateway_tls_context
 * picks one trust mode for the whole context (no verification, one custom CA file, or the system
 * store with a fallback bundle) and then adds the client certificate. prepare_gateway_tls_peer
 * sets the server name and the name check on a single SSL object, so it has to run before that
 * connection's handshake. OpenSSL failures that stop the setup go through fail(), which throws
 * TlsSetupError.
 */
#include "ca_service/core/link/gateway_tls.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "ca_service/base/logging.h"

namespace ca_service::core {
namespace {

auto logger() { return get_logger("ca_service.core.ws_client"); }

// Call it straight after the failing OpenSSL call, since the text comes from OpenSSL's last error
// and another call could change that.
[[noreturn]] void fail(const std::string& what) {
  throw TlsSetupError(what + ": " + ossl::last_error("unknown OpenSSL error"));
}

// OpenSSL loads hashed CA directories lazily, so an empty object list does not yet mean an
// empty store: look for hashed entries ("0a1b2c3d.0") in the default directories as well.
bool default_store_is_empty(SSL_CTX* ctx) {
  // Certificates read from the default CA file are already objects here, so the directories are
  // searched only when there are none.
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))) > 0) return false;
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  std::string dirs = env != nullptr ? env : X509_get_default_cert_dir();
  std::size_t start = 0;
  // Splits the list at colons. For "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends; an empty
  // list gives one pass with an empty name, which is skipped.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path dir = dirs.substr(start, end - start);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Only the shape of the name counts: "0a1b2c3d.0" has ten characters with the dot at index
        // 8, while "ca-certificates.crt" does not match.
        if (name.size() >= 10 && name[8] == '.') return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// Clears the strict bit alone, so chain and expiry checks stay on. SSL objects take over these
// parameters when created, so this must happen before the context is used.
void clear_strict_flag(SSL_CTX* ctx) {
  X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
}

}  // namespace

SslCtx make_gateway_tls_context(const GatewayTlsSettings& settings) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) fail("cannot create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  // Takes precedence over ca_file: when both are set, the CA file is not even loaded.
  if (settings.insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    logger()->warn(
        "TLS verification DISABLED \u2014 connection is NOT authenticated. Only use for dev / "
        "self-signed testing.");
  } else if (!settings.ca_file.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file.c_str(), nullptr) != 1) {
      fail("cannot load TLS CA file " + settings.ca_file);
    }
    clear_strict_flag(ctx.get());
    logger()->info("TLS using custom CA bundle: {}", settings.ca_file);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A missing default file or directory only leaves the store empty; that is handled below.
    SSL_CTX_set_default_verify_paths(ctx.get());
    // Drops errors left by missing default paths, so that a later fail() does not report them as
    // its own cause.
    ERR_clear_error();
    // The shipped bundle replaces an empty system store and is never added to one that holds
    // certificates.
    if (default_store_is_empty(ctx.get())) {
      std::error_code ec;
      const auto& bundle = settings.fallback_ca_file;
      if (!bundle.empty() && std::filesystem::is_regular_file(bundle, ec)) {
        if (SSL_CTX_load_verify_locations(ctx.get(), bundle.c_str(), nullptr) != 1) {
          fail("cannot load the shipped CA bundle " + bundle.string());
        }
        logger()->info("System trust store is empty; using the shipped CA bundle: {}",
                       bundle.string());
      } else {
        // Does not throw: verification stays on with nothing to trust, so the failure shows up in
        // the handshake.
        logger()->warn(
            "System trust store is empty and no shipped CA bundle was found; TLS verification "
            "will fail. Set [ca].tls_ca_file to a CA bundle.");
      }
    }
    clear_strict_flag(ctx.get());
  }

  if (!settings.cert_file.empty() && !settings.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.cert_file.c_str()) != 1) {
      fail("cannot load TLS client certificate " + settings.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      fail("cannot load TLS client key " + settings.key_file);
    }
    // Needs both the certificate and the key loaded, hence its place after them.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      fail("TLS client key does not match " + settings.cert_file);
    }
    logger()->info("mTLS client cert loaded: {}", settings.cert_file);
  }
  return ctx;
}

void prepare_gateway_tls_peer(SSL* ssl, const std::string& host, bool verify) {
  // An IP literal is checked against the certificate's IP addresses and never sent as SNI.
  const bool is_ip = [&] {
    // Used only as a parser: a non-null result means an IPv4 or IPv6 literal, and the allocated
    // value is freed at once.
    auto* addr = a2i_IPADDRESS(host.c_str());
    if (addr == nullptr) return false;
    ASN1_OCTET_STRING_free(addr);
    return true;
  }();
  ERR_clear_error();
  // The server name is sent even without verification, because a server may choose its certificate
  // by it.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) fail("cannot set TLS server name");
  if (!verify) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" still matches "gw.example.com", but one for "g*.example.com"
  // does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) fail("cannot set the TLS host name check for " + host);
}

std::filesystem::path default_fallback_ca_bundle() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means "no bundle" to make_gateway_tls_context, so a failure here is not an
  // error.
  if (ec) return {};
  const auto dir = exe.parent_path();
  for (const auto& candidate :
       {dir / "ca-bundle.pem", dir / ".." / "share" / "ca_service" / "ca-bundle.pem"}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace ca_service::core
