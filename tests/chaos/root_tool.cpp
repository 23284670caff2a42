/*
 * Runs the root tool as a child process, one process per step, and turns what it printed into a
 * ToolRun. start builds the command line, launches the tool with its output going to a log file
 * and returns at once, so the caller can act while the step is under way. finish waits for the
 * exit, reads the log and keeps the last JSON object in it. The ToolRun methods then judge the
 * step by the status fields of that object, one field per leg.
 */
#include "chaos/root_tool.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace ca_service::testing::chaos {
namespace {

// How long the tool waits for the relay's answer to each request it sends, and the bound on a
// whole step: a commit sends three requests.
constexpr int RELAY_WAIT_SECONDS = 60;
// Three waits of 60 s plus 30 s to spare: 210 s, counted from the launch.
constexpr std::chrono::seconds STEP_LIMIT{3 * RELAY_WAIT_SECONDS + 30};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last line of `output` that is a JSON object.
Json last_json_object(const std::string& output) {
  // Walks backwards line by line, with `end` just past the current line. For "a\n{}\n" the first
  // pass sees the empty text after the last newline, the second sees "{}". A line that opens with
  // a brace but does not parse is passed over, and the search goes on above it.
  std::size_t end = output.size();
  while (end > 0) {
    const std::size_t start = output.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = output.substr(from, end - from);
    if (line.starts_with("{")) {
      try {
        Json object = parse_json(line);
        if (object.is_object()) return object;
      } catch (const std::exception&) {
      }
    }
    if (start == std::string::npos) break;
    end = start;
  }
  // A null value, not an empty object, so is_object() tells the readers of `printed` that there
  // was no answer.
  return Json();
}

}  // namespace

// The prefix picks the leg: "also_" reads the field "also_status". A missing field, or one that is
// not text, gives the empty string.
std::string ToolRun::status(const std::string& prefix) const {
  if (!printed.is_object()) return {};
  const auto it = printed.find(prefix + "status");
  return it != printed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every leg the step needs must say "stored": a replace-commit that exits with 0 but lacks
// cack_status does not count.
bool ToolRun::stored() const {
  if (exit_code != 0 || status() != "stored") return false;
  if (!also_to.empty() && status("also_") != "stored") return false;
  if (step == "replace-commit" && status("cack_") != "stored") return false;
  return true;
}

std::string ToolRun::summary() const {
  std::string text = step + " to " + to + (also_to.empty() ? "" : " and " + also_to) + ": ";
  if (!printed.is_object()) {
    const std::size_t last = output.find_last_not_of('\n');
    // Finds the newline before the last non-blank line. For "a\nerr\n", last is 4 and line is 1,
    // so 3 characters from index 2 give "err". With no earlier newline, line is npos and last -
    // npos wraps round to last + 1, the length of the whole text.
    const std::size_t line = last == std::string::npos ? std::string::npos : output.rfind('\n', last);
    return text + "exit " + std::to_string(exit_code) + ", " +
           (last == std::string::npos ? std::string("no output")
                                      : output.substr(line == std::string::npos ? 0 : line + 1,
                                                      last - line));
  }
  text += status().empty() ? std::string("no status") : status();
  if (const auto code = printed.find("code"); code != printed.end() && code->is_string() &&
                                              !code->get<std::string>().empty()) {
    text += " (" + code->get<std::string>() + ")";
  }
  for (const auto& [prefix, leg] : {std::pair{"also_", "also"}, {"cack_", "acknowledgement"},
                                     {"query_", "query"}}) {
    if (!status(prefix).empty()) text += std::string(", ") + leg + " " + status(prefix);
  }
  return text;
}

// Neither the exit code nor stored() is consulted, so a step that got only part of the way still
// yields a claim for each leg reported stored.
std::vector<StoredClaim> ToolRun::claims() const {
  std::vector<StoredClaim> out;
  if (!printed.is_object()) return out;
  const std::string hash = printed.value("object_hash", std::string());
  using What = StoredClaim::What;
  // The first CA's own answer; a tool that prints one status for the whole step prints it as
  // "status" alone.
  const std::string to_status = status("to_").empty() ? status() : status("to_");
  if (to_status == "stored") {
    out.push_back({step, to, What::CONTROL_OBJECT, control_id, hash, replacement_id});
  }
  if (status("also_") == "stored") {
    // The second CA of a replace-prepare is claimed to have imported, not merely to hold the
    // control object.
    const What what = step == "replace-prepare" ? What::PREPARE_IMPORTED : What::CONTROL_OBJECT;
    out.push_back({step, also_to, what, control_id, hash, replacement_id});
  }
  if (status("cack_") == "stored") {
    out.push_back({step + " (acknowledgement)", to, What::ACKNOWLEDGEMENT, control_id, hash,
                   replacement_id});
  }
  return out;
}

// The parameter `dir` has been moved from by the time state_ is built, so state_ uses the member;
// dir_ must therefore be declared before state_.
RootTool::RootTool(std::string binary, std::filesystem::path root_pem, std::string deployment,
                   std::uint16_t relay_admin_port, std::filesystem::path dir)
    : binary_(std::move(binary)),
      root_pem_(std::move(root_pem)),
      deployment_(std::move(deployment)),
      relay_admin_port_(relay_admin_port),
      dir_(std::move(dir)),
      state_(dir_ / "deployment.json") {}

RootTool::Running RootTool::start(const std::string& step, const std::string& to,
                                  const std::string& also_to, const std::string& control_id,
                                  const std::vector<std::string>& args, bool with_state) {
  std::vector<std::string> argv = {binary_, "--json", step, "--root", root_pem_.string(),
                                   "--deployment", deployment_, "--relay",
                                   "http://127.0.0.1:" + std::to_string(relay_admin_port_),
                                   "--to", to, "--timeout", std::to_string(RELAY_WAIT_SECONDS),
                                   "--control-id", control_id};
  if (with_state) argv.insert(argv.end(), {"--state", state_.string()});
  if (!also_to.empty()) argv.insert(argv.end(), {"--also-to", also_to});
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run;
  run.step = step;
  run.to = to;
  run.also_to = also_to;
  run.control_id = control_id;
  run.started = std::chrono::system_clock::now();
  // The counter gives each run its own log, so steps running at the same time do not mix their
  // output.
  const std::filesystem::path log = dir_ / ("step-" + std::to_string(++runs_) + ".out");
  auto process = std::make_unique<Subprocess>(argv, log);
  return Running(std::move(run), std::move(process), log,
                 std::chrono::steady_clock::now() + STEP_LIMIT);
}

// Blocks until the tool exits or the deadline set by start passes. A tool killed at the deadline
// gets exit code -1, so stored() is false whatever it printed, but its output is still read and
// can yield claims.
ToolRun RootTool::finish(Running& running) {
  std::optional<int> status;
  while (!(status = running.process_->poll())) {
    if (std::chrono::steady_clock::now() >= running.deadline_) {
      running.process_->stop(SIGKILL, std::chrono::seconds(5));
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ToolRun run = running.run_;
  run.exit_code = *status;
  run.output = read_text(running.log_);
  run.printed = last_json_object(run.output);
  // The text is already in run.output, so the log can go.
  std::filesystem::remove(running.log_);
  return run;
}

ToolRun RootTool::run(const std::string& step, const std::string& to, const std::string& also_to,
                      const std::string& control_id, const std::vector<std::string>& args,
                      bool with_state) {
  Running running = start(step, to, also_to, control_id, args, with_state);
  return finish(running);
}

}  // namespace ca_service::testing::chaos
