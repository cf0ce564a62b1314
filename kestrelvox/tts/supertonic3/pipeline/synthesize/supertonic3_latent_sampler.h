#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// The noisy latent that denoising starts from, and its mask.
namespace kestrelvox::Supertonic3LatentSampler {

// A uniform draw in [0, 1).
using Rng = std::function<float()>;

struct Dims {
  std::int64_t bsz = 0;
  std::int64_t channels = 0;
  std::int64_t length = 0;
  bool operator==(const Dims&) const = default;
};

struct NoisyLatent {
  // bsz × channels × length values, batch then channel then frame; zero
  // beyond each item's own length.
  std::vector<float> noisyLatent;
  // bsz × length values: 1 for the frames of each item.
  std::vector<float> latentMask;
  Dims dims;
};

// 24 random bits of the operating system's source per call, scaled to
// [0, 1). Thread-safe; draws are buffered per thread.
float systemUniform();

// Gaussian noise for one latent per duration (seconds): an item of w =
// duration × sampleRate samples (truncated) spans ceil(w ÷ K) frames of K =
// baseChunkSize × chunkCompress samples, with chunkCompress × latentDim
// channels; the latent is as long as the longest item. Each value draws two
// uniforms (Box–Muller, cosine branch). Throws std::invalid_argument for a
// configuration value below 1, or a duration whose sample count is not
// finite or beyond 32 bits.
NoisyLatent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, const Rng& rng = systemUniform);

// lengths.size() rows of maxLen values; the first min(length, maxLen) of
// each row are 1.
std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen);

}  // namespace kestrelvox::Supertonic3LatentSampler
