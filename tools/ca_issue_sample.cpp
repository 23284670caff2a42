// Signs one user certificate with a file CA key: ca_issue_sample KEY.pem USER.pub PRINCIPAL KEY_ID
// Prints the certificate line. A development aid for trying the signing core by hand.

#include <fstream>
#include <iostream>
#include <sstream>

#include "ca_service/base/bytes.h"
#include "ca_service/core/signing/file_ca.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: ca_issue_sample CA_KEY.pem USER_KEY.pub PRINCIPAL KEY_ID\n";
    return 2;
  }
  try {
    auto ca = ca_service::core::FileCertAuthority::from_file(argv[1]);
    std::ifstream pub(argv[2]);
    std::string type, b64;
    if (!(pub >> type >> b64) || type != "ssh-ed25519") {
      std::cerr << "user key must be an ssh-ed25519 public key line\n";
      return 1;
    }
    const auto cert = ca.sign_cert(ca_service::base64_decode_strict(b64), argv[4], {argv[3]});
    std::cout << ca_service::core::certificate_line(cert, argv[4]) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
