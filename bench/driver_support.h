#pragma once

// Option reading and latency summaries shared by the hand-run load drivers.

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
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

}  // namespace ca_service::bench
