/*
 * Finds AWS credentials for the KMS clients and caches them until they near expiry.
 * DefaultCredentialChain::get holds a mutex, serves the cache or calls resolve, which tries the
 * environment, the shared files, a helper process, the container endpoint and the instance
 * metadata service in a fixed order. A source that is not configured returns nullopt and the
 * search goes on, while one that is configured but broken mostly throws through fail, so the CA
 * does not silently sign with another identity. Answers from the helper and both endpoints meet in
 * from_json, which checks the fields and reads the expiry.
 */
#include "ca_service/core/custody/kms/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/fd.h"
#include "ca_service/base/json_text.h"
#include "ca_service/core/custody/kms/http_transport.h"
#include "ca_service/core/custody/kms/kms_errors.h"

extern char** environ;

namespace ca_service::core::kms {
namespace {

using namespace std::chrono_literals;

// An unset variable and one set to an empty string both come back as "", so callers test with
// empty() and treat the two alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Only ASCII letters change, whatever the process locale is, which suits INI keys and URL schemes.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "~/.aws/config" with HOME=/srv/ca becomes "/srv/ca/.aws/config". The form "~user/..." is left as
// it stands, and an unset HOME yields a path starting at "/".
std::string expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) return env("HOME") + path.substr(1);
  return path;
}

[[noreturn]] void fail(const std::string& kind, const std::string& text) {
  throw KmsRequestNotSent(kind, text);
}

// INI as AWS tools read it: "[section]", "key = value", comments with '#' or ';'. Indented
// lines belong to a nested block (service-specific settings) and are skipped.
std::map<std::string, SharedConfigFiles::Section> read_ini(const std::string& path,
                                                           bool config_file) {
  std::map<std::string, SharedConfigFiles::Section> sections;
  std::ifstream in(path);
  // A file that cannot be opened counts as empty, since either shared file may be absent. Whether
  // the profile exists at all is judged later, in resolve.
  if (!in) return sections;
  SharedConfigFiles::Section* current = nullptr;
  for (std::string raw; std::getline(in, raw);) {
    // This test has to see the raw line: after trim an indented nested setting would look like a
    // key of the profile itself.
    if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t')) continue;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = trim(std::string_view(line).substr(1, line.size() - 2));
      // Cleared before the name is judged, so the keys below a skipped section are dropped instead
      // of landing in the previous profile.
      current = nullptr;
      if (config_file) {
        // In the config file "[profile dev]" is stored as "dev", the same name the credentials
        // file uses for "[dev]", so one profile name finds both sections.
        if (name.rfind("profile ", 0) == 0) {
          name = trim(std::string_view(name).substr(8));
        } else if (name != "default") {
          continue;  // [sso-session x], [services x]: not profiles
        }
      }
      // A section that appears twice is merged, and a repeated key takes its last value. The
      // pointer stays good while more sections are added, because std::map does not move its
      // elements.
      current = &sections[name];
      continue;
    }
    // Splitting at the first '=' keeps later ones in the value: "aws_session_token = ab==" gives
    // "ab==". Keys are lower-cased, values and section names are not.
    const std::size_t eq = line.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    (*current)[lower(trim(std::string_view(line).substr(0, eq)))] =
        trim(std::string_view(line).substr(eq + 1));
  }
  return sections;
}

// A key with an empty value counts as not set, so "aws_access_key_id =" alone does not make a
// profile look configured.
std::optional<std::string> lookup(const SharedConfigFiles::Section& section, const std::string& key) {
  const auto it = section.find(key);
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

AwsCredentials from_keys(std::string access_key_id, std::string_view secret,
                         std::optional<std::string> token) {
  AwsCredentials credentials;
  credentials.access_key_id = std::move(access_key_id);
  credentials.secret_access_key = SecretString(secret);
  if (token) credentials.session_token = SecretString(*token);
  return credentials;
}

// The JSON answer of credential_process, container and instance credentials. Field names differ
// only in the token ("SessionToken" or "Token").
AwsCredentials from_json(const std::string& text, const std::string& source) {
  // Parse errors are caught here and replaced by a message that names only the source, so the
  // answer's text, which may hold a secret, is not quoted.
  Json doc;
  try {
    doc = parse_json(text);
  } catch (const ValueError&) {
    fail("CredentialRetrievalError",
         "Error when retrieving credentials from " + source + ": the answer is not JSON");
  }
  // A field that is absent or not a string gives nullopt, and so does every field when the
  // document is an array or a plain value.
  auto text_field = [&](const char* name) -> std::optional<std::string> {
    if (!doc.is_object() || !doc.contains(name) || !doc[name].is_string()) return std::nullopt;
    return doc[name].get<std::string>();
  };
  const auto access = text_field("AccessKeyId");
  const auto secret = text_field("SecretAccessKey");
  if (!access || !secret || access->empty() || secret->empty()) {
    fail("CredentialRetrievalError", "Error when retrieving credentials from " + source +
                                         ": the answer lacks AccessKeyId or SecretAccessKey");
  }
  auto token = text_field("SessionToken");
  if (!token) token = text_field("Token");
  AwsCredentials credentials = from_keys(*access, *secret, token);
  // Without an Expiration the credentials carry no expiry, and get then keeps them for as long as
  // the chain lives. One that is present but unreadable is an error, as the refresh time would be
  // unknown.
  if (const auto expiration = text_field("Expiration")) {
    try {
      credentials.expiration = parse_aws_timestamp(*expiration);
    } catch (const ValueError&) {
      fail("CredentialRetrievalError", "Error when retrieving credentials from " + source +
                                           ": unreadable Expiration " + *expiration);
    }
  }
  return credentials;
}

// Splits a command line the way a POSIX shell splits words (quotes and backslashes), without
// running a shell.
std::vector<std::string> split_command(const std::string& command) {
  // A small state machine: quote holds the open quote character or 0, and in_word tells an empty
  // word from no word. The line helper --name "a b" "" gives four words, the last one empty,
  // because a quote sets in_word even with nothing inside.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        // Closing a quote does not end the word, so a"b c"d is the single word ab cd.
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        // Inside double quotes a backslash is dropped and the next character taken literally;
        // inside single quotes it is an ordinary character. A lone backslash at the very end of
        // the command is kept.
        word += command[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      // The moved-from string has no specified content, so clear() is needed before it collects
      // the next word.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) fail("InvalidConfigError", "credential_process has an unterminated quote");
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The CA's own secrets, which a credential helper has no use for and must never see.
constexpr std::string_view WITHHELD_FROM_CHILDREN[] = {"CA_CONTROL_TOKEN", "CA_YUBIKEY_PIN"};

// The process environment without WITHHELD_FROM_CHILDREN. The pointers stay valid while the
// environment is not changed.
std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name must match in full: "CA_CONTROL_TOKEN_FILE=x" would still be passed on. An entry
    // without '=' is compared whole.
    const std::string_view name = text.substr(0, text.find('='));
    bool withheld = false;
    for (const std::string_view secret : WITHHELD_FROM_CHILDREN) withheld = withheld || name == secret;
    if (!withheld) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end until `deadline`; true with `status` set when it ended (or cannot be
// waited for any more, as when SIGCHLD is ignored and the kernel reaped it: `status` stays 0).
bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // The child is checked before the clock, so a helper that has already exited counts as ended
  // even when the deadline has just passed. WNOHANG returns 0 while it still runs, which leads to
  // the 10 ms sleep.
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::string run_credential_process(const std::string& command,
                                   const CredentialProcessLimits& limits) {
  const std::string source = "custom-process";
  const std::vector<std::string> words = split_command(command);
  if (words.empty()) fail("InvalidConfigError", "credential_process is empty");
  std::vector<char*> argv;
  // argv points into the strings of words, so words must stay alive and unchanged until the spawn
  // call returns.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of programs started elsewhere in this process; a stray
  // copy of the write end would hold back the end of file that the read loop waits for.
  if (pipe2(out, O_CLOEXEC) != 0) fail("CredentialRetrievalError", "cannot create a pipe");
  const Fd from_child(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper reads end of file on stdin, so it cannot wait for typed input, and its stdout goes
  // into the pipe. Its stderr is not redirected and stays that of the CA.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  std::vector<char*> envp = child_environment();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read would never report end of file and each run
  // would last until the deadline. Doing it before rc is tested covers the failed spawn too.
  close(out[1]);
  if (rc != 0) {
    fail("CredentialRetrievalError", "Error when retrieving credentials from " + source +
                                         ": cannot run " + words[0]);
  }

  // Which limit ended the run early, if any; each is reported in its own words.
  enum class Cut { none, run_time, output };
  Cut cut = Cut::none;
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limits.run_time;
  while (true) {
    // Rounded up, so a remainder of 0.4 ms polls for 1 ms; rounding down would give 0 and spin
    // until the deadline. The time left is worked out afresh on each pass, so interrupted polls do
    // not extend the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      cut = Cut::run_time;
      break;
    }
    pollfd fd{from_child.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Checked before appending, so output never grows past the limit. With a limit of 5000 bytes,
    // 4096 held and 904 more are accepted, while 905 more end the run.
    if (output.size() + static_cast<std::size_t>(n) > limits.output_bytes) {
      cut = Cut::output;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // A helper that closed its output may still linger: its exit counts against the same limit.
  if (cut == Cut::none && !ended_by(pid, deadline, status)) cut = Cut::run_time;
  if (cut != Cut::none) {
    // Reached only while the child has not been reaped here, so pid still names it. The blocking
    // waitpid afterwards collects it, so that no zombie is left behind.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string how;
  if (cut == Cut::run_time) {
    how = fmt::format("it did not finish within {:g} s",
                      std::chrono::duration<double>(limits.run_time).count());
  } else if (cut == Cut::output) {
    how = "its output was larger than " + size_text(limits.output_bytes) +
          ", the most a credential_process may print";
  } else if (!WIFEXITED(status)) {
    how = "killed by a signal";
  } else if (WEXITSTATUS(status) != 0) {
    how = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  // An empty how means a normal exit with status 0 inside both limits. Output of a helper that
  // failed is discarded, even if it looks complete.
  if (!how.empty()) {
    fail("CredentialRetrievalError", "Error when retrieving credentials from " + source + ": " + how);
  }
  return output;
}

namespace {

AwsCredentials process_credentials(const std::string& command) {
  const std::string output = run_credential_process(command);
  Json doc;
  try {
    doc = parse_json(output);
  } catch (const ValueError&) {
    fail("CredentialRetrievalError",
         "Error when retrieving credentials from custom-process: the output is not JSON");
  }
  // The version is checked here because from_json also serves the two HTTP sources, which are not
  // asked for one. It must be the number 1; the string "1" is refused.
  if (!doc.is_object() || !doc.contains("Version") || doc["Version"] != 1) {
    fail("CredentialRetrievalError",
         "Error when retrieving credentials from custom-process: unsupported Version (need 1)");
  }
  return from_json(output, "custom-process");
}

// Plain http would send the authorization token unencrypted, so it is accepted only for the listed
// local hosts, while https may name any host. A port is cut off before comparing: "localhost:8080"
// becomes "localhost" and "[::1]:80" becomes "[::1]".
bool allowed_container_host(const std::string& url) {
  if (lower(url).rfind("https://", 0) == 0) return true;
  std::string host;
  try {
    host = url_host_header(url);
  } catch (const KmsClientError&) {
    return false;
  }
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
    return host == "[::1]" || host == "[fd00:ec2::23]";
  }
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "169.254.170.2" ||
         host == "169.254.170.23";
}

std::optional<AwsCredentials> container_credentials() {
  const std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // Neither variable set means this is not a container with a role, and the chain moves on. Once
  // one is set, every failure below throws instead.
  if (relative.empty() && full.empty()) return std::nullopt;
  const std::string source = "container-role";
  HttpRequest request;
  // The relative form wins when both are set. It is appended to a fixed address, which is why only
  // the full form goes through the host check.
  request.url = !relative.empty() ? "http://169.254.170.2" + relative : full;
  if (relative.empty() && !allowed_container_host(full)) {
    fail("InvalidConfigError", "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback "
                               "or container-agent address: " + full);
  }
  SecretString token;
  if (const std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file);
    if (!in) fail("CredentialRetrievalError", "Error when retrieving credentials from " + source +
                                                  ": cannot read " + file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Trimmed because token files often end in a newline, which must not get into a header value.
    // The file takes precedence over the token variable.
    token = SecretString(trim(buffer.str()));
  } else {
    token = SecretString(env("AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  }
  if (!token.empty()) request.headers.push_back({"Authorization", std::string(token.reveal())});
  request.headers.push_back({"Accept", "application/json"});
  HttpSettings settings;
  settings.connect_timeout = 2s;
  settings.read_timeout = 2s;
  std::string last;
  // At most three tries with no pause between them. A 5xx, a lost answer or a 200 whose body
  // from_json rejects uses up one try; any other status ends the loop at once, as repeating the
  // same request would not help.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      const HttpResponse response = http_send(request, settings);
      if (response.status == 200) return from_json(response.body, source);
      last = "HTTP status " + std::to_string(response.status);
      if (response.status < 500) break;
    } catch (const KmsRequestNotSent& e) {
      // An invalid endpoint comes from the configuration, so it is passed on unchanged instead of
      // being retried.
      if (e.kind() == "InvalidEndpointError") throw;
      last = describe_failure(e);
    } catch (const KmsNoAnswer& e) {
      last = describe_failure(e);
    }
  }
  fail("CredentialRetrievalError", "Error when retrieving credentials from " + source + ": " + last);
}

// IMDSv2 only: a session token first, then the role, then its credentials. Any failure means
// "no credentials from here", as the instance may simply not have a role.
std::optional<AwsCredentials> instance_credentials() {
  if (lower(env("AWS_EC2_METADATA_DISABLED")) == "true") return std::nullopt;
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  // Trailing slashes are stripped below because every path added to base starts with one.
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpSettings settings;
  // This is the last source tried, and on a machine outside EC2 nothing may answer, so short
  // time-outs keep the final "no credentials" error from being long delayed.
  settings.connect_timeout = 1s;
  settings.read_timeout = 1s;
  try {
    HttpRequest token_request;
    token_request.method = "PUT";
    token_request.url = base + "/latest/api/token";
    // The requested lifetime is 21600 seconds, or six hours, although the token serves only the
    // two requests that follow.
    token_request.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", "21600"});
    const HttpResponse token_response = http_send(token_request, settings);
    if (token_response.status != 200 || token_response.body.empty()) return std::nullopt;
    const SecretString token(trim(token_response.body));

    HttpRequest role_request;
    role_request.url = base + "/latest/meta-data/iam/security-credentials/";
    role_request.headers.push_back({"X-aws-ec2-metadata-token", std::string(token.reveal())});
    const HttpResponse role_response = http_send(role_request, settings);
    if (role_response.status != 200) return std::nullopt;
    // The answer lists role names one per line and the first is used. It becomes the last path
    // segment of the next URL, so a name containing '/' is refused.
    const std::string role = trim(role_response.body.substr(0, role_response.body.find('\n')));
    if (role.empty() || role.find('/') != std::string::npos) return std::nullopt;

    // Copying the role request carries over its session token header, which the credentials
    // request needs as well.
    HttpRequest credentials_request = role_request;
    credentials_request.url += role;
    const HttpResponse response = http_send(credentials_request, settings);
    if (response.status != 200) return std::nullopt;
    return from_json(response.body, "instance-metadata");
  } catch (const KmsClientError&) {
    return std::nullopt;
  }
}

}  // namespace

SharedConfigFiles SharedConfigFiles::load() {
  SharedConfigFiles files;
  std::string credentials_path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (credentials_path.empty()) credentials_path = "~/.aws/credentials";
  std::string config_path = env("AWS_CONFIG_FILE");
  if (config_path.empty()) config_path = "~/.aws/config";
  files.credentials = read_ini(expand_home(credentials_path), false);
  files.config = read_ini(expand_home(config_path), true);
  return files;
}

// Returns nullopt alike for an unknown profile, a missing key and an empty value.
std::optional<std::string> SharedConfigFiles::config_value(const std::string& profile,
                                                           const std::string& key) const {
  const auto it = config.find(profile);
  if (it == config.end()) return std::nullopt;
  return lookup(it->second, key);
}

// The first non-empty name wins: the caller's, AWS_PROFILE, AWS_DEFAULT_PROFILE, then "default".
std::string effective_profile(const std::string& explicit_profile) {
  if (!explicit_profile.empty()) return explicit_profile;
  if (std::string p = env("AWS_PROFILE"); !p.empty()) return p;
  if (std::string p = env("AWS_DEFAULT_PROFILE"); !p.empty()) return p;
  return "default";
}

SystemTime parse_aws_timestamp(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) throw ValueError("not an ISO 8601 time: " + s);
  // strptime stops after the seconds, and the rest must be an optional fraction and a UTC mark.
  // "2030-01-02T03:04:05.678Z" gives 03:04:05, while a missing mark or "+02:00" throws.
  std::string_view tail(rest);
  if (!tail.empty() && tail.front() == '.') {
    tail.remove_prefix(1);
    while (!tail.empty() && tail.front() >= '0' && tail.front() <= '9') tail.remove_prefix(1);
  }
  if (tail != "Z" && tail != "+00:00" && tail != "UTC") throw ValueError("not a UTC time: " + s);
  // timegm reads the fields as UTC; mktime would shift the expiry by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

DefaultCredentialChain::DefaultCredentialChain(std::string explicit_profile, ClockFn clock)
    : explicit_profile_(std::move(explicit_profile)), clock_(std::move(clock)) {}

AwsCredentials DefaultCredentialChain::get() {
  // Held through resolve as well, so callers arriving during a refresh wait for its result instead
  // of starting their own helper or requests.
  std::lock_guard lock(mutex_);
  const SystemTime now = clock_();
  // For an expiry at 12:00 the cache is served until just before 11:50. From then on each call
  // tries a refresh, and if that fails the old credentials still serve until just before 11:59.
  // After that the error reaches the caller.
  if (cached_ && (!cached_->expiration || *cached_->expiration - now > 10min)) return *cached_;
  try {
    // If resolve throws, the assignment does not happen and cached_ still holds the old
    // credentials for the handler below.
    cached_ = resolve();
  } catch (const KmsClientError&) {
    // A refresh that fails while the old credentials still have a minute left keeps them.
    if (cached_ && cached_->expiration && *cached_->expiration - now > 1min) return *cached_;
    cached_.reset();
    throw;
  }
  return *cached_;
}

AwsCredentials DefaultCredentialChain::resolve() {
  // A profile named by the caller outranks keys in the environment, but one named by AWS_PROFILE
  // does not, since this test looks only at explicit_profile_.
  if (explicit_profile_.empty()) {
    const std::string access = env("AWS_ACCESS_KEY_ID");
    const std::string secret = env("AWS_SECRET_ACCESS_KEY");
    if (!access.empty() && !secret.empty()) {
      const std::string token = env("AWS_SESSION_TOKEN");
      return from_keys(access, secret, token.empty() ? std::nullopt : std::optional(token));
    }
    if (!access.empty() || !secret.empty()) {
      fail("PartialCredentialsError",
           std::string("Partial credentials found in env, missing: ") +
               (access.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"));
    }
  }

  const std::string profile = effective_profile(explicit_profile_);
  const SharedConfigFiles files = SharedConfigFiles::load();
  const auto in_credentials = files.credentials.find(profile);
  const auto in_config = files.config.find(profile);
  const bool found = in_credentials != files.credentials.end() || in_config != files.config.end();
  // A missing "default" is no error: a host with neither file can still get credentials from its
  // container or instance role.
  if (!found && profile != "default") {
    fail("ProfileNotFound", "The config profile (" + profile + ") could not be found");
  }
  // Stands in for a section that one of the files lacks, so the lookups below need no null checks.
  // It must outlive the two references.
  const SharedConfigFiles::Section empty;
  const auto& credentials_section = in_credentials != files.credentials.end() ? in_credentials->second : empty;
  const auto& config_section = in_config != files.config.end() ? in_config->second : empty;

  // These settings ask for another identity, so the search stops here; going on could pick up
  // static keys or the instance role and sign as someone else.
  for (const char* key : {"role_arn", "sso_start_url", "sso_session", "web_identity_token_file"}) {
    if (lookup(config_section, key) || lookup(credentials_section, key)) {
      fail("InvalidConfigError",
           "profile " + profile + " uses " + key +
               ", which this CA does not support; give it static keys or credential_process");
    }
  }
  if (!env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env("AWS_ROLE_ARN").empty()) {
    fail("InvalidConfigError",
         "web identity credentials (AWS_WEB_IDENTITY_TOKEN_FILE) are not supported by this CA");
  }

  auto static_keys = [&](const SharedConfigFiles::Section& section,
                         const std::string& source) -> std::optional<AwsCredentials> {
    const auto access = lookup(section, "aws_access_key_id");
    const auto secret = lookup(section, "aws_secret_access_key");
    if (access && secret) return from_keys(*access, *secret, lookup(section, "aws_session_token"));
    // Half a key pair is an error and not a reason to try the next source, which could hide a
    // typing mistake behind different credentials.
    if (access || secret) {
      fail("PartialCredentialsError", "Partial credentials found in " + source + ", missing: " +
                                          (access ? "aws_secret_access_key" : "aws_access_key_id"));
    }
    return std::nullopt;
  };
  // The order decides which identity signs. Static keys in the credentials file win over
  // credential_process, which is read from the config file only and in turn wins over static keys
  // there; the network sources come last.
  if (auto c = static_keys(credentials_section, "shared-credentials-file")) return std::move(*c);
  if (const auto command = lookup(config_section, "credential_process")) {
    return process_credentials(*command);
  }
  if (auto c = static_keys(config_section, "config-file")) return std::move(*c);
  if (auto c = container_credentials()) return std::move(*c);
  if (auto c = instance_credentials()) return std::move(*c);
  fail("NoCredentialsError", "Unable to locate credentials");
}

}  // namespace ca_service::core::kms
