#pragma once

// Option reading, latency summaries, scratch directories and a process's CPU time, shared by the
// hand-run load drivers and benchmarks.

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ca_service::bench {

// One "--name N" option: its value is clamped to [min, max].
struct IntOption {
  std::string_view name;
  int* value;
  int min;
  int max;
};

// Reads "--name value" pairs; names not listed are ignored, and a value that is not a number
// reads as 0 before clamping.
inline void read_int_options(int argc, char** argv, std::initializer_list<IntOption> options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    for (const IntOption& o : options) {
      if (argv[i] == o.name) *o.value = std::clamp(std::atoi(argv[i + 1]), o.min, o.max);
    }
  }
}

// The p-quantile (0..1) of `values` by the nearest-rank rule; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, rank)];
}

// A fresh directory under `base` (default: the system temporary directory), named `prefix` plus
// a unique suffix, removed with everything in it when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix,
                      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// CPU time (user and system, all threads) that process `pid` has used so far, in seconds; 0
// when /proc cannot tell. A throughput figure moves with the machine's mood; CPU per request
// moves much less, so the drivers report both.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold spaces and parentheses; the fields after it are plain numbers.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 3; i <= 13; ++i) fields >> skipped;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  if (!(fields >> utime >> stime)) return 0;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace ca_service::bench
