/*
 * Exercises the directory of root certificates and the JSON revocation list against real files in
 * a temporary directory. Each test changes the objects through their methods, then compares three
 * views: the state in memory, the bytes and modes on disk, and, where loading matters, the
 * captured log lines. Loading is expected to keep what it can and leave the files as they were,
 * while a change publishes new state and saves it. The two threaded tests check that a save is
 * seen whole and that parallel changes are not lost.
 */
#include "ca_service/core/pki/trust_store.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "log_capture.h"
#include "pki_fixtures.h"
#include "support/process.h"

namespace ca_service::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ca_service::core::testing;

using ca_service::testing::TempDir;

// A file that cannot be opened gives an empty string, which fails the comparisons below and does
// not parse as JSON.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits only. `st` starts zeroed, so a missing file reports mode 0 and cannot match an
// expected 0600.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(RootFileName, SafeNameAndShortId) {
  Cert c;
  c.subject_id = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  // Pads the id to 32 bytes with zeros; only its first six bytes reach the file name, as
  // 010203040506.
  c.subject_id.resize(32);
  struct Case {
    std::string name;
    std::string file;
  };
  // Each unsuitable character becomes one underscore, even a multi-byte one: the space, snowman,
  // slash and two dots give five, and the separator before the id makes six. Accented and Greek
  // letters stay, long names are cut to 32 characters, and an empty name becomes "root".
  const Case cases[] = {
      {"Ops team's phone", "Ops_team_s_phone_010203040506.cert"},
      {std::string(40, 'x'), std::string(32, 'x') + "_010203040506.cert"},
      {"", "root_010203040506.cert"},
      {"Zoë-Ω_1 ☃/..", "Zoë-Ω_1______010203040506.cert"},
      {"ééééééééééééééééééééééééééééééééé", "éééééééééééééééééééééééééééééééé_010203040506.cert"},
  };
  for (const auto& k : cases) {
    c.subject_name = k.name;
    EXPECT_EQ(default_root_file_name(c), k.file) << k.name;
  }
}

TEST(PlainFileName, RefusesAnythingThatCouldLeaveTheDirectory) {
  // Backslashes and a drive prefix are refused as well as slashes, whatever the platform's own
  // separator is.
  for (const char* bad : {"", ".", "..", "../ca_service.toml", "/etc/passwd", "a/b.cert", "a\\b.cert",
                          "C:x.cert", "..\\x"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  // The explicit length keeps the embedded zero byte; built from a plain literal the string would
  // end at "a".
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
  EXPECT_TRUE(is_plain_file_name("root_0102.cert"));
  // Leading dots alone are no reason to refuse: only the exact names "." and ".." refer to
  // directories.
  EXPECT_TRUE(is_plain_file_name("...cert"));
}

class RootStoreDir : public ::testing::Test {
 protected:
  // Not created by the fixture, so a test starts with the directory absent unless it makes it or
  // adds a root.
  fs::path dir() const { return tmp.path() / "root_certs"; }
  TempDir tmp;
  ca_service::testing::LogCapture log;
};

TEST_F(RootStoreDir, MissingDirectoryGivesAnEmptyStore) {
  PersistentRootStore roots(dir());
  EXPECT_EQ(roots.size(), 0u);
  EXPECT_TRUE(roots.store()->empty());
  EXPECT_THAT(log.lines(), Contains("info Root cert directory does not exist yet: " + dir().string()));
}

TEST_F(RootStoreDir, AddWritesTheEncodingWithOwnerOnlyModeAndPublishesANewStore) {
  PersistentRootStore roots(dir());
  // A snapshot taken before the add, to show that add() replaces the store and does not modify the
  // one already handed out.
  const auto before = roots.store();
  const Identity a = make_root("Ops team's phone");
  const std::string name = roots.add(a.cert);
  EXPECT_EQ(name, default_root_file_name(a.cert));
  EXPECT_EQ(read_text(dir() / name), to_string(a.cert.encode()));
  EXPECT_EQ(file_mode(dir() / name), 0600u);
  EXPECT_TRUE(before->empty());  // readers holding the old store are not disturbed
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots.list()[0].filename, name);
  EXPECT_NE(roots.store()->get(a.cert.subject_id), nullptr);
  // A file name given by the caller is held to the same plain-name rule, and nothing may be
  // written outside the directory.
  EXPECT_THROW(roots.add(a.cert, std::string("../escape.cert")), ValueError);
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.cert"));
}

TEST_F(RootStoreDir, BadFilesAreLoggedAndSkippedOthersLoadInNameOrder) {
  const Identity a = make_root("a");
  const Identity b = make_root("b", KEY_TYPE_P256);
  // Properly signed by a root but an admin itself, so only its role can keep it out.
  const Identity admin = issue_child(a, "admin", "adm");
  fs::create_directories(dir());
  auto put = [&](const std::string& name, const Bytes& data) {
    std::ofstream(dir() / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                        static_cast<std::streamsize>(data.size()));
  };
  put("2_b.cert", b.cert.encode());
  put("1_a.cert", a.cert.encode());
  put("3_admin.cert", admin.cert.encode());
  put("4_junk.cert", to_bytes("junk"));
  put("5_readme.txt", to_bytes("ignored"));
  Cert a_again = a.cert;
  // Same subject id as 1_a.cert under a new name. The change invalidates the old signature, so it
  // is signed again with the same key.
  put("6_a_copy.cert", resign([&] { a_again.subject_name = "a copy"; return a_again; }(), a.key.get()).encode());

  PersistentRootStore roots(dir());
  std::vector<std::string> names;
  for (const auto& e : roots.list()) names.push_back(e.filename);
  EXPECT_THAT(names, ElementsAre("1_a.cert", "2_b.cert", "6_a_copy.cert"));
  // Three files but two subjects: the list has an entry per file, the store one per subject id,
  // and the log line counts files.
  EXPECT_EQ(roots.store()->size(), 2u);
  EXPECT_EQ(roots.store()->get(a.cert.subject_id)->subject_name, "a copy");  // later file wins
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains("error Failed to load root cert " + (dir() / "3_admin.cert").string() +
                              ": RootStore: cert role is 'admin', not root"));
  EXPECT_THAT(lines, Contains("error Failed to load root cert " + (dir() / "4_junk.cert").string() +
                              ": truncated string"));
  EXPECT_THAT(lines, Contains("info Loaded 3 root cert(s) from " + dir().string()));
  EXPECT_TRUE(fs::exists(dir() / "3_admin.cert"));  // never deleted by loading
}

TEST_F(RootStoreDir, RemoveTakesOnlyPlainNamesInsideTheDirectory) {
  PersistentRootStore roots(dir());
  const std::string name = roots.add(make_root("r").cert);
  // A real file next to the directory, so a name that escaped it would have something to delete.
  std::ofstream(tmp.path() / "ca_service.toml") << "x";
  EXPECT_FALSE(roots.remove("../ca_service.toml"));
  EXPECT_FALSE(roots.remove((tmp.path() / "ca_service.toml").string()));
  EXPECT_FALSE(roots.remove(".."));
  EXPECT_FALSE(roots.remove("absent.cert"));
  EXPECT_TRUE(fs::exists(tmp.path() / "ca_service.toml"));
  EXPECT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots.remove(name));
  EXPECT_EQ(roots.size(), 0u);
  EXPECT_FALSE(fs::exists(dir() / name));
  EXPECT_FALSE(roots.remove(name));
}

class RevocationFile : public ::testing::Test {
 protected:
  fs::path path() const { return tmp.path() / "revoked.json"; }
  TempDir tmp;
  ca_service::testing::LogCapture log;
};

TEST_F(RevocationFile, SavesSortedHexWithTwoSpaceIndentAndReloads) {
  {
    PersistentRevocationList list(path());
    EXPECT_EQ(list.size(), 0u);
    list.revoke(Bytes{0xbb});
    list.revoke(Bytes{0xaa, 0x01});
    list.revoke(Bytes{0xbb});
    // Ids are sorted by their hex text and the repeated bb appears once; the text has no final
    // newline.
    EXPECT_EQ(read_text(path()), "{\n  \"subject_ids\": [\n    \"aa01\",\n    \"bb\"\n  ]\n}");
    EXPECT_EQ(file_mode(path()), 0600u);
    EXPECT_FALSE(fs::exists(tmp.path() / "revoked.json.tmp"));
    // Deleting the file shows that revoking a known id still saves, which restores a file lost
    // from disk.
    fs::remove(path());
    list.revoke(Bytes{0xbb});  // unchanged set, file written again
    EXPECT_TRUE(fs::exists(path()));
  }
  PersistentRevocationList reloaded(path());
  EXPECT_THAT(reloaded.hex_ids(), ElementsAre("aa01", "bb"));
  EXPECT_TRUE(reloaded.list().is_revoked(Bytes{0xaa, 0x01}));
  EXPECT_THAT(log.lines(), Contains("info Loaded 2 revoked id(s) from " + path().string()));
  reloaded.unrevoke(Bytes{0xaa, 0x01});
  reloaded.unrevoke(Bytes{0xbb});
  EXPECT_EQ(read_text(path()), "{\n  \"subject_ids\": []\n}");
}

TEST_F(RevocationFile, BadFileKeepsWhatWasReadBeforeTheFailure) {
  struct Case {
    std::string text;
    std::vector<std::string> kept;
  };
  // Entries are taken in order up to the first bad one: "zz" is not hex, so "aa" stays and "bb" is
  // never reached. Hex is normalised to lower case. Text that does not parse as a whole yields
  // nothing, even if an id is readable in it.
  const Case cases[] = {
      {R"({"subject_ids": ["aa", "zz", "bb"]})", {"aa"}},
      {R"({"subject_ids": ["AA", 5]})", {"aa"}},
      {R"({"other": 1})", {}},
      {R"([1, 2])", {}},
      {R"({"subject_ids": ["aa")", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(path()) << c.text;
    // A capture per case, so an error logged for an earlier case cannot satisfy this one.
    ca_service::testing::LogCapture local;
    PersistentRevocationList list(path());
    EXPECT_EQ(list.hex_ids(), c.kept) << c.text;
    // The object without "subject_ids" is the one case for which no error line is demanded.
    const bool failed = c.text.find("other") == std::string::npos;
    if (failed) {
      EXPECT_THAT(local.lines(), Contains(HasSubstr("error Failed to load revocation list " + path().string() + ": ")))
          << c.text;
    }
    EXPECT_EQ(read_text(path()), c.text);  // never rewritten by loading
  }
}

TEST_F(RevocationFile, ReadersAlwaysSeeACompleteFile) {
  PersistentRevocationList list(path());
  // Creates the file before the reader starts; otherwise its first reads could find none and count
  // as bad.
  list.revoke(Bytes{0});
  std::atomic<bool> done{false};
  // Needs no atomic: the reader thread alone writes it, and it is read here only after join().
  int bad_reads = 0;
  std::thread reader([&] {
    while (!done) {
      try {
        const Json doc = parse_json(read_text(path()));
        if (!doc.contains("subject_ids")) ++bad_reads;
      } catch (const ValueError&) {
        ++bad_reads;
      }
    }
  });
  // 200 distinct four-byte ids plus the single zero byte above make the 201 expected at the end.
  for (int i = 1; i <= 200; ++i) list.revoke(Bytes{static_cast<std::uint8_t>(i), 1, 2, 3});
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(list.size(), 201u);
}

// Two writers at once (the control API and the window share one list): the file parses and holds
// every change, and no save leaves a temporary file behind. A name beside the file that another
// program owns (here a link where a fixed-name save would have put its temporary file) is
// neither followed nor removed, and never stops a save.
TEST_F(RevocationFile, ConcurrentRevocationsLeaveOneCompleteFileHoldingBoth) {
  const fs::path foreign = tmp.path() / "revoked.json.tmp";
  // The link's target does not exist, so a save that wrote through it would create "elsewhere",
  // which is checked at the end.
  fs::create_symlink(tmp.path() / "elsewhere", foreign);
  PersistentRevocationList list(path());
  std::atomic<int> failed_saves{0};
  auto revoke = [&](Bytes id) {
    try {
      list.revoke(id);
    } catch (const std::exception&) {
      ++failed_saves;
    }
  };
  std::vector<std::string> expected;
  for (std::uint8_t round = 0; round < 40; ++round) {
    std::thread first(revoke, Bytes{0x01, round});
    std::thread second(revoke, Bytes{0x02, round});
    first.join();
    second.join();
    expected.push_back(hex_encode(Bytes{0x01, round}));
    expected.push_back(hex_encode(Bytes{0x02, round}));
  }
  EXPECT_EQ(failed_saves, 0);

  // Ids were collected round by round (0100, 0200, 0101, ...), while the file lists them in sorted
  // order.
  std::sort(expected.begin(), expected.end());
  const Json doc = parse_json(read_text(path()));
  EXPECT_EQ(doc.at("subject_ids").get<std::vector<std::string>>(), expected);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("revoked.json", "revoked.json.tmp"));
  EXPECT_TRUE(fs::is_symlink(foreign));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST_F(RevocationFile, FailedSaveThrowsButTheChangeHoldsInMemory) {
  // A regular file stands where the parent directory should be, so the save cannot succeed
  // whatever the user's permissions.
  std::ofstream(tmp.path() / "file") << "x";
  PersistentRevocationList list(tmp.path() / "file" / "revoked.json");
  EXPECT_ANY_THROW(list.revoke(Bytes{7}));
  EXPECT_TRUE(list.is_revoked(Bytes{7}));
}

}  // namespace
}  // namespace ca_service::core
