#include "ca_service/base/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ca_service {
namespace {

// Points file descriptor 2 at a fresh temporary file for the capture's lifetime, then restores
// it and removes the file.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "logging_test.XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    path_ = pattern;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The messages of the test's logger written so far, one per line, without the line prefix.
  std::string messages() const {
    std::ifstream in(path_);
    std::ostringstream out;
    const std::string marker = " ca_service.test.batch: ";
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find(marker); at != std::string::npos) {
        out << line.substr(at + marker.size()) << '\n';
      }
    }
    return out.str();
  }

 private:
  int saved_;
  std::string path_;
};

// A batch keeps its thread's lines until it ends; an error line writes the kept lines first;
// lines outside a batch, or of another thread, are written at once.
TEST(LogBatch, KeepsItsThreadsLinesUntilItEndsAndWritesThemBeforeAnError) {
  const auto log = get_logger("ca_service.test.batch");
  const StderrCapture capture;
  log->info("before");
  {
    const LogBatch batch;
    log->info("kept 1");
    log->warn("kept 2");
    std::thread([&] { log->info("other thread"); }).join();
    EXPECT_EQ(capture.messages(), "before\nother thread\n");

    log->error("failure");
    EXPECT_EQ(capture.messages(), "before\nother thread\nkept 1\nkept 2\nfailure\n");

    log->info("kept 3");
    {
      const LogBatch inner;  // inert: the outer batch still decides
      log->info("kept 4");
    }
    EXPECT_EQ(capture.messages(), "before\nother thread\nkept 1\nkept 2\nfailure\n");
    LogBatch::flush_current();
    EXPECT_EQ(capture.messages(), "before\nother thread\nkept 1\nkept 2\nfailure\nkept 3\nkept 4\n");
    log->info("kept 5");
  }
  log->info("after");
  EXPECT_EQ(capture.messages(),
            "before\nother thread\nkept 1\nkept 2\nfailure\nkept 3\nkept 4\nkept 5\nafter\n");
}

// An action waits for the lines logged before it, even past an error line, and actions run in
// the order given; without a batch an action runs at once.
TEST(LogBatch, ActionsRunOnceTheLinesBeforeThemAreWritten) {
  const auto log = get_logger("ca_service.test.batch");
  const StderrCapture capture;
  std::vector<std::string> seen;  // what stderr held as each action ran
  const auto action = [&](std::string name) {
    return [&, name] {
      seen.push_back(name + ": " + capture.messages());
      log->info("{} ran", name);
    };
  };
  {
    const LogBatch batch;
    log->info("line 1");
    LogBatch::after_lines(action("a"));
    log->error("failure");  // writes the lines, but the actions still wait for the batch
    log->info("line 2");
    LogBatch::after_lines(action("b"));
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a: line 1\nfailure\nline 2\n",
                                            "b: line 1\nfailure\nline 2\n"}));

  seen.clear();
  LogBatch::after_lines(action("c"));
  EXPECT_EQ(seen.size(), 1U);
  {
    const LogBatch batch;
    log->info("line 3");
    LogBatch::after_lines(action("d"));
    LogBatch::flush_current();
    EXPECT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen.back(), "d: line 1\nfailure\nline 2\na ran\nb ran\nc ran\nline 3\n");
  }
  EXPECT_EQ(capture.messages(),
            "line 1\nfailure\nline 2\na ran\nb ran\nc ran\nline 3\nd ran\n");
}

}  // namespace
}  // namespace ca_service
