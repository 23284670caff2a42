/*
 * Gives the window tests a Qt application, ways to run its event loop, scripted answers to dialogs
 * and a main window over stores in a temporary directory. A test creates a WindowFixture, adjusts
 * its services or clock if needed, and then calls window(), which builds the window from them on
 * the first call. Dialogs the window raises reach the RecordingPrompter, which records them and
 * takes the next scripted answer from a queue. RealProgram stands apart from this: it starts the
 * program as a separate process and follows it through its log file.
 */
#include "ui_fixture.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui::testing {

RealProgram::RealProgram(const ca_service::testing::TempDir& home,
                         const std::map<std::string, std::string>& env)
    : log_(home / "ca.log") {
  const auto key = home / "ca_key.pem";
  core::FileCertAuthority::generate().save_to_file(key);
  const auto config = home / "ca.toml";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the process starts. Paths stand in single quotes, which TOML reads literally, without
  // escapes.
  std::ofstream(config) << "[ca]\nkey_source = 'file'\nkey_path = '" << key.string()
                        << "'\ngateway_ws_url = 'ws://127.0.0.1:1/v1/ca/ws'\nledger_db_path = '"
                        << (home / "ledger.db").string() << "'\n";
  std::map<std::string, std::string> full_env = env;
  // emplace() leaves an existing entry alone, so a test that passes its own XDG_CONFIG_HOME keeps
  // it. Otherwise the program looks for user configuration in the temporary home.
  full_env.emplace("XDG_CONFIG_HOME", home.path().string());
  process_ = std::make_unique<ca_service::testing::Subprocess>(
      std::vector<std::string>{CA_SERVICE_BINARY, "--config", config.string()}, log_, full_env);
}

// Reads the file afresh on each call because another process is still writing to it. A log that
// doesn't exist yet reads as empty text.
std::string RealProgram::log_text() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool RealProgram::wait_for_log(std::string_view text) const {
  for (int i = 0; i < 200; ++i) {
    // Searches the whole log since the start, so text written before the call is found at once.
    // The limit is 200 rounds of 50 ms.
    if (log_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ensure_app() {
  // Never destroyed: a QApplication torn down among the exit-time destructors would outlive
  // Qt's own globals.
  static QApplication* app = nullptr;
  if (app) return;
  // The platform is chosen while QApplication is constructed, so the variable must be set before
  // that. A value from outside is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication holds on to argc by reference and to argv, so both have to live as long as it
  // does, hence static storage.
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  app = new QApplication(argc, argv);
  theme::apply(*app);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Asks once more at the time limit, so a condition met by the last round of events still
    // counts as success.
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Delivers what the handlers just run have posted, before the condition is asked again.
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

// Runs for the full time whatever happens, which suits tests that check that something does not
// appear.
void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void RecordingPrompter::info(QWidget*, const std::string& title, const std::string& text) {
  shown.push_back({"info", title, text});
}
void RecordingPrompter::warning(QWidget*, const std::string& title, const std::string& text) {
  shown.push_back({"warning", title, text});
}
void RecordingPrompter::error(QWidget*, const std::string& title, const std::string& text) {
  shown.push_back({"error", title, text});
}
// The question is recorded before it is answered, so one without a script still shows up in the
// list. The offered buttons are not compared with the answer, and an empty script acts like
// closing the dialog.
std::string RecordingPrompter::choose(QWidget*, const std::string& title, const std::string& text,
                                      const std::vector<std::string>&) {
  shown.push_back({"choose", title, text});
  if (choices.empty()) return {};
  std::string answer = choices.front();
  choices.pop_front();
  return answer;
}
bool RecordingPrompter::confirm(QWidget*, const std::string& title, const std::string& text) {
  shown.push_back({"confirm", title, text});
  if (confirms.empty()) return false;
  const bool answer = confirms.front();
  confirms.pop_front();
  return answer;
}
// One queue serves text questions, open dialogs and save dialogs, so answers must be queued in the
// order the code asks. An empty queue and a queued nullopt both mean cancelled.
std::optional<std::string> RecordingPrompter::next_text() {
  if (texts.empty()) return std::nullopt;
  auto answer = texts.front();
  texts.pop_front();
  return answer;
}
std::optional<std::string> RecordingPrompter::ask_text(QWidget*, const std::string& title,
                                                       const std::string& prompt) {
  shown.push_back({"ask_text", title, prompt});
  return next_text();
}
std::optional<std::string> RecordingPrompter::open_file(QWidget*, const std::string& title,
                                                        const std::vector<std::string>&) {
  shown.push_back({"open", title, ""});
  return next_text();
}
std::optional<std::string> RecordingPrompter::save_file(QWidget*, const std::string& title,
                                                        const std::string&) {
  shown.push_back({"save", title, ""});
  return next_text();
}
// With nothing recorded it returns a fixed placeholder of kind "none", so a check fails instead of
// reading an empty vector. The reference may become invalid when the next dialog is recorded.
const Dialog& RecordingPrompter::last() const {
  static const Dialog none{"none", "", ""};
  return shown.empty() ? none : shown.back();
}

WindowFixture::WindowFixture(std::shared_ptr<core::CertAuthority> ca, std::string init_error) {
  ensure_app();
  CAConfig config;
  config.key_source = "file";
  config.key_path = (dir / "ca_key.pem").string();
  config.config_path = dir / "ca_service.toml";
  config.ledger_db_path = (dir / "ledger.db").string();
  services.config = std::make_shared<SharedConfig>(config);
  // Without a given CA a new file key is generated in memory. It is not written to the configured
  // key_path.
  services.ca = ca ? ca : std::make_shared<core::FileCertAuthority>(core::FileCertAuthority::generate());
  BootState boot;
  boot.ca_init_error = std::move(init_error);
  services.boot = std::make_shared<SharedBootState>(boot);
  services.root_store = std::make_shared<core::PersistentRootStore>(dir / "root_certs");
  services.revoked = std::make_shared<core::PersistentRevocationList>(dir / "revoked.json");
  services.ledger = std::make_shared<core::Ledger>(dir / "ledger.db");
  services.gateway_connected = [] { return false; };
  services.prompter = prompter;
}

// The window goes first, while the stores, the prompter and the directory it works with still
// exist.
WindowFixture::~WindowFixture() { window_.reset(); }

CAApp& WindowFixture::window() {
  // Built on first use so that a test can still change services, the configuration or the clock
  // after constructing the fixture. A clock set after this call is no longer picked up.
  if (!window_) {
    if (clock) services.clock = clock;
    window_ = std::make_unique<CAApp>(services);
  }
  return *window_;
}

}  // namespace ca_service::ui::testing
