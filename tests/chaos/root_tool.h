#pragma once

// The deployment's root as the chaos driver plays it: ca_permroot run as a subprocess with the
// root's key, its deployment file (--state) and the relay's admin endpoint, one step at a time,
// exactly as an operator runs it. A step runs in the background so that the driver can kill a
// CA while the step is under way; its JSON answer is read from its output when it ends.
//
// Not thread-safe: one driver thread uses it. Every step is bounded by its time-out (the tool
// is killed after it).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/json_text.h"
#include "chaos/stored_steps.h"
#include "support/process.h"

namespace ca_service::testing::chaos {

// One run of the tool: what it was asked and what it printed.
struct ToolRun {
  std::string step;  // "genesis", "activate", "replace-begin", ...
  std::string to, also_to, control_id, replacement_id;
  std::chrono::system_clock::time_point started;
  int exit_code = -1;  // -1 when killed at its time-out
  Json printed;        // the JSON object it printed; null when none
  std::string output;

  // printed[prefix + "status"], or the empty text.
  std::string status(const std::string& prefix = "") const;
  // Every leg the step has printed "stored": the CA it was sent to, the new CA (--also-to)
  // and, for a commit, the survivor's acknowledgement.
  bool stored() const;
  // "replace-commit to ca-3: stored, also stored, cack stored" or the tool's error line.
  std::string summary() const;
  // What each leg that printed "stored" says its CA now holds.
  std::vector<StoredClaim> claims() const;
};

class RootTool {
 public:
  // `dir` holds the deployment file and the tool's output files.
  RootTool(std::string binary, std::filesystem::path root_pem, std::string deployment,
           std::uint16_t relay_admin_port, std::filesystem::path dir);

  // A step under way.
  class Running {
   public:
    bool done() { return process_->poll().has_value(); }

   private:
    friend class RootTool;
    Running(ToolRun run, std::unique_ptr<Subprocess> process, std::filesystem::path log,
            std::chrono::steady_clock::time_point deadline)
        : run_(std::move(run)), process_(std::move(process)), log_(std::move(log)),
          deadline_(deadline) {}
    ToolRun run_;
    std::unique_ptr<Subprocess> process_;
    std::filesystem::path log_;
    std::chrono::steady_clock::time_point deadline_;
  };

  // Starts `step` to `to` (and `also_to` when not empty) under `control_id` with the extra
  // arguments. `with_state`: keep the root's deployment file (--state).
  Running start(const std::string& step, const std::string& to, const std::string& also_to,
                const std::string& control_id, const std::vector<std::string>& args,
                bool with_state = true);
  // Waits for the step to end (killing the tool past its time-out) and reads its answer.
  ToolRun finish(Running& running);
  ToolRun run(const std::string& step, const std::string& to, const std::string& also_to,
              const std::string& control_id, const std::vector<std::string>& args,
              bool with_state = true);

  const std::filesystem::path& state_file() const { return state_; }

 private:
  std::string binary_;
  std::filesystem::path root_pem_;
  std::string deployment_;
  std::uint16_t relay_admin_port_;
  std::filesystem::path dir_;
  std::filesystem::path state_;
  int runs_ = 0;
};

}  // namespace ca_service::testing::chaos
