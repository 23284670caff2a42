/*
 * Checks how the configuration is read, judged, saved and shared, using real files in temporary
 * directories. TOML text is written, loaded through CAConfig::from_toml and compared field by
 * field, or a record is saved with to_toml and loaded again. Warnings are observed through a log
 * sink that is attached for the length of a scope. The SharedConfig tests then check that the
 * record in memory and the file on disk move together. Some tests change process-wide state such
 * as the working directory, an environment variable or the file-size limit, and they must undo it
 * before they end because later tests run in the same process.
 */
#include "ca_service/app/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::TempDir;

// Both are well-formed fingerprints: the prefix and 64 lowercase hex digits. The malformed cases
// below use a capital A instead.
const std::string kFp = "SHA256:" + std::string(64, 'a');
const std::string kFp2 = "SHA256:" + std::string(64, 'b');

// Captures every log line written while it lives.
class LogCapture {
 public:
  // The sink keeps a reference to out_, so out_ must stay declared before sink_: members are built
  // in declaration order and destroyed in reverse.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { add_log_sink(sink_); }
  // The sink has to leave the logger before out_ dies, or the next log line would be written to a
  // destroyed stream.
  ~LogCapture() { remove_log_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class ConfigFile : public ::testing::Test {
 protected:
  // Each call replaces the file. The temporary stream is closed at the end of its statement, so
  // the text is on disk before from_toml opens it. Whatever from_toml throws passes through, which
  // the refusal tests rely on.
  CAConfig load(const std::string& body) {
    std::ofstream(path()) << "[ca]\n" << body << "\n";
    return CAConfig::from_toml(path());
  }
  fs::path path() const { return dir_ / "ca_service.toml"; }
  TempDir dir_;
};

TEST_F(ConfigFile, DefaultsWhenTableIsEmpty) {
  const CAConfig c = load("");
  EXPECT_EQ(c.key_source, "yubikey");
  EXPECT_EQ(c.gateway_ws_url, "ws://127.0.0.1:8443/v1/ca/ws");
  EXPECT_FALSE(c.yubikey_keys.has_value());
  // The record holds cert_ttl as the JSON value that was read, not as an integer, so text or a
  // fraction can be carried until validate_cert_ttl judges it.
  EXPECT_EQ(c.cert_ttl, Json(300));
  EXPECT_EQ(c.required_tiers, Json::array({1}));
  EXPECT_TRUE(c.require_approver_identity);
  EXPECT_THAT(c.slot_candidates(), ElementsAre("9c"));
}

// An absent key leaves the optional empty, an empty list is present with no entries, and a
// malformed value is present and empty with an error text. A broken list is therefore not mistaken
// for a setting that was never made.
TEST_F(ConfigFile, AllowedKeyListsKeepTheirThreeStates) {
  struct Case {
    std::string toml;
    bool present;
    std::vector<std::string> keys;
    std::string error;
  };
  // Repeats are dropped and the order of first appearance is kept: kFp, kFp2, kFp gives kFp, kFp2.
  // One bad entry empties the whole list, including the valid kFp before it.
  const Case cases[] = {
      {"", false, {}, ""},
      {"yubikey_keys = []", true, {}, ""},
      {"yubikey_keys = ['" + kFp + "', '" + kFp2 + "', '" + kFp + "']", true, {kFp, kFp2}, ""},
      {"yubikey_keys = '" + kFp + "'", true, {}, "yubikey_keys must be a list of SHA256:<64 hex> fingerprints"},
      {"yubikey_keys = ['" + kFp + "', 'SHA256:" + std::string(64, 'A') + "']", true, {},
       "yubikey_keys has an entry that is not SHA256:<64 lowercase hex>: 'SHA256:" + std::string(64, 'A') + "'"},
      {"yubikey_keys = [5]", true, {}, "yubikey_keys has an entry that is not SHA256:<64 lowercase hex>: 5"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a warning logged by an earlier case cannot satisfy this one.
    LogCapture logs;
    const CAConfig cfg = load(c.toml);
    EXPECT_EQ(cfg.yubikey_keys.has_value(), c.present) << c.toml;
    // The check above does not stop the test when it fails, so the optional is tested again before
    // it is dereferenced.
    if (cfg.yubikey_keys) {
      EXPECT_EQ(*cfg.yubikey_keys, c.keys) << c.toml;
    }
    EXPECT_EQ(cfg.yubikey_keys_error, c.error) << c.toml;
    if (!c.error.empty()) {
      EXPECT_THAT(logs.text(), HasSubstr(c.error + " — this CA will not sign until it is fixed"));
    }
  }
  // The same reader serves kms_key_fingerprints, with its own name in the message.
  const CAConfig kms = load("kms_key_fingerprints = 'x'");
  EXPECT_EQ(kms.kms_key_fingerprints_error,
            "kms_key_fingerprints must be a list of SHA256:<64 hex> fingerprints");
  EXPECT_TRUE(kms.kms_key_fingerprints && kms.kms_key_fingerprints->empty());
}

TEST_F(ConfigFile, SlotCandidatesAreTrimmedLoweredAndDeduplicated) {
  EXPECT_THAT(load("yubikey_slots = '9A'").slot_candidates(), ElementsAre("9a"));
  // ' 9c' is trimmed to 9c, '9C' is lowered to the same value and dropped as a repeat, and the
  // empty entry is skipped, which leaves 9c and 9d.
  EXPECT_THAT(load("yubikey_slots = [' 9c', '9C', '', '9d']").slot_candidates(), ElementsAre("9c", "9d"));
  // The single yubikey_slot counts only when the list yields nothing.
  EXPECT_THAT(load("yubikey_slots = []\nyubikey_slot = ' 9E '").slot_candidates(), ElementsAre("9e"));
  // When both settings are blank, the text of yubikey_slot comes back untrimmed, so there is still
  // one candidate.
  EXPECT_THAT(load("yubikey_slots = ['  ']\nyubikey_slot = ' '").slot_candidates(), ElementsAre(" "));
}

TEST_F(ConfigFile, CertTtlAboveCeilingIsClampedOtherValuesStayAsRead) {
  LogCapture logs;
  EXPECT_EQ(load("cert_ttl = 900").cert_ttl, Json(300));
  EXPECT_THAT(logs.text(), HasSubstr("cert_ttl=900 in " + path().string() +
                                     " exceeds the 300s ceiling — clamping to 300s"));
  // Loading only lowers values above the ceiling. 0 and 'abc' pass through unchanged, and it is
  // left to validate_cert_ttl to refuse such values.
  EXPECT_EQ(load("cert_ttl = 0").cert_ttl, Json(0));
  EXPECT_EQ(load("cert_ttl = 'abc'").cert_ttl, Json("abc"));
  // A fraction above the ceiling is clamped as well: 301.5 becomes the whole number 300.
  EXPECT_EQ(load("cert_ttl = 301.5").cert_ttl, Json(300));
}

TEST(ValidateCertTtl, AcceptsWholeSecondsOnly) {
  // Text may carry surrounding blanks and a plus sign, and a float is accepted when it has no
  // fractional part.
  EXPECT_EQ(validate_cert_ttl(Json("60")), 60);
  EXPECT_EQ(validate_cert_ttl(Json(" +60 ")), 60);
  EXPECT_EQ(validate_cert_ttl(Json(60.0)), 60);
  EXPECT_EQ(validate_cert_ttl(Json(300)), 300);
  // The whole-number check comes before the range check, so each value gets the message of the
  // first rule it breaks. Text that parses is reported as a number (-5), while text that does not
  // is quoted ('6o'). true is refused rather than read as 1.
  const std::pair<Json, std::string> refused[] = {
      {Json(true), "cert_ttl must be a whole number of seconds, got true"},
      {Json(2.5), "cert_ttl must be a whole number of seconds, got 2.5"},
      {Json("6o"), "cert_ttl must be a whole number of seconds, got '6o'"},
      {Json(nullptr), "cert_ttl must be a whole number of seconds, got null"},
      {Json(301), "cert_ttl must be between 1 and 300 seconds, got 301"},
      {Json(0), "cert_ttl must be between 1 and 300 seconds, got 0"},
      {Json("-5"), "cert_ttl must be between 1 and 300 seconds, got -5"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_THAT([&] { validate_cert_ttl(value); }, ThrowsMessage<ValueError>(message)) << value;
  }
}

TEST_F(ConfigFile, LegacyIdentityRuleAndApprovalPolicyChecks) {
  {
    LogCapture logs;
    // Without config_version the file counts as legacy, and its false is overridden with a
    // warning.
    EXPECT_TRUE(load("require_approver_identity = false").require_approver_identity);
    EXPECT_THAT(logs.text(), HasSubstr("predates config_version=2"));
  }
  // From version 2 on, an explicit false is honoured.
  EXPECT_FALSE(load("config_version = 2\nrequire_approver_identity = false").require_approver_identity);
  EXPECT_TRUE(load("config_version = 'x'\nrequire_approver_identity = 0").require_approver_identity);
  // Legacy rule first: v2_only without a version turns identity on and loads.
  EXPECT_EQ(load("require_approver_identity = false\napproval_sig_policy = 'v2_only'").approval_sig_policy,
            "v2_only");
  // Here version 2 lets the false stand, so it contradicts the policy and the load is refused
  // instead of one setting overriding the other.
  EXPECT_THAT([&] { load("config_version = 2\nrequire_approver_identity = false\napproval_sig_policy = 'v2_only'"); },
              ThrowsMessage<ValueError>(HasSubstr("approval_sig_policy = v2_only needs require_approver_identity = true")));
  EXPECT_THAT([&] { load("approval_sig_policy = 'strict'"); },
              ThrowsMessage<ValueError>("approval_sig_policy must be accept, floor or v2_only, got 'strict'"));
  EXPECT_THAT([&] { load("permchain_root_fp = 5"); },
              ThrowsMessage<ValueError>("permchain_root_fp must be a string"));
  EXPECT_THAT([&] { load("permchain_root_fp = '" + std::string(64, 'A') + "'"); },
              ThrowsMessage<ValueError>("permchain_root_fp must be empty or 64 lowercase hex characters"));
  // A syntax error surfaces as the same exception type as a bad setting, so a caller can handle
  // both in one place.
  EXPECT_THROW(load("this is not toml"), ValueError);
}

TEST_F(ConfigFile, LegacyKeysAreReadAndWarned) {
  LogCapture logs;
  // key_mode is a fallback: it fills key_source only when the file does not set key_source itself,
  // as the next check shows.
  EXPECT_EQ(load("key_mode = 'file'").key_source, "file");
  EXPECT_EQ(load("key_mode = 'file'\nkey_source = 'aws_kms'").key_source, "aws_kms");
  load("listen_port = 8080");
  EXPECT_THAT(logs.text(), HasSubstr("listen_addr/listen_port are deprecated"));
}

TEST_F(ConfigFile, SaveWritesEveryKeyBackAndVersionTwo) {
  // The token holds a double quote and a backslash followed by the letter n. TOML single quotes
  // take both literally, so the writer must escape them for the value to survive.
  CAConfig c = load(
      "require_approver_identity = false\nconfig_version = 2\ngateway_pubkey_b64 = 'QUJD'\n"
      "gateway_key_type = 'p256'\ngateway_signer_id = 'abc'\nkms_key_arn = 'arn:x'\n"
      "yubikey_keys = []\nca_token = 'tok\"en\\n'\nrequired_tiers = [1, 2]\ncert_ttl = '60'");
  c.to_toml(path());
  const CAConfig back = CAConfig::from_toml(path());
  // Comparing the full text covers settings not named below. The single checks are still needed,
  // because a setting lost by the writer would be lacking in both texts.
  EXPECT_EQ(back.toml_text(), c.toml_text());
  EXPECT_FALSE(back.require_approver_identity);
  EXPECT_EQ(back.gateway_pubkey_b64, "QUJD");
  EXPECT_EQ(back.gateway_key_type, "p256");
  EXPECT_EQ(back.gateway_signer_id, "abc");
  EXPECT_EQ(back.ca_token, "tok\"en\\n");
  // The empty list has to be written out, since leaving it out would load as an absent key, which
  // is a different state.
  EXPECT_TRUE(back.yubikey_keys && back.yubikey_keys->empty());
  EXPECT_FALSE(back.kms_key_fingerprints.has_value());
  EXPECT_EQ(back.cert_ttl, Json("60"));
  EXPECT_EQ(back.required_tiers, Json::array({1, 2}));
  std::ifstream in(path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("config_version = 2\n"));
  EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("aws_profile")));
  // The factory management key is the default and is not written; another one is kept.
  EXPECT_EQ(back.yubikey_default_management_key, FACTORY_PIV_MANAGEMENT_KEY_HEX);
  EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("yubikey_default_management_key")));
  c.yubikey_default_management_key = std::string(64, 'a');
  c.to_toml(path());
  EXPECT_EQ(CAConfig::from_toml(path()).yubikey_default_management_key, std::string(64, 'a'));
}

TEST_F(ConfigFile, SaveIsAtomicAndKeepsOrSetsPrivateMode) {
  CAConfig c;
  c.to_toml(path());
  struct stat st {};
  ::stat(path().c_str(), &st);
  // The mask drops the file-type bits. A new file is readable and writable by its owner alone,
  // which matters because it can hold ca_token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::permissions(path(), fs::perms(0640));
  c.ca_id = "changed";
  c.to_toml(path());
  ::stat(path().c_str(), &st);
  // A save over an existing file keeps the mode that file had, here group-readable, rather than
  // going back to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A write that fails half-way (the file-size limit stops it; root ignores directory modes):
  // the save fails, the old file stays whole and no temporary file is left beside it.
  const std::string before = CAConfig::from_toml(path()).toml_text();
  c.ca_id = "lost";
  {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with an error that to_toml can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // 16 bytes is less than the saved text, so the write stops part-way. Only the soft limit is
    // lowered, so it can be raised again without privileges.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_ANY_THROW(c.to_toml(path()));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(CAConfig::from_toml(path()).toml_text(), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("ca_service.toml"));
}

// A change reaches the live record only together with its write, except where the caller keeps
// it on a failed write; a change that changes nothing writes nothing.
TEST_F(ConfigFile, ChangeAndWriteKeepsLiveRecordAndFileTogether) {
  using OnFailure = SharedConfig::OnWriteFailure;
  CAConfig start;
  start.config_path = path();
  SharedConfig shared(start);

  // Returning false says that nothing changed, so no file is created.
  shared.change_and_write([](CAConfig&) { return false; }, OnFailure::drop_change);
  EXPECT_FALSE(fs::exists(path()));
  // The change edits its argument and then throws, yet the live record keeps its old ca_id.
  // keep_change covers failed writes only, not failed changes.
  EXPECT_THROW(shared.change_and_write(
                   [](CAConfig& c) {
                     c.ca_id = "half";
                     throw ValueError("refused");
                     return true;
                   },
                   OnFailure::keep_change),
               ValueError);
  EXPECT_EQ(shared.get().ca_id, "ca-primary");

  const CAConfig written = shared.change_and_write(
      [](CAConfig& c) {
        c.ca_id = "saved";
        return true;
      },
      OnFailure::drop_change);
  EXPECT_EQ(written.ca_id, "saved");
  EXPECT_EQ(CAConfig::from_toml(path()).ca_id, "saved");

  // Writes that fail: the file is a directory now.
  fs::remove(path());
  // With a directory at the path the write fails whatever rights the user has, because a file
  // cannot take its place.
  fs::create_directories(path() / "x");
  // drop_change must run first: it expects the saved value, and keep_change leaves "kept" in the
  // record afterwards.
  for (const auto& [on_failure, expected] :
       {std::pair{OnFailure::drop_change, "saved"}, std::pair{OnFailure::keep_change, "kept"}}) {
    EXPECT_ANY_THROW(shared.change_and_write(
        [](CAConfig& c) {
          c.ca_id = "kept";
          return true;
        },
        on_failure));
    EXPECT_EQ(shared.get().ca_id, expected);
  }
}

// A reader's snapshot is the record as it stood when taken: later changes, written or not,
// reach only later snapshots, and a change that throws changes nothing.
TEST_F(ConfigFile, SnapshotsStayAsTakenWhileTheRecordChanges) {
  CAConfig start;
  start.config_path = path();
  SharedConfig shared(start);
  const std::shared_ptr<const CAConfig> before = shared.snapshot();

  shared.update([](CAConfig& c) { c.ca_id = "updated"; });
  EXPECT_THROW(shared.update([](CAConfig& c) {
                 c.ca_id = "half";
                 throw ValueError("refused");
               }),
               ValueError);
  EXPECT_EQ(shared.snapshot()->ca_id, "updated");
  shared.change_and_write(
      [](CAConfig& c) {
        c.ca_id = "written";
        return true;
      },
      SharedConfig::OnWriteFailure::drop_change);

  // The old pointer still shows the first value after two successful changes, so a change
  // publishes a new record instead of editing one that readers hold.
  EXPECT_EQ(before->ca_id, "ca-primary");
  EXPECT_EQ(shared.snapshot()->ca_id, "written");
  EXPECT_EQ(shared.get().ca_id, "written");
}

TEST_F(ConfigFile, RecordKeySettingRoundTripsAndMustBeText) {
  EXPECT_EQ(load("").permchain_record_key, "");
  CAConfig c = load("permchain_record_key = 'keys/record key.pem'");
  EXPECT_EQ(c.permchain_record_key, "keys/record key.pem");
  c.to_toml(path());
  EXPECT_EQ(CAConfig::from_toml(path()).permchain_record_key, "keys/record key.pem");
  // An emptied setting must also replace the old value on disk, or the former key path would
  // return at the next load.
  c.permchain_record_key.clear();
  c.to_toml(path());
  EXPECT_EQ(CAConfig::from_toml(path()).permchain_record_key, "");
  for (const char* bad : {"permchain_record_key = 1", "permchain_record_key = ['a.pem']"}) {
    EXPECT_THAT([&] { load(bad); },
                ThrowsMessage<ValueError>(HasSubstr("permchain_record_key must be a string"))) << bad;
  }
}

TEST(ConfigPaths, RecordKeyResolvesLikeOtherPathsUnlessItNamesATokenSlot) {
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  // A relative name lands in the corvane directory under XDG_CONFIG_HOME. An empty value stays
  // empty instead of turning into the directory itself, and the yubikey: form is left alone
  // because it is not a path.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"record.pem", (home / "corvane" / "record.pem").string()},
      {"/abs/record.pem", "/abs/record.pem"},
      {"yubikey:9d", "yubikey:9d"},
  };
  for (const auto& [configured, resolved] : cases) {
    CAConfig c;
    c.permchain_record_key = configured;
    normalize_runtime_paths(c);
    EXPECT_EQ(c.permchain_record_key, resolved) << configured;
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ConfigPaths, ExplicitWorkingDirectoryAndRuntimeDirectoryInOrder) {
  TempDir home;
  TempDir cwd;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  // Neither the working directory nor the runtime directory holds a file yet. The steps below add
  // the runtime file first and the working-directory file second, which shows that the latter
  // wins.
  EXPECT_FALSE(resolve_config_path(std::nullopt).has_value());
  fs::create_directories(home / "corvane");
  std::ofstream(home / "corvane" / "ca_service.toml") << "[ca]\n";
  EXPECT_EQ(*resolve_config_path(std::nullopt), fs::canonical(home / "corvane" / "ca_service.toml"));
  std::ofstream(cwd / "ca_service.toml") << "[ca]\n";
  EXPECT_EQ(*resolve_config_path(std::nullopt), fs::canonical(cwd / "ca_service.toml"));
  // An explicit name is returned although no such file exists. Only the directory goes through
  // canonical, which throws for a path that does not exist.
  EXPECT_EQ(*resolve_config_path(std::string("missing.toml")), fs::canonical(cwd.path()) / "missing.toml");
  fs::current_path(old_cwd);

  CAConfig c;
  c.tls_ca_file = "";
  c.revoked_path = "/abs/revoked.json";
  normalize_runtime_paths(c);
  // The default key and ledger names are relative, so they are anchored in the runtime directory.
  // The absolute path and the cleared one below stay as they are.
  EXPECT_EQ(c.key_path, (home / "corvane" / "ca_key.pem").string());
  EXPECT_EQ(c.ledger_db_path, (home / "corvane" / "ca_ledger.db").string());
  EXPECT_EQ(c.revoked_path, "/abs/revoked.json");
  EXPECT_EQ(c.tls_ca_file, "");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ca_service
