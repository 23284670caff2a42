// Every limit on what the CA reads from a helper process, a file or a card says which limit it
// was: an operator who meets one learns what to change, not a different story.

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/custody/kms/credentials.h"
#include "ca_service/core/custody/piv/piv_session.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/core/signing/file_ca.h"
#include "core/log_capture.h"
#include "support/process.h"

namespace ca_service::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A card that answers SELECT and then, to everything, "61 00: more is waiting", for ever.
class EndlessCard final : public piv::CardConnection {
 public:
  Bytes transmit(ByteView apdu) override {
    if (apdu.size() > 1 && apdu[1] == 0xA4) return {0x90, 0x00};
    return {0x00, 0x61, 0x00};
  }
};

// The message an operator sees for what `run` does: the error's text, else the log's lines.
std::string message_of(const std::function<void()>& run) {
  ca_service::testing::LogCapture log;
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  std::string lines;
  for (const std::string& line : log.lines()) lines += line + "\n";
  return lines;
}

TEST(ReadLimits, EachRefusalNamesTheLimitItMet) {
  const ca_service::testing::TempDir dir;
  const auto path = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(dir / "huge.pem") << std::string(MAX_KEY_FILE_BYTES + 1, '\n');
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "roots");
  ASSERT_EQ(::mkfifo((dir / "roots" / "fifo.cert").c_str(), 0600), 0);
  std::ofstream(dir / "roots" / "huge.cert") << std::string(MAX_ROOT_FILE_BYTES + 1, 'x');
  const kms::CredentialProcessLimits quick{300ms};

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {"credential_process printing more than it may",
       [] { kms::run_credential_process("/bin/sh -c 'head -c 2000000 /dev/zero'"); },
       "custom-process: its output was larger than 1 MiB, the most a credential_process may print"},
      {"credential_process running past its time",
       [&] { kms::run_credential_process("sleep 30", quick); },
       "custom-process: it did not finish within 0.3 s"},
      {"credential_process that closes its output but lingers",
       [&] { kms::run_credential_process("/bin/sh -c 'echo {}; exec >&-; exec sleep 30'", quick); },
       "custom-process: it did not finish within 0.3 s"},
      {"CA key file larger than a key file can be",
       [&] { FileCertAuthority::from_file(dir / "huge.pem"); },
       "CA key file too large: " + path("huge.pem") + " is over 64 KiB"},
      {"CA key file that is a FIFO",
       [&] { FileCertAuthority::from_file(dir / "fifo.pem"); },
       "CA key file " + path("fifo.pem") + " is not a regular file (a FIFO, socket or device)"},
      {"root certificate file that is a FIFO", [&] { PersistentRootStore roots(dir / "roots"); },
       "Failed to load root cert " + (dir / "roots" / "fifo.cert").string() +
           ": not a regular file"},
      {"root certificate file larger than a certificate can be",
       [&] { PersistentRootStore roots(dir / "roots"); },
       "Failed to load root cert " + (dir / "roots" / "huge.cert").string() +
           ": file is larger than 1 MiB"},
      {"card answer that never ends",
       [] {
         EndlessCard card;
         piv::PivSession(card).version();
       },
       "card answer still continues after 1024 GET RESPONSE commands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(message_of(c.run), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace ca_service::core
