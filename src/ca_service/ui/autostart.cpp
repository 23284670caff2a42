/*
 * Registers, queries, runs and removes a logon task by calling schtasks and judging the result by
 * its exit code. A TaskScheduler operation first answers for an unsupported platform, then passes
 * its arguments through run, which prepends the program name and hands the vector to the injected
 * runner. Failures to launch are folded into an ordinary failed CommandOutput, so callers have a
 * single error path. The object holds no state that changes between calls: the task's state is
 * read from schtasks each time.
 */
#include "ca_service/ui/autostart.h"

#include <array>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ca_service::ui::autostart {
namespace {

// The casts to unsigned char matter because std::isspace is undefined for negative char values,
// which non-ASCII bytes can be. Text that is all whitespace gives an empty string.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// With a space, C:\My Apps\ca.exe comes back wrapped in double quotes; C:\ca.exe comes back
// unchanged.
std::string quote_part(const std::string& part) {
  if (part.find(' ') != std::string::npos && (part.empty() || part.front() != '"')) {
    return '"' + part + '"';
  }
  return part;
}

// Runs the program directly (QProcess with an argument list never involves a shell) and waits
// for it, with no console window on Windows.
CommandOutput run_process(const std::vector<std::string>& argv) {
  // The exceptions thrown here and on a failed start are caught in TaskScheduler::run.
  if (argv.empty()) throw std::runtime_error("no program given");
  QProcess process;
#ifdef _WIN32
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  process.start(QString::fromStdString(argv[0]), args);
  if (!process.waitForStarted(10000)) throw std::runtime_error(process.errorString().toStdString());
  process.waitForFinished(60000);
  CommandOutput out;
  // A crashed process has no meaningful exit code, so it is given -1, which callers treat like any
  // other nonzero code.
  out.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  out.out = QString::fromLocal8Bit(process.readAllStandardOutput()).toStdString();
  out.err = QString::fromLocal8Bit(process.readAllStandardError()).toStdString();
  return out;
}

}  // namespace

bool is_supported() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string task_command_line(const std::string& executable,
                              const std::optional<std::string>& config_path) {
  std::vector<std::string> parts{executable, "--no-ui"};
  if (config_path && !config_path->empty()) {
    parts.emplace_back("--config");
    parts.push_back(*config_path);
  }
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += ' ';
    line += quote_part(part);
  }
  return line;
}

// A nonzero exit code is read as "not installed", with the trimmed error text kept in raw. On
// success raw holds the whole untrimmed output, and fields whose line is absent stay nullopt.
TaskStatus parse_task_status(const CommandOutput& result) {
  TaskStatus status;
  if (result.exit_code != 0) {
    const std::string err = trim(result.err);
    status.raw = err.empty() ? trim(result.out) : err;
    return status;
  }
  status.installed = true;
  status.raw = result.out;
  std::size_t pos = 0;
  // The last line is parsed even without a final newline: end becomes size(), pos becomes size() +
  // 1, and the loop stops.
  while (pos <= result.out.size()) {
    std::size_t end = result.out.find('\n', pos);
    if (end == std::string::npos) end = result.out.size();
    const std::string_view line(result.out.data() + pos, end - pos);
    pos = end + 1;
    // Only the first colon splits the line, so "Next Run Time: 08:30:00" gives the name "Next Run
    // Time" and the value "08:30:00". Trimming also removes the carriage return of Windows line
    // endings.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "Status") {
      status.status = value;
      // If several Status lines appear, status keeps the last one, while running stays true once
      // one of them says "running" in any letter case.
      if (lower(value) == "running") status.running = true;
    } else if (name == "Last Run Time") {
      status.last_run = value;
    } else if (name == "Last Result") {
      status.last_run_result = value;
    } else if (name == "Next Run Time") {
      status.next_run = value;
    }
  }
  return status;
}

std::string failure_message(const CommandOutput& result) {
  std::string message = trim(result.err);
  if (message.empty()) message = trim(result.out);
  if (message.empty()) message = "schtasks failed";
  return message;
}

TaskScheduler::TaskScheduler(CommandRunner runner, bool supported, std::string executable)
    : runner_(std::move(runner)), supported_(supported), executable_(std::move(executable)) {}

// Without a QCoreApplication instance the executable path is left empty, so create the application
// object before calling this.
TaskScheduler TaskScheduler::system() {
  std::string exe = QCoreApplication::instance()
                        ? QCoreApplication::applicationFilePath().toStdString()
                        : std::string();
  return TaskScheduler(run_process, is_supported(), std::move(exe));
}

CommandOutput TaskScheduler::run(std::vector<std::string> args) const {
  args.insert(args.begin(), "schtasks");
  try {
    return runner_(args);
  } catch (const std::exception& e) {
    // The exception text goes into err, where failure_message and parse_task_status look first.
    return CommandOutput{-1, "", e.what()};
  }
}

bool TaskScheduler::task_exists() const {
  if (!supported_) return false;
  return run({"/Query", "/TN", TASK_NAME}).exit_code == 0;
}

TaskStatus TaskScheduler::task_status() const {
  if (!supported_) return TaskStatus{false, false, NOT_SUPPORTED, {}, {}, {}, {}};
  return parse_task_status(run({"/Query", "/TN", TASK_NAME, "/V", "/FO", "LIST"}));
}

// The success text is the caller's; the output of a command that succeeded is dropped.
Outcome TaskScheduler::simple(std::vector<std::string> args, const std::string& success) const {
  const CommandOutput result = run(std::move(args));
  if (result.exit_code != 0) return {false, failure_message(result)};
  return {true, success};
}

Outcome TaskScheduler::install_task(const std::optional<std::string>& config_path) const {
  if (!supported_) return {false, NOT_SUPPORTED};
  // The whole command line travels as the single /TR argument, so its inner quotes must already be
  // in the string. /F overwrites an existing task without asking, which is what lets a second
  // install act as a reinstall.
  const std::string command = task_command_line(executable_, config_path);
  // /RL LIMITED: the task runs with the user's ordinary rights, so no elevation prompt.
  auto outcome = simple({"/Create", "/F", "/SC", "ONLOGON", "/TN", TASK_NAME, "/TR", command,
                         "/RL", "LIMITED"},
                        "");
  // The empty success text passed above is not shown: success gets the longer message below, with
  // the registered command in it.
  if (!outcome.first) return outcome;
  return {true, std::string("Task '") + TASK_NAME + "' installed.\nRuns at user logon.\n\nCommand:\n  " +
                    command};
}

Outcome TaskScheduler::uninstall_task() const {
  if (!supported_) return {false, NOT_SUPPORTED};
  // Checking first makes removal of an absent task a success rather than a schtasks error.
  if (!task_exists()) return {true, std::string("Task '") + TASK_NAME + "' was not installed."};
  return simple({"/Delete", "/F", "/TN", TASK_NAME}, std::string("Task '") + TASK_NAME + "' removed.");
}

Outcome TaskScheduler::start_task() const {
  if (!supported_) return {false, NOT_SUPPORTED};
  return simple({"/Run", "/TN", TASK_NAME}, "Task started.");
}

Outcome TaskScheduler::stop_task() const {
  if (!supported_) return {false, NOT_SUPPORTED};
  return simple({"/End", "/TN", TASK_NAME}, "Task stopped.");
}

}  // namespace ca_service::ui::autostart
