#pragma once

#include <cmath>
#include <cstdint>

#include "kestrelvox/tts/shared/seeded_gaussian_source.h"

namespace kestrelvox {

// The prior noise of the Quenlet synthesizer, all in 32-bit float: SplitMix64
// draws, uniforms of their top 24 bits in (0, 1], and Box–Muller pairs
// handing out the cosine value first and the sine value next. Seed 0 stands
// for the SplitMix64 increment 0x9E3779B97F4A7C15. A value type: copies are
// independent generators.
class QuenletNoiseSource {
 public:
  static constexpr std::uint64_t zeroSeedReplacement = 0x9E3779B97F4A7C15ull;

  explicit QuenletNoiseSource(std::uint64_t seed) : state_(seed == 0 ? zeroSeedReplacement : seed) {}

  float nextUniform() { return static_cast<float>((splitMix64Next(state_) >> 40) + 1) * 0x1.0p-24f; }

  float nextGaussian() {
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_;
    }
    const float u1 = nextUniform();
    const float u2 = nextUniform();
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float theta = 6.2831855f * u2;
    spare_ = r * std::sin(theta);
    hasSpare_ = true;
    return r * std::cos(theta);
  }

 private:
  std::uint64_t state_;
  float spare_ = 0;
  bool hasSpare_ = false;
};

}  // namespace kestrelvox
