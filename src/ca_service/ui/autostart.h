#pragma once

// The auto-start task: on Windows the CA service can be registered to start headless at user
// log-on as a Task Scheduler task, driven through the `schtasks` command. On every other
// platform the feature is absent and every operation answers "Not supported on this platform".
//
// The commands always run as an argument vector, never through a shell, so no path or name can
// change what runs.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ca_service::ui::autostart {

inline constexpr const char* TASK_NAME = "CORVANE_CA_Service";
inline constexpr const char* NOT_SUPPORTED = "Not supported on this platform";

// What one finished command gave.
struct CommandOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments (argv[0] is the program) and captures its output.
// Throws std::runtime_error when the program cannot be started.
using CommandRunner = std::function<CommandOutput(const std::vector<std::string>& argv)>;

struct TaskStatus {
  bool installed = false;
  bool running = false;
  std::string raw;
  std::optional<std::string> status;
  std::optional<std::string> last_run;
  std::optional<std::string> last_run_result;
  std::optional<std::string> next_run;
};

// (ok, message) of one operation.
using Outcome = std::pair<bool, std::string>;

// True on Windows only.
bool is_supported();

// The task's command line: the executable, "--no-ui", then "--config" and the path when one is
// given. A part that holds a space and does not already begin with a double quote is wrapped in
// double quotes; parts are joined by single spaces.
std::string task_command_line(const std::string& executable,
                              const std::optional<std::string>& config_path);

// Reads the output of "schtasks /Query /V /FO LIST" as task_status() does.
TaskStatus parse_task_status(const CommandOutput& result);

// The message of a failed command: its error output, else its standard output, else
// "schtasks failed", trimmed.
std::string failure_message(const CommandOutput& result);

// The operations. `runner` runs schtasks (tests pass a fake); `supported` stands for
// is_supported() so that the Windows paths can be exercised anywhere.
class TaskScheduler {
 public:
  TaskScheduler(CommandRunner runner, bool supported, std::string executable);
  // The real thing: schtasks on Windows, the "not supported" answers elsewhere.
  static TaskScheduler system();

  bool supported() const { return supported_; }
  bool task_exists() const;
  TaskStatus task_status() const;
  Outcome install_task(const std::optional<std::string>& config_path) const;
  Outcome uninstall_task() const;
  Outcome start_task() const;
  Outcome stop_task() const;

 private:
  CommandOutput run(std::vector<std::string> args) const;
  Outcome simple(std::vector<std::string> args, const std::string& success) const;

  CommandRunner runner_;
  bool supported_;
  std::string executable_;
};

}  // namespace ca_service::ui::autostart
