#pragma once

// A local stand-in for AWS KMS: HTTPS on 127.0.0.1 with a throw-away test CA, the JSON 1.1
// protocol for GetPublicKey and Sign, real P-256 keys, and a SigV4 check of every request
// against the one set of credentials it knows. Faults can be injected per operation to play
// each way a real call can fail.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ca_service/base/bytes.h"

namespace ca_service::testing {

class FakeKms {
 public:
  // The credentials the fake accepts (give them to the client through the environment or a
  // CredentialSource).
  static constexpr const char* ACCESS_KEY_ID = "AKIDFAKEKMSTEST00001";
  static constexpr const char* SECRET_ACCESS_KEY = "fakeKmsSecret/never+in+any+log/0123456789";

  enum class Operation { GetPublicKey, Sign };

  struct Fault {
    enum class Kind {
      ServiceError,      // answer `status` with an AWS error body {code, message}
      Drop,              // read the request, close the connection without answering
      Stall,             // read the request, say nothing for `stall`, then close
      OtherKeyId,        // GetPublicKey answers for another key id
      OtherKeySpec,      // GetPublicKey answers KeySpec RSA_2048
      ChangedPublicKey,  // GetPublicKey answers a different P-256 public key
      ForeignSignature,  // Sign answers a valid signature by another key
    };
    Kind kind = Kind::ServiceError;
    int status = 400;
    std::string code = "AccessDeniedException";
    std::string message = "User is not authorized to perform: kms:Sign";
    std::chrono::milliseconds stall{3000};
  };

  FakeKms();
  ~FakeKms();
  FakeKms(const FakeKms&) = delete;
  FakeKms& operator=(const FakeKms&) = delete;

  // "https://127.0.0.1:<port>", for AWS_ENDPOINT_URL_KMS.
  std::string endpoint() const;
  // The test CA's certificate, for AWS_CA_BUNDLE.
  std::filesystem::path ca_bundle() const;

  // A new ECC_NIST_P256 SIGN_VERIFY key; its full ARN.
  std::string create_key(const std::string& region = "eu-west-1");
  Bytes public_key_spki_der(const std::string& arn) const;

  // The next `times` requests for `op` get the fault (negative: every request until cleared).
  void inject(Operation op, Fault fault, int times = 1);
  void clear_faults();

  // Correctly signed requests that reached the operation (faulted ones included).
  int requests(Operation op) const;
  // Requests refused because their SigV4 signature, date or credentials did not check out.
  int rejected_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ca_service::testing
