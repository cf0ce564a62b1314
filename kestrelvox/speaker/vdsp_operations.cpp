#include "kestrelvox/speaker/vdsp_operations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/vector_ops.h"

namespace kestrelvox::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> vector) {
  if (vector.empty()) return {};
  if (!allFinite(vector)) return std::vector<float>(vector.begin(), vector.end());
  const float squares = platform::dsp::dot(vector.data(), vector.data(), vector.size());
  float norm = std::sqrt(squares);
  if (!(norm > 1e-12f)) norm = 1e-12f;
  std::vector<float> result(vector.size());
  platform::dsp::scale(vector.data(), 1.0f / norm, result.data(), vector.size());
  return result;
}

bool allFinite(std::span<const float> vector) {
  return std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); });
}

float logSumExp(std::span<const float> values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  float largest = values[0];
  for (const float v : values) {
    if (v > largest) largest = v;
  }
  std::vector<float> shifted(values.size());
  platform::dsp::addScalar(values.data(), -largest, shifted.data(), values.size());
  platform::dsp::exponential(shifted.data(), shifted.data(), shifted.size());
  const float total = platform::dsp::sum(shifted.data(), shifted.size());
  return largest + std::log(total);
}

}  // namespace kestrelvox::VDSPOperations
