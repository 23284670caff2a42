// Concurrent writers of ca_service.toml through the control API: settings saves of different
// keys and allowed-key removals racing each other, with a reader watching the file throughout.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ca_service/app/config.h"
#include "control_api_fixture.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using testing::ControlApi;

constexpr int kSavesPerSetting = 15;
constexpr int kKeys = 24;
constexpr int kRemoved = 20;  // the last kKeys - kRemoved keys stay on the list

std::string fingerprint(int i) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", i + 1);
  return std::string("SHA256:") + hex;
}

// One writable setting, saved over and over by its own thread with a new value each time.
struct Setting {
  const char* name;
  Json (*value)(int round);
  std::string CAConfig::*text = nullptr;
  std::int64_t CAConfig::*integer = nullptr;
};

Json text_value(const char* prefix, int round) { return std::string(prefix) + std::to_string(round); }

const std::vector<Setting> kSettings = {
    {"ca_id", [](int r) { return text_value("ca-", r); }, &CAConfig::ca_id},
    {"gateway_ws_url", [](int r) { return text_value("ws://127.0.0.1:9/v", r); }, &CAConfig::gateway_ws_url},
    {"tls_ca_file", [](int r) { return text_value("/ca-", r); }, &CAConfig::tls_ca_file},
    {"yubikey_slot", [](int r) { return text_value("9", r); }, &CAConfig::yubikey_slot},
    {"ledger_db_path", [](int r) { return text_value("/ledger-", r); }, &CAConfig::ledger_db_path},
    {"checkpoint_interval_entries", [](int r) { return Json(1000 + r); }, nullptr,
     &CAConfig::checkpoint_interval_entries},
};

class ConfigWrites : public ControlApi {
 protected:
  // A POST on a client of the calling thread's own; answers the status (0: no answer).
  int post_status(httplib::Client& client, const std::string& path, const Json& body) {
    const auto res = client.Post(path, auth(), dump_default(body), "application/json");
    return res ? res->status : 0;
  }
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(20, 0);
    return c;
  }
};

TEST_F(ConfigWrites, ConcurrentSavesAndRemovalsAllReachTheFileAndRemovedKeysStayRemoved) {
  std::string keys = "yubikey_keys = [";
  for (int i = 0; i < kKeys; ++i) keys += (i ? ", \"" : "\"") + fingerprint(i) + "\"";
  write_config("ws://127.0.0.1:9/v1/ca/ws", true, keys + "]\n");
  start();
  const fs::path file = runtime() / CONFIG_FILE_NAME;

  std::mutex mutex;
  std::set<std::string> removed;  // removals answered 200
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  };

  std::vector<std::thread> writers;
  for (const Setting& setting : kSettings) {
    writers.emplace_back([&, setting] {
      auto http = client();
      for (int round = 0; round < kSavesPerSetting; ++round) {
        const int status = post_status(*http, "/api/settings", {{setting.name, setting.value(round)}});
        if (status != 200) fail(std::string(setting.name) + " answered " + std::to_string(status));
      }
    });
  }
  for (int half = 0; half < 2; ++half) {
    writers.emplace_back([&, half] {
      auto http = client();
      for (int i = half; i < kRemoved; i += 2) {
        const int status = post_status(*http, "/api/yubikey/keys/remove", {{"fingerprint", fingerprint(i)}});
        if (status != 200) {
          fail("removing key " + std::to_string(i) + " answered " + std::to_string(status));
          continue;
        }
        std::lock_guard lock(mutex);
        removed.insert(fingerprint(i));
      }
    });
  }

  // The reader: the file always parses, and a key whose removal was answered never reappears.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int reads = 0; reads < 5000 && !done; ++reads) {
      std::set<std::string> gone;
      {
        std::lock_guard lock(mutex);
        gone = removed;
      }
      try {
        const CAConfig seen = CAConfig::from_toml(file);
        for (const std::string& key : seen.yubikey_keys.value_or(std::vector<std::string>{})) {
          if (gone.contains(key)) fail("removed key back in the file: " + key);
        }
        if (!seen.yubikey_keys) fail("the allowed-key list vanished from the file");
      } catch (const std::exception& e) {
        fail(std::string("file unreadable: ") + e.what());
      }
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_THAT(failures, ::testing::IsEmpty());
  // Every save answered 200 is on disk: each setting holds its thread's last value, and the
  // live configuration agrees with the file.
  const CAConfig on_disk = CAConfig::from_toml(file);
  const Json live = get("/api/settings");
  for (const Setting& setting : kSettings) {
    const Json last = setting.value(kSavesPerSetting - 1);
    const Json disk = setting.text ? Json(on_disk.*setting.text) : Json(on_disk.*setting.integer);
    EXPECT_EQ(disk, last) << setting.name;
    EXPECT_EQ(live[setting.name], last) << setting.name;
  }
  std::vector<std::string> kept;
  for (int i = kRemoved; i < kKeys; ++i) kept.push_back(fingerprint(i));
  EXPECT_EQ(on_disk.yubikey_keys, kept);
  EXPECT_EQ(live["yubikey_keys"], Json(kept));
  // Nothing but the file itself: every temporary file was renamed or removed.
  for (const auto& entry : fs::directory_iterator(runtime())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr(".tmp")));
  }
}

}  // namespace
}  // namespace ca_service
