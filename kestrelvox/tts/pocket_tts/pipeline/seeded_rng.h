#pragma once

#include <array>
#include <cstdint>

namespace kestrelvox {

// xoshiro256** seeded by splitmix64: the reproducible generator of a
// PocketTTS generation run. A value type; one run owns one and never
// reseeds it.
struct SeededRNG {
  std::array<std::uint64_t, 4> state{};

  explicit SeededRNG(std::uint64_t seed);
  std::uint64_t next();
};

// An unbiased draw in [0, bound) from a generator's next(): the low 32 bits
// are scaled by multiplication, and a draw in the biased remainder is
// rejected.
template <class Generator>
std::uint32_t randomBounded(Generator& generator, std::uint32_t bound) {
  std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator.next())) * bound;
  if (static_cast<std::uint32_t>(m) < bound) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;  // (2^32 − bound) mod bound
    while (static_cast<std::uint32_t>(m) < threshold)
      m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator.next())) * bound;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// A float on the closed range [lo, hi] in steps of 2^−24.
template <class Generator>
float randomUnitFloat(Generator& generator, float lo, float hi) {
  const float u = static_cast<float>(randomBounded(generator, 16777217u)) * 0x1p-24f;
  return (hi - lo) * u + lo;
}

}  // namespace kestrelvox
