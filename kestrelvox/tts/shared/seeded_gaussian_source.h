#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrelvox {

// One SplitMix64 step: advances `state` and returns the next 64-bit value.
// Every seeded generator of the synthesizers draws through it.
std::uint64_t splitMix64Next(std::uint64_t& state);

// Seeded standard-normal noise: SplitMix64 uniforms of 53 bits, Box–Muller
// with the cosine branch only (two 64-bit draws per value). Seed 0 stands for
// 0xDEADBEEFCAFEBABE, and a uniform of exactly 0 for the smallest normal
// double, so the logarithm stays finite. A value type: copies are
// independent generators; one generator serves one thread at a time.
class SeededGaussianSource {
 public:
  static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

  explicit SeededGaussianSource(std::uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

  // A uniform double in [0, 1).
  double nextUniform();
  // One standard-normal value in double precision, and rounded to float.
  double nextGaussianDouble();
  float nextGaussian() { return static_cast<float>(nextGaussianDouble()); }
  std::vector<float> nextGaussianArray(std::size_t count);

  std::uint64_t state;
};

}  // namespace kestrelvox
