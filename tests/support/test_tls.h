#pragma once

#include <filesystem>

namespace ca_service::testing {

// PEM files for TLS tests, all P-256: a test CA, a server certificate for 127.0.0.1 and
// localhost and a client certificate issued by it, and a second, unrelated CA.
struct TestTlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path client_cert;
  std::filesystem::path client_key;
  std::filesystem::path other_ca_cert;
};

// Generates the files in `dir` (valid from an hour ago for a day). Throws on OpenSSL errors.
TestTlsFiles write_test_tls_files(const std::filesystem::path& dir);

}  // namespace ca_service::testing
