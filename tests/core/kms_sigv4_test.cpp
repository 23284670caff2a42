// The AWS SigV4 test suite (header signing): every case must give the expected canonical
// request, string to sign, signature and Authorization header.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/core/custody/kms/sigv4.h"

namespace ca_service::core::kms {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as stored, which matters because the results are compared exactly.
// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// request.txt: "METHOD target HTTP/1.1", header lines (a line starting with whitespace continues
// the previous value), an empty line, the body.
SigV4Request parse_request(const std::string& text) {
  SigV4Request request;
  std::size_t pos = text.find('\n');
  const std::string first = text.substr(0, pos);
  const std::size_t space = first.find(' ');
  request.method = first.substr(0, space);
  // Searching for " HTTP/" from the right lets the target itself contain spaces. For "GET /a?x=1
  // HTTP/1.1" the first space is at 3 and the match at 10, so six characters from index 4 give
  // "/a?x=1".
  const std::string target = first.substr(space + 1, first.rfind(" HTTP/") - space - 1);
  const std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  // Here pos is the newline that ended the previous line, and npos means the text is used up.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // The empty line ends the headers, and what follows is taken whole as the body, newlines
    // included.
    if (line.empty()) {
      if (pos != std::string::npos) request.body = text.substr(pos + 1);
      break;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // The newline and leading whitespace stay in the value, so folding them is left to the
      // signer. A continuation needs a header before it.
      request.headers.back().value += "\n" + line;
    } else {
      const std::size_t colon = line.find(':');
      // The value is not trimmed either, so a space after the colon reaches the signer.
      request.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
  }
  return request;
}

std::string authorization_of(const std::string& signed_request) {
  std::istringstream in(signed_request);
  for (std::string line; std::getline(in, line);) {
    // "Authorization:" is 14 characters long; the rest of the line is compared untrimmed.
    if (line.rfind("Authorization:", 0) == 0) return line.substr(14);
  }
  return {};
}

TEST(SigV4, AwsHeaderSigningSuite) {
  const fs::path root = CA_SIGV4_VECTORS_DIR;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const fs::path dir = entry.path();
    SCOPED_TRACE(dir.filename().string());
    const Json context = parse_json(read_text(dir / "context.json"));
    AwsCredentials credentials;
    credentials.access_key_id = context["credentials"]["access_key_id"].get<std::string>();
    credentials.secret_access_key =
        SecretString(context["credentials"]["secret_access_key"].get<std::string>());
    if (context["credentials"].contains("token")) {
      credentials.session_token = SecretString(context["credentials"]["token"].get<std::string>());
    }
    SigV4Options options;
    options.region = context["region"].get<std::string>();
    options.service = context["service"].get<std::string>();
    // The first 19 characters run up to the seconds, so "2015-08-30T12:36:00Z" becomes
    // "2015-08-30T12:36:00+00:00".
    options.time = parse_ca_timestamp(
        context["timestamp"].get<std::string>().substr(0, 19) + "+00:00");
    options.normalize_path = context["normalize"].get<bool>();
    options.add_content_sha256 = context["sign_body"].get<bool>();
    // The context states the opposite sense, and a case without the key signs the token.
    options.sign_session_token = !context.value("omit_session_token", false);

    const SigV4Result result = sigv4_sign(parse_request(read_text(dir / "request.txt")),
                                          credentials, options);
    EXPECT_EQ(result.canonical_request, read_text(dir / "header-canonical-request.txt"));
    EXPECT_EQ(result.string_to_sign, read_text(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(result.signature, read_text(dir / "header-signature.txt"));
    // This must stop the test, because back() on an empty list is undefined.
    ASSERT_FALSE(result.added_headers.empty());
    EXPECT_EQ(result.added_headers.back().name, "Authorization");
    EXPECT_EQ(result.added_headers.back().value,
              authorization_of(read_text(dir / "header-signed-request.txt")));
    ++cases;
  }
  // Without a minimum count, a folder with no cases in it would pass.
  EXPECT_GE(cases, 38);
}

}  // namespace
}  // namespace ca_service::core::kms
