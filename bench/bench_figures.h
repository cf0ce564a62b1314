#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

// The smallest and the median of a set of timings, in their unit.
struct Figures {
  double min = 0, median = 0;
};

inline Figures summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

// A byte count in MiB, -1 when it could not be read.
inline double megabytes(std::optional<std::uint64_t> bytes) {
  return bytes ? static_cast<double>(*bytes) / 1048576.0 : -1;
}

}  // namespace bench
