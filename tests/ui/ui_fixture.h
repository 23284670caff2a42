#pragma once

// Shared pieces of the window tests: the offscreen application, a prompter that records every
// dialog and answers from a script, and a window over real stores in a temporary directory.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/prompter.h"
#include "support/process.h"

namespace ca_service::ui::testing {

// Creates the one QApplication of the test process (offscreen unless a platform is set).
void ensure_app();

// Runs the event loop until `done` is true or about 10 s have passed; answers `done()`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processes pending events for a while (timers of `ms` milliseconds can fire).
void pump(int ms);

// The real ca_service binary started in `home` with a new file key and a gateway address nobody
// answers, with `env` added to its environment; its output goes to home/ca.log.
class RealProgram {
 public:
  RealProgram(const ca_service::testing::TempDir& home, const std::map<std::string, std::string>& env);
  ca_service::testing::Subprocess& process() { return *process_; }
  std::string log_text() const;
  // Waits up to 10 s for `text` to appear in the log.
  bool wait_for_log(std::string_view text) const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<ca_service::testing::Subprocess> process_;
};

struct Dialog {
  std::string kind;  // "info", "warning", "error", "choose", "confirm", "ask_text", "open", "save"
  std::string title;
  std::string text;
};

class RecordingPrompter : public Prompter {
 public:
  std::vector<Dialog> shown;
  std::deque<std::string> choices;              // answers of choose()
  std::deque<bool> confirms;                    // answers of confirm()
  std::deque<std::optional<std::string>> texts;  // answers of ask_text(), open_file(), save_file()

  void info(QWidget*, const std::string& title, const std::string& text) override;
  void warning(QWidget*, const std::string& title, const std::string& text) override;
  void error(QWidget*, const std::string& title, const std::string& text) override;
  std::string choose(QWidget*, const std::string& title, const std::string& text,
                     const std::vector<std::string>& buttons) override;
  bool confirm(QWidget*, const std::string& title, const std::string& text) override;
  std::optional<std::string> ask_text(QWidget*, const std::string& title,
                                      const std::string& prompt) override;
  std::optional<std::string> open_file(QWidget*, const std::string& title,
                                       const std::vector<std::string>& filters) override;
  std::optional<std::string> save_file(QWidget*, const std::string& title,
                                       const std::string& default_suffix) override;

  const Dialog& last() const;
  void clear() { shown.clear(); }

 private:
  std::optional<std::string> next_text();
};

// The stores of one window, in a temporary directory.
class WindowFixture {
 public:
  explicit WindowFixture(std::shared_ptr<core::CertAuthority> ca = nullptr, std::string init_error = {});
  ~WindowFixture();

  // Builds the window (once); its clock is `clock` when set.
  CAApp& window();

  ca_service::testing::TempDir dir;
  WindowServices services;
  std::shared_ptr<RecordingPrompter> prompter = std::make_shared<RecordingPrompter>();
  std::function<SystemTime()> clock;

 private:
  std::unique_ptr<CAApp> window_;
};

}  // namespace ca_service::ui::testing
