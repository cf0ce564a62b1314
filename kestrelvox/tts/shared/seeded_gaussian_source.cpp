#include "kestrelvox/tts/shared/seeded_gaussian_source.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace kestrelvox {

std::uint64_t splitMix64Next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double SeededGaussianSource::nextUniform() {
  return static_cast<double>(splitMix64Next(state) >> 11) * 0x1.0p-53;
}

double SeededGaussianSource::nextGaussianDouble() {
  double u1 = nextUniform();
  const double u2 = nextUniform();
  if (u1 == 0) u1 = std::numeric_limits<double>::min();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::vector<float> SeededGaussianSource::nextGaussianArray(std::size_t count) {
  std::vector<float> values(count);
  for (float& value : values) value = nextGaussian();
  return values;
}

}  // namespace kestrelvox
