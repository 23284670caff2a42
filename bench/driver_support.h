#pragma once

// Option reading, latency summaries and scratch directories shared by the hand-run load drivers
// and benchmarks.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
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

}  // namespace ca_service::bench
