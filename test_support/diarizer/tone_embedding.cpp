#include "test_support/diarizer/tone_embedding.h"

#include <cmath>
#include <cstdint>

namespace test_support::diarizer {

namespace {

std::uint64_t splitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

double toneFrequency(std::span<const float> samples, double sampleRate) {
  if (samples.size() < 2) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  const double seconds = static_cast<double>(samples.size()) / sampleRate;
  return static_cast<double>(crossings) / (2.0 * seconds);
}

long toneBand(double frequency) { return std::lround(frequency / kToneBandHz); }

std::vector<float> toneEmbedding(double frequency, std::size_t dimension) {
  std::uint64_t state = 0x5EED0000ull + static_cast<std::uint64_t>(toneBand(frequency));
  std::vector<double> values(dimension);
  double sumOfSquares = 0;
  for (double& value : values) {
    value = static_cast<double>(splitMix(state) >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
    sumOfSquares += value * value;
  }
  const double norm = std::sqrt(sumOfSquares);
  std::vector<float> embedding(dimension);
  for (std::size_t i = 0; i < dimension; ++i) embedding[i] = static_cast<float>(values[i] / norm);
  return embedding;
}

}  // namespace test_support::diarizer
