#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_latent_sampler.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrelvox::Supertonic3LatentSampler {

namespace {

// The sample count of `seconds` at `sampleRate`, as the single-precision
// product truncated toward zero.
std::int64_t samples(float seconds, std::int64_t sampleRate) {
  const float product = seconds * static_cast<float>(sampleRate);
  if (!std::isfinite(product) || product >= 2147483648.0f || product <= -2147483649.0f) {
    throw std::invalid_argument("Supertonic3LatentSampler: a duration of " + std::to_string(seconds) +
                                " s has no 32-bit sample count");
  }
  return static_cast<std::int64_t>(product);
}

std::int64_t frames(std::int64_t w, std::int64_t k) { return w <= 0 ? 0 : (w + k - 1) / k; }

}  // namespace

float systemUniform() {
  thread_local std::array<std::uint32_t, 256> buffer;
  thread_local std::size_t next = buffer.size();
  if (next == buffer.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
      const ssize_t got = ::getrandom(bytes + filled, sizeof buffer - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      filled += static_cast<std::size_t>(got);
    }
    next = 0;
  }
  const std::uint32_t bits = buffer[next++] >> 8;
  return static_cast<float>(bits) * 0x1p-24f;
}

NoisyLatent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, const Rng& rng) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (sampleRate < 1 || baseChunkSize < 1 || chunkCompress < 1 || latentDim < 1 || baseChunkSize > limit / chunkCompress ||
      latentDim > limit / chunkCompress) {
    throw std::invalid_argument("Supertonic3LatentSampler: unusable configuration");
  }
  const auto bsz = static_cast<std::int64_t>(durations.size());
  const std::int64_t k = baseChunkSize * chunkCompress;
  const std::int64_t c = chunkCompress * latentDim;
  std::vector<std::int64_t> lengths;
  lengths.reserve(durations.size());
  for (const float duration : durations) lengths.push_back(frames(samples(duration, sampleRate), k));
  const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
  const std::int64_t l = frames(samples(longest, sampleRate), k);

  NoisyLatent result;
  result.dims = {bsz, c, l};
  result.noisyLatent.resize(static_cast<std::size_t>(bsz * c * l));
  for (float& value : result.noisyLatent) {
    const float u1 = rng();
    const float u2 = rng();
    value = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
  }
  for (std::int64_t i = 0; i < bsz; ++i) {
    const std::int64_t own = std::clamp<std::int64_t>(lengths[static_cast<std::size_t>(i)], 0, l);
    for (std::int64_t channel = 0; channel < c; ++channel) {
      float* row = result.noisyLatent.data() + (i * c + channel) * l;
      std::fill(row + own, row + l, 0.0f);
    }
  }
  result.latentMask = mask(lengths, l);
  return result;
}

std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen) {
  const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
  std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0f);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i) * width, std::clamp<std::int64_t>(lengths[i], 0, width),
                1.0f);
  }
  return values;
}

}  // namespace kestrelvox::Supertonic3LatentSampler
