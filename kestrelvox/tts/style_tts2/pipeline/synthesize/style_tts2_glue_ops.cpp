#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_glue_ops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "platform/dsp/blas.h"

namespace kestrelvox::StyleTTS2GlueOps {
namespace {

void require(bool condition, const char* operation, const std::string& what) {
  if (!condition) throw std::invalid_argument(std::string(operation) + ": " + what);
}

bool product(std::int64_t a, std::int64_t b, std::size_t count) {
  return a >= 0 && b >= 0 && (a == 0 || b <= static_cast<std::int64_t>(count) / a) &&
         static_cast<std::size_t>(a * b) == count;
}

}  // namespace

std::vector<std::int64_t> roundDurations(const platform::ml::MultiArray& logits) {
  const platform::ml::Shape& shape = logits.shape();
  if (shape.size() != 3 || (shape[0] < 1 && shape[1] * shape[2] > 0)) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", platform::ml::formatShape(shape));
  }
  const std::int64_t tokens = shape[1];
  const std::int64_t bins = shape[2];
  std::vector<std::int64_t> durations(static_cast<std::size_t>(tokens));
  for (std::int64_t t = 0; t < tokens; ++t) {
    float sum = 0;
    for (std::int64_t j = 0; j < bins; ++j) {
      const auto x = static_cast<float>(logits.value({0, t, j}));
      sum += 1.0f / (1.0f + std::exp(-x));
    }
    if (!std::isfinite(sum)) throw StyleTTS2Error::inferenceFailed("duration_predictor", "non-finite duration logits");
    durations[static_cast<std::size_t>(t)] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(sum)));
  }
  return durations;
}

Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations) {
  Alignment alignment;
  for (const std::int64_t duration : durations) {
    require(duration >= 0, "buildAlignmentMatrix", "negative duration " + std::to_string(duration));
    alignment.totalFrames += duration;
  }
  const auto frames = static_cast<std::size_t>(alignment.totalFrames);
  alignment.matrix.assign(durations.size() * frames, 0.0f);
  std::size_t start = 0;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    float* row = alignment.matrix.data() + i * frames;
    for (std::size_t f = start; f < start + static_cast<std::size_t>(durations[i]); ++f) row[f] = 1.0f;
    start += static_cast<std::size_t>(durations[i]);
  }
  return alignment;
}

std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames) {
  require(product(channels, realN, features.size()), "matmulAligned",
          "features do not hold channels × realN values");
  require(product(realN, totalFrames, alignment.size()), "matmulAligned",
          "the alignment does not hold realN × totalFrames values");
  std::vector<float> result(static_cast<std::size_t>(channels * totalFrames), 0.0f);
  if (channels == 0 || totalFrames == 0 || realN == 0) return result;
  require(platform::dsp::fitsInt32(channels) && platform::dsp::fitsInt32(realN) &&
              platform::dsp::fitsInt32(totalFrames),
          "matmulAligned", "dimensions beyond the matrix product's range");
  platform::dsp::initBlas();
  const auto m = static_cast<int>(channels);
  const auto n = static_cast<int>(totalFrames);
  const auto k = static_cast<int>(realN);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, features.data(), k, alignment.data(), n,
              0.0f, result.data(), n);
  return result;
}

std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols) {
  require(product(rows, cols, values.size()), "transposeLast2D", "the values do not hold rows × cols");
  std::vector<float> result(values.size());
  const auto r = static_cast<std::size_t>(rows);
  const auto c = static_cast<std::size_t>(cols);
  // Blocks keep both sides of the copy in cache.
  constexpr std::size_t block = 32;
  for (std::size_t r0 = 0; r0 < r; r0 += block) {
    for (std::size_t c0 = 0; c0 < c; c0 += block) {
      for (std::size_t i = r0; i < std::min(r, r0 + block); ++i) {
        for (std::size_t j = c0; j < std::min(c, c0 + block); ++j) result[j * r + i] = values[i * c + j];
      }
    }
  }
  return result;
}

std::vector<float> hifiganShift(std::span<const float> values, std::int64_t channels, std::int64_t frames) {
  require(product(channels, frames, values.size()), "hifiganShift", "the values do not hold channels × frames");
  std::vector<float> result(values.size());
  const auto f = static_cast<std::size_t>(frames);
  for (std::size_t ch = 0; ch < static_cast<std::size_t>(channels); ++ch) {
    const float* in = values.data() + ch * f;
    float* out = result.data() + ch * f;
    if (f == 0) continue;
    out[0] = in[0];
    for (std::size_t t = 1; t < f; ++t) out[t] = in[t - 1];
  }
  return result;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
  constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
  constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
  require(sPred256.size() == dim && refS256.size() == dim, "blendStyle", "styles must hold 256 values each");
  BlendedStyle blended{std::vector<float>(half), std::vector<float>(half)};
  for (std::size_t i = 0; i < half; ++i) {
    blended.ref128[i] = alpha * sPred256[i] + (1 - alpha) * refS256[i];
    blended.s128[i] = beta * sPred256[half + i] + (1 - beta) * refS256[half + i];
  }
  return blended;
}

}  // namespace kestrelvox::StyleTTS2GlueOps
