// The auto-start task: command line quoting, schtasks output parsing, the operations over a
// fake schtasks, and the Settings section that shows them.

#include <QLabel>
#include <QPushButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/ui/autostart.h"
#include "ca_service/ui/autostart_section.h"
#include "ca_service/ui/settings_tab.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using autostart::CommandOutput;
using autostart::TaskScheduler;

// Checks auto-start from the bottom up: the command line text, the parsing of a status listing,
// the schtasks calls made by the scheduler, and the Settings section built on it. No real schtasks
// is run where a fake runner is handed to the scheduler; the fake records argument vectors and
// answers by verb. A test changes the table of answers between steps to play a task that is
// missing, ready or running, then checks the calls, the messages or the widgets.
TEST(Autostart, CommandLineQuotesPartsWithSpacesOnly) {
  struct Case {
    std::string exe;
    std::optional<std::string> config;
    std::string line;
  };
  // The rows cover both parts quoted, no configuration, an executable that already has quotes and
  // must not get a second pair, and paths that need none. An empty configuration string counts as
  // no configuration, so --config is left out.
  const Case cases[] = {
      {R"(C:\Program Files\Corvane\ca_service.exe)", R"(C:\Users\A B\corvane\ca_service.toml)",
       R"("C:\Program Files\Corvane\ca_service.exe" --no-ui --config "C:\Users\A B\corvane\ca_service.toml")"},
      {R"(C:\corvane\ca_service.exe)", std::nullopt, R"(C:\corvane\ca_service.exe --no-ui)"},
      {R"("C:\Already Quoted\ca.exe")", std::string(""), R"("C:\Already Quoted\ca.exe" --no-ui)"},
      {"/opt/ca", std::string("/etc/ca.toml"), "/opt/ca --no-ui --config /etc/ca.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::task_command_line(c.exe, c.config), c.line) << c.exe;
}

TEST(Autostart, StatusListingIsParsedLineByLine) {
  // Values contain colons themselves, as in the time 08:01:02 and the path C:\, so a line may be
  // split at its first colon only. The CRLF ends and the padding must not reach the values.
  const std::string listing =
      "\r\nFolder: \\\r\nHostName:                             WS01\r\n"
      "TaskName:                             \\CORVANE_CA_Service\r\n"
      "Next Run Time:                        N/A\r\nStatus:                               Running\r\n"
      "Last Run Time:                        15/12/2026 08:01:02\r\nLast Result:                          0\r\n"
      "Task To Run:                          \"C:\\Program Files\\ca.exe\" --no-ui\r\n";
  struct Case {
    CommandOutput output;
    bool installed;
    bool running;
    std::optional<std::string> status;
    std::string raw;
  };
  // A zero exit code means installed and keeps the output unchanged as raw. Otherwise raw is the
  // trimmed stderr, or the trimmed stdout if stderr is empty. "RUNNING" counts as running in any
  // case, yet status keeps its spelling.
  const Case cases[] = {
      {{0, listing, ""}, true, true, "Running", listing},
      {{0, "Status: Ready\nLast Result: 267011\n", ""}, true, false, "Ready", "Status: Ready\nLast Result: 267011\n"},
      {{0, "Status:   RUNNING  \n", ""}, true, true, "RUNNING", "Status:   RUNNING  \n"},
      {{1, "", "  ERROR: The system cannot find the file specified.\r\n"}, false, false, std::nullopt,
       "ERROR: The system cannot find the file specified."},
      {{1, " only stdout \n", ""}, false, false, std::nullopt, "only stdout"},
  };
  for (const auto& c : cases) {
    const auto s = autostart::parse_task_status(c.output);
    EXPECT_EQ(s.installed, c.installed) << c.raw;
    EXPECT_EQ(s.running, c.running) << c.raw;
    EXPECT_EQ(s.status, c.status) << c.raw;
    EXPECT_EQ(s.raw, c.raw);
  }
  const auto full = autostart::parse_task_status({0, listing, ""});
  // Taken whole, although the value has two more colons after the one that ends the label.
  EXPECT_EQ(full.last_run, "15/12/2026 08:01:02");
  EXPECT_EQ(full.last_run_result, "0");
  EXPECT_EQ(full.next_run, "N/A");
}

// A fake schtasks: records every argument vector and answers from a table.
struct FakeSchtasks {
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, CommandOutput> answers;  // by the verb (argv[1])
  autostart::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      auto it = answers.find(argv.at(1));
      // A verb without an entry succeeds with empty output, so tests list only the answers that
      // matter to them.
      return it == answers.end() ? CommandOutput{0, "", ""} : it->second;
    };
  }
};

TEST(Autostart, OperationsRunSchtasksAsArgumentVectors) {
  FakeSchtasks fake;
  // The flag says that the platform is supported, which lets the Windows behaviour be tested on
  // Linux.
  TaskScheduler tasks(fake.runner(), true, R"(C:\Program Files\ca.exe)");
  const auto installed = tasks.install_task(R"(C:\cfg dir\ca.toml)");
  EXPECT_TRUE(installed.first);
  EXPECT_EQ(installed.second,
            "Task 'CORVANE_CA_Service' installed.\nRuns at user logon.\n\nCommand:\n"
            R"(  "C:\Program Files\ca.exe" --no-ui --config "C:\cfg dir\ca.toml")");
  // Installing asks nothing first: the create call is the only one.
  ASSERT_EQ(fake.calls.size(), 1u);
  // The whole command line is one argument after /TR, with its inner quotes kept. Split at the
  // spaces, it would no longer be a single value.
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"schtasks", "/Create", "/F", "/SC", "ONLOGON", "/TN",
                                                     "CORVANE_CA_Service", "/TR",
                                                     R"("C:\Program Files\ca.exe" --no-ui --config "C:\cfg dir\ca.toml")",
                                                     "/RL", "LIMITED"}));

  // Not installed: uninstall succeeds without running a delete.
  fake.calls.clear();
  // A failing query is how a missing task shows itself.
  fake.answers["/Query"] = {1, "", "ERROR: not found"};
  EXPECT_EQ(tasks.uninstall_task(), (autostart::Outcome{true, "Task 'CORVANE_CA_Service' was not installed."}));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0][1], "/Query");

  fake.answers["/Query"] = {0, "Status: Ready", ""};
  EXPECT_EQ(tasks.uninstall_task(), (autostart::Outcome{true, "Task 'CORVANE_CA_Service' removed."}));
  // Only the last call is compared, because the query that finds the task comes before it. /Delete
  // has no entry in the table and so succeeds.
  EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"schtasks", "/Delete", "/F", "/TN", "CORVANE_CA_Service"}));

  // A stderr of blanks counts as empty, so the message falls back to stdout. With both empty, as
  // for /End below, a fixed text is used.
  fake.answers["/Run"] = {1, "out text", "  "};
  EXPECT_EQ(tasks.start_task(), (autostart::Outcome{false, "out text"}));
  fake.answers["/End"] = {5, "", ""};
  EXPECT_EQ(tasks.stop_task(), (autostart::Outcome{false, "schtasks failed"}));
  fake.answers["/End"] = {0, "", ""};
  EXPECT_EQ(tasks.stop_task(), (autostart::Outcome{true, "Task stopped."}));
}

TEST(Autostart, UnsupportedPlatformAnswersNotSupportedAndRunsNothing) {
  FakeSchtasks fake;
  // Same fake, but marked as unsupported: each operation must return before it reaches the runner,
  // which the empty call list proves at the end.
  TaskScheduler tasks(fake.runner(), false, "/opt/ca");
  const autostart::Outcome no{false, "Not supported on this platform"};
  EXPECT_EQ(tasks.install_task(std::nullopt), no);
  EXPECT_EQ(tasks.uninstall_task(), no);
  EXPECT_EQ(tasks.start_task(), no);
  EXPECT_EQ(tasks.stop_task(), no);
  EXPECT_FALSE(tasks.task_exists());
  EXPECT_FALSE(tasks.task_status().installed);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(autostart::is_supported(), false);  // these tests run on Linux

  // The Settings tab hides the section where the task is not supported.
  testing::WindowFixture f;
  // Hidden means that there is no section at all, so callers must expect a null pointer here.
  EXPECT_EQ(f.window().settings()->autostart(), nullptr);
}

TEST(Autostart, SectionShowsTaskStateAndButtons) {
  FakeSchtasks fake;
  fake.answers["/Query"] = {1, "", "ERROR: not found"};
  testing::WindowFixture f;
  // Set before the first f.window() call, so that the section is built over the fake.
  f.services.scheduler = std::make_shared<TaskScheduler>(fake.runner(), true, "C:\\ca.exe");
  auto* section = f.window().settings()->autostart();
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->status()->text().toStdString(), "● Not installed");
  // The raw schtasks error is not shown; a missing task gives a hint on what to do.
  EXPECT_EQ(section->detail()->text().toStdString(), "Click Install to register the auto-start task.");
  EXPECT_TRUE(section->install_button()->isEnabled());
  EXPECT_FALSE(section->uninstall_button()->isEnabled());
  EXPECT_FALSE(section->start_button()->isEnabled());

  // Without a "Last Result" line the detail shows a dash, while the "N/A" that schtasks did give
  // is passed on as it is.
  fake.answers["/Query"] = {0, "Status: Ready\nLast Run Time: N/A\n", ""};
  section->refresh();
  EXPECT_EQ(section->status()->text().toStdString(), "● Ready");
  EXPECT_EQ(section->install_button()->text().toStdString(), "Reinstall");
  EXPECT_TRUE(section->start_button()->isEnabled());
  // Start and stop exclude each other: a ready task can only be started, a running one only
  // stopped.
  EXPECT_FALSE(section->stop_button()->isEnabled());
  EXPECT_EQ(section->detail()->text().toStdString(), "Last run: N/A   Result: —");

  fake.answers["/Query"] = {0, "Status: Running\n", ""};
  section->refresh();
  EXPECT_EQ(section->status()->text().toStdString(), "● Running");
  EXPECT_FALSE(section->start_button()->isEnabled());
  EXPECT_TRUE(section->stop_button()->isEnabled());

  // Uninstall asks first; Cancel runs nothing.
  const auto before = fake.calls.size();
  // Queues the answer that the fake prompter gives to the next question.
  f.prompter->choices = {"Cancel"};
  section->uninstall();
  EXPECT_EQ(f.prompter->last().title, "Uninstall Service");
  // The count is unchanged, so not even a query ran before the user confirmed.
  EXPECT_EQ(fake.calls.size(), before);
}

}  // namespace
}  // namespace ca_service::ui
