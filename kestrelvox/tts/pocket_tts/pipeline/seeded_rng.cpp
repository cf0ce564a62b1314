#include "kestrelvox/tts/pocket_tts/pipeline/seeded_rng.h"

#include "kestrelvox/tts/shared/seeded_gaussian_source.h"

namespace kestrelvox {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  std::uint64_t splitMix = seed;
  for (std::uint64_t& word : state) word = splitMix64Next(splitMix);
}

std::uint64_t SeededRNG::next() {
  auto& [s0, s1, s2, s3] = state;
  const std::uint64_t result = rotl(s1 * 5, 7) * 9;
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = rotl(s3, 45);
  return result;
}

}  // namespace kestrelvox
