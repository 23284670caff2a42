// The capped whole-file read behind every key-file loader: a regular file is read whole up to the
// cap, anything larger or anything that is not a regular file is refused as such.

#include "ca_service/base/fd.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ca_service {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "fd_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

TEST(ReadCapped, ReadsRegularFilesUpToTheCapAndRefusesEverythingElseAsWhatItIs) {
  TempDir dir;
  std::ofstream(dir / "at_cap") << std::string(16, 'k');
  std::ofstream(dir / "over_cap") << std::string(17, 'k');
  std::ofstream(dir / "empty");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "at_cap", dir / "link");

  struct Case {
    std::string path;
    std::optional<CappedRead> outcome;  // absent: CappedReadError with `error`
    std::size_t size = 0;
    int error = 0;
    bool at_open = false;
  };
  const Case cases[] = {
      {(dir / "at_cap").string(), CappedRead::whole, 16},
      {(dir / "link").string(), CappedRead::whole, 16},
      {(dir / "empty").string(), CappedRead::whole, 0},
      {(dir / "over_cap").string(), CappedRead::too_large, 17},
      {"/proc/self/status", CappedRead::too_large, 17},  // claims 0 bytes, holds more
      {(dir / "fifo").string(), CappedRead::not_regular_file, 0},
      {"/dev/zero", CappedRead::not_regular_file, 0},
      {(dir / "folder").string(), std::nullopt, 0, EISDIR, false},
      {(dir / "missing").string(), std::nullopt, 0, ENOENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Bytes data{1, 2, 3};
    if (c.outcome) {
      EXPECT_EQ(read_capped(c.path, 16, data), *c.outcome);
      EXPECT_EQ(data.size(), c.size);
    } else {
      try {
        read_capped(c.path, 16, data);
        ADD_FAILURE() << "read";
      } catch (const CappedReadError& e) {
        EXPECT_EQ(e.code().value(), c.error);
        EXPECT_EQ(e.at_open(), c.at_open);
      }
    }
  }
}

}  // namespace
}  // namespace ca_service
