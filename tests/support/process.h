#pragma once

// Child processes for tests: run a command to completion, or keep one running for the length of
// a test. A running child is killed (SIGTERM, then SIGKILL) and reaped when its owner goes away.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ca_service::testing {

struct CommandResult {
  int exit_code = -1;   // -1 when killed by a signal or not started
  std::string output;   // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH) with `input` on standard input and waits for it, at most
// `timeout` (the child is killed after that). Never uses a shell.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::map<std::string, std::string>& extra_env = {});

class Subprocess {
 public:
  // Starts argv with standard output and standard error appended to `log_file`.
  Subprocess(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
             const std::map<std::string, std::string>& extra_env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` and waits up to `timeout` for exit; returns the exit status (128+signal when
  // killed), or nullopt if it is still running.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout);
  // Non-blocking: the exit status if the child has ended.
  std::optional<int> poll();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ca_service::testing
