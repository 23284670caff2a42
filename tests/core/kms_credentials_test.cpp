// The AWS credential chain: which source wins, what a missing or broken source says, and the
// container and instance-metadata sources against local fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "ca_service/core/custody/kms/credentials.h"
#include "ca_service/core/custody/kms/kms_errors.h"
#include "support/local_http_server.h"
#include "support/scoped_env.h"

namespace ca_service::core::kms {
namespace {

using ::testing::HasSubstr;
using ca_service::testing::HttpExchange;
using ca_service::testing::HttpReply;
using ca_service::testing::LocalHttpServer;
using ca_service::testing::ScopedEnv;

namespace fs = std::filesystem;

// Cuts the credential chain off from the machine it runs on: the variables are cleared, metadata
// is disabled and both files point into a temporary directory. A test then adds just the sources
// it is about.
class CredentialChainTest : public ::testing::Test {
 protected:
  CredentialChainTest() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/ca_kms_creds_XXXXXX";
    dir_ = mkdtemp(pattern);
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_DEFAULT_PROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "http_proxy", "HTTP_PROXY"}) {
      env_.unset(name);
    }
    // Otherwise a chain that finds nothing locally would go on to ask the instance metadata
    // service. The metadata test switches this back on.
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    // Neither file exists until a test writes it, so the starting state is a chain with no source
    // at all.
    env_.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
    env_.set("AWS_CONFIG_FILE", (dir_ / "config").string());
  }
  ~CredentialChainTest() override { fs::remove_all(dir_); }

  // Replaces the whole file, so earlier profiles are gone after a second call. The stream closes
  // within the statement, so the chain reads complete content.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Turns a failed lookup into "kind: message" for comparison. Only KmsRequestNotSent is caught;
  // another exception type escapes and fails the test.
  static std::string error_of(CredentialSource& source) {
    try {
      source.get();
    } catch (const KmsRequestNotSent& e) {
      return e.kind() + ": " + e.what();
    }
    return "no error";
  }

  fs::path dir_;
  ScopedEnv env_;
};

TEST_F(CredentialChainTest, SourcesWinInTheStandardOrder) {
  write("credentials",
        "[default]\naws_access_key_id = AKIDFILEDEFAULT\naws_secret_access_key = s1\n"
        "[ops]\naws_access_key_id = AKIDFILEOPS\naws_secret_access_key = s2\naws_session_token = t2\n");
  // The config file heads a section with "profile cfg", while the credentials file uses the bare
  // name. The indented line and the comment line must not disturb the keys around them.
  write("config",
        "[profile cfg]\n# static keys in the config file\naws_access_key_id=AKIDCONFIG\n"
        "aws_secret_access_key=s3\n  nested = ignored\n");

  EXPECT_EQ(DefaultCredentialChain("").get().access_key_id, "AKIDFILEDEFAULT");
  EXPECT_EQ(DefaultCredentialChain("cfg").get().access_key_id, "AKIDCONFIG");

  env_.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "s0");
  EXPECT_EQ(DefaultCredentialChain("").get().access_key_id, "AKIDENV");
  // AWS_PROFILE selects a profile only once the environment keys have been passed over, so AKIDENV
  // still wins. A name given to the constructor works the other way round, as the lookup of "ops"
  // shows.
  env_.set("AWS_PROFILE", "ops");
  EXPECT_EQ(DefaultCredentialChain("").get().access_key_id, "AKIDENV") << "AWS_PROFILE does not outrank env keys";
  // A profile named in the configuration is meant: environment keys do not override it.
  const AwsCredentials ops = DefaultCredentialChain("ops").get();
  EXPECT_EQ(ops.access_key_id, "AKIDFILEOPS");
  EXPECT_EQ(ops.secret_access_key.reveal(), "s2");
  EXPECT_EQ(ops.session_token.reveal(), "t2");
}

TEST_F(CredentialChainTest, MissingOrUnusableSourcesSayWhy) {
  write("config", "[profile role]\nrole_arn = arn:aws:iam::111122223333:role/ca\nsource_profile = default\n");
  struct Case {
    const char* name;
    std::string profile;
    std::function<void(ScopedEnv&)> setup;
    std::string error;
  };
  // A source that is present but unusable ends the lookup with its own error. Half a key pair is
  // reported as partial, naming the missing variable, and not skipped in favour of the next
  // source.
  const Case cases[] = {
      {"nothing anywhere", "", [](ScopedEnv&) {}, "NoCredentialsError: Unable to locate credentials"},
      {"unknown named profile", "nosuch", [](ScopedEnv&) {},
       "ProfileNotFound: The config profile (nosuch) could not be found"},
      {"unknown AWS_PROFILE", "", [](ScopedEnv& e) { e.set("AWS_PROFILE", "ghost"); },
       "ProfileNotFound: The config profile (ghost) could not be found"},
      {"half the env keys", "", [](ScopedEnv& e) { e.set("AWS_ACCESS_KEY_ID", "AKID"); },
       "PartialCredentialsError: Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY"},
      {"assume-role profile", "role", [](ScopedEnv&) {},
       "InvalidConfigError: profile role uses role_arn, which this CA does not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that the variables one case sets do not reach the next.
    ScopedEnv local;
    c.setup(local);
    DefaultCredentialChain chain(c.profile);
    EXPECT_THAT(error_of(chain), HasSubstr(c.error));
  }
}

TEST_F(CredentialChainTest, CredentialProcessIsRunAndRerunBeforeExpiry) {
  const fs::path script = dir_ / "creds.sh";
  const fs::path runs = dir_ / "runs";
  // Each run appends a line to a file, so runs can be counted from outside the process. The script
  // prints its first argument as the secret and its second as the expiry, which lets the config
  // line choose both.
  write("creds.sh", "#!/bin/sh\necho run >> '" + runs.string() + "'\n" +
                        "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"%s\", "
                        "\"SessionToken\": \"tok\", \"Expiration\": \"%s\"}' \"$1\" \"$2\"\n");
  chmod(script.c_str(), 0700);
  auto run_count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // A fixed clock makes the distance to expiry exact: five minutes for "soon" and two hours for
  // "later".
  const SystemTime now = parse_aws_timestamp("2026-12-15T03:00:00Z");
  // The two profiles quote differently, one an argument in single quotes, the other the program
  // path in double quotes. The secret must arrive as "secret with space", one argument without its
  // quotes. The second expiry also has fractional seconds.
  write("config", "[profile soon]\ncredential_process = " + script.string() +
                      " 'secret with space' 2026-12-15T03:05:00Z\n"
                      "[profile later]\ncredential_process = \"" + script.string() +
                      "\" s 2026-12-15T05:00:00.000Z\n");

  DefaultCredentialChain soon("soon", [&] { return now; });
  const AwsCredentials first = soon.get();
  EXPECT_EQ(first.access_key_id, "AKIDPROC");
  EXPECT_EQ(first.secret_access_key.reveal(), "secret with space");
  EXPECT_EQ(first.session_token.reveal(), "tok");
  soon.get();
  EXPECT_EQ(run_count(), 2) << "credentials with 5 minutes left are fetched again";

  DefaultCredentialChain later("later", [&] { return now; });
  later.get();
  later.get();
  // Two runs from "soon" plus one from "later": its second get() was served from the credentials
  // already held.
  EXPECT_EQ(run_count(), 3);

  write("config", "[profile broken]\ncredential_process = /bin/false\n");
  DefaultCredentialChain broken("broken");
  EXPECT_EQ(error_of(broken),
            "CredentialRetrievalError: Error when retrieving credentials from custom-process: exit status 1");
}

// The helper runs with the CA's environment minus the CA's own secrets.
TEST_F(CredentialChainTest, CredentialProcessNeverSeesTheCaSecrets) {
  // The helper writes its own environment to this file, so the test sees what the child really
  // received.
  const fs::path seen_env = dir_ / "seen_env";
  write("dump.sh", "#!/bin/sh\nenv > '" + seen_env.string() + "'\n" +
                       "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDENV\", \"SecretAccessKey\": \"s\"}'\n");
  chmod((dir_ / "dump.sh").c_str(), 0700);
  write("config", "[profile dump]\ncredential_process = " + (dir_ / "dump.sh").string() + "\n");
  env_.set("CA_CONTROL_TOKEN", "control-token-value");
  env_.set("CA_YUBIKEY_PIN", "123456");
  // Shares the CA_ prefix with the two secrets but must be passed on, so the filter cannot simply
  // drop everything with that prefix.
  env_.set("CA_APP_VERSION", "9.9.9");
  DefaultCredentialChain dump("dump");
  EXPECT_EQ(dump.get().access_key_id, "AKIDENV");
  std::ifstream dumped(seen_env);
  const std::string child_env{std::istreambuf_iterator<char>(dumped), std::istreambuf_iterator<char>()};
  EXPECT_THAT(child_env, HasSubstr("CA_APP_VERSION=9.9.9"));
  EXPECT_THAT(child_env, HasSubstr("AWS_CONFIG_FILE="));
  EXPECT_THAT(child_env, ::testing::Not(HasSubstr("CA_CONTROL_TOKEN")));
  EXPECT_THAT(child_env, ::testing::Not(HasSubstr("CA_YUBIKEY_PIN")));
  // Searches for the value as well as the name, so the token would also be noticed under another
  // variable.
  EXPECT_THAT(child_env, ::testing::Not(HasSubstr("control-token-value")));
}

TEST_F(CredentialChainTest, ContainerCredentialsSendTheAuthorizationToken) {
  // Atomic because the handler runs in the server while this thread waits in get().
  std::atomic<int> calls{0};
  LocalHttpServer agent(
      [&](const HttpExchange& request) {
        ++calls;
        HttpReply reply;
        if (request.target != "/creds" || request.header("Authorization") != "agent-token") {
          reply.status = 403;
          return reply;
        }
        reply.body = R"({"AccessKeyId":"AKIDCONTAINER","SecretAccessKey":"cs","Token":"ct",)"
                     R"("Expiration":"2099-01-01T00:00:00Z"})";
        return reply;
      },
      false);
  // The file ends in a newline, but the agent compares the header with "agent-token" exactly, so
  // the newline must be removed before sending.
  write("token", "agent-token\n");
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/creds");
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir_ / "token").string());
  const AwsCredentials credentials = DefaultCredentialChain("").get();
  EXPECT_EQ(credentials.access_key_id, "AKIDCONTAINER");
  EXPECT_EQ(credentials.session_token.reveal(), "ct");
  EXPECT_TRUE(credentials.expiration.has_value());

  // The agent's own URL was accepted above. A plain http URL to another host is refused as a
  // configuration error, since the token and the credentials would travel unencrypted.
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds");
  DefaultCredentialChain remote("");
  EXPECT_THAT(error_of(remote), HasSubstr("InvalidConfigError: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https"));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(CredentialChainTest, InstanceMetadataUsesSessionTokens) {
  std::atomic<int> without_token{0};
  LocalHttpServer imds(
      [&](const HttpExchange& request) {
        HttpReply reply;
        // The session token has to be fetched first, with a PUT that asks for a lifetime of 21600
        // seconds, which is six hours. The later requests must carry it.
        if (request.method == "PUT" && request.target == "/latest/api/token" &&
            request.header("X-aws-ec2-metadata-token-ttl-seconds") == "21600") {
          reply.body = "imds-session";
          return reply;
        }
        if (request.header("X-aws-ec2-metadata-token") != "imds-session") {
          ++without_token;
          reply.status = 401;
          return reply;
        }
        if (request.target == "/latest/meta-data/iam/security-credentials/") {
          // The role name comes with a newline, which has to go before the name is added to the
          // path; otherwise the next request would match no target and get a 404.
          reply.body = "ca-role\n";
        } else if (request.target == "/latest/meta-data/iam/security-credentials/ca-role") {
          reply.body = R"({"Code":"Success","AccessKeyId":"AKIDIMDS","SecretAccessKey":"is",)"
                       R"("Token":"it","Expiration":"2099-01-01T00:00:00Z"})";
        } else {
          reply.status = 404;
        }
        return reply;
      },
      false);
  env_.set("AWS_EC2_METADATA_DISABLED", "false");
  // The added slash checks how the URL is joined: a doubled slash would not equal the targets the
  // handler compares with.
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");
  EXPECT_EQ(DefaultCredentialChain("").get().access_key_id, "AKIDIMDS");
  EXPECT_EQ(without_token.load(), 0);

  // The fake is still running and would answer, so the missing credentials show that the switch
  // alone keeps the chain from asking.
  env_.set("AWS_EC2_METADATA_DISABLED", "true");
  DefaultCredentialChain disabled("");
  EXPECT_EQ(error_of(disabled), "NoCredentialsError: Unable to locate credentials");
}

}  // namespace
}  // namespace ca_service::core::kms
