#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/multi_array.h"

// The CPU arithmetic between the StyleTTS2 models. Matrices are row-major
// float arrays (a C × T matrix is C rows of T values). A count that does not
// fit its shape, a negative duration or a style of other than 256 values
// throws std::invalid_argument naming the operation; the engine never
// produces them.
namespace kestrelvox::StyleTTS2GlueOps {

// Frame counts of the T tokens of duration logits [1, T, D]: the sum of the
// sigmoids of each token's D logits (single precision), rounded half away
// from zero, at least 1. Reads every element through the array's index
// access, whatever its element type and strides. Throws StyleTTS2Error:
// invalidTensorShape for logits of another rank, inferenceFailed for a sum
// that is not finite.
std::vector<std::int64_t> roundDurations(const platform::ml::MultiArray& logits);

struct Alignment {
  std::vector<float> matrix;  // N × totalFrames, one run of 1s per token
  std::int64_t totalFrames = 0;
};
Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations);

// features (channels × realN) · alignment (realN × totalFrames).
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames);

// The cols × rows transpose of a rows × cols matrix.
std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols);

// Each channel's frames moved right by one: frame 0 repeated, the last one
// dropped.
std::vector<float> hifiganShift(std::span<const float> values, std::int64_t channels, std::int64_t frames);

struct BlendedStyle {
  std::vector<float> ref128;  // acoustic half: alpha × sampled + (1 − alpha) × reference
  std::vector<float> s128;    // prosodic half: beta × sampled + (1 − beta) × reference
};
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace kestrelvox::StyleTTS2GlueOps
