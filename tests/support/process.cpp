/*
 * Starts child processes with posix_spawnp and collects their output and exit status. run_command
 * feeds and drains one child through pipes until its output ends or a deadline passes, while
 * Subprocess sends output to a log file and is polled or stopped later. Both build the environment
 * and argument arrays with the same helpers. Port probing and a self-removing directory complete
 * the support for tests.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace ca_service::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Merges through a map, so an entry in extra replaces an inherited one of the same name rather
// than appearing twice. Entries split at the first '=': "A=b=c" gives name "A" and value "b=c".
std::vector<std::string> make_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of items, which must therefore stay alive and unchanged until
// the spawn call returns. The closing null marks the end of the array.
std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) yields 137, while a
// normal exit yields its own code.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout,
                          const std::map<std::string, std::string>& extra_env) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end of
  // its own input, it would never see end of file there. The copies made by dup2 below do not
  // carry the flag and stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = make_env(extra_env);
  auto c_args = c_array(args);
  auto c_env = c_array(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc rather than errno is used in the message.
  const int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent's copies of the child's ends are closed next; with out_pipe[1] still open here, the
  // read loop would never see the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  // Small inputs only: written before reading, which is fine for the tools tests drive.
  std::size_t off = 0;
  ::signal(SIGPIPE, SIG_IGN);
  while (off < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    // A child that exits without reading its input makes the write fail, since SIGPIPE is ignored;
    // the rest is dropped and its output is still collected.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    // Waits for the time left but at most 200 ms per round: with 5000 ms left it waits 200, with
    // 50 left it waits 50.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready > 0) {
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      // Zero means that every holder of the write end has closed it, usually because the child has
      // ended.
      if (n <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = killed ? -1 : decode_status(status);
  return result;
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                       const std::map<std::string, std::string>& extra_env) {
  // Appending lets several children in turn use one log file without erasing earlier output.
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::system_error(errno, std::generic_category(), "open log");
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = make_env(extra_env);
  auto c_args = c_array(args);
  auto c_env = c_array(env);
  const int rc = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  ::close(null_fd);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
}

Subprocess::~Subprocess() {
  // A known status means the child has been reaped, so its pid may by now belong to another
  // process and must not be signalled.
  if (pid_ > 0 && !status_) {
    if (!stop(SIGTERM, std::chrono::seconds(5))) stop(SIGKILL, std::chrono::seconds(5));
  }
}

std::optional<int> Subprocess::poll() {
  // The status is kept because waitpid can deliver it only once; later calls answer from here.
  if (status_) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status);
  return status_;
}

std::optional<int> Subprocess::stop(int sig, std::chrono::milliseconds timeout) {
  // A child that has already ended is reported with its own status, and no signal is sent.
  if (poll()) return status_;
  ::kill(pid_, sig);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (poll()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The socket is bound but never listens; it only makes the kernel pick a port, which is free
  // again after the close.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each attempt uses a new socket. The successful one is closed at once, so the server sees one
    // connection that carries no data.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ca_test_XXXXXX").string();
  // mkdtemp writes the final name into tmpl, so path_ is assigned only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ca_service::testing
