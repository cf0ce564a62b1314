// Built with -ffp-contract=off: a fused multiply-add would change the
// embeddings in their last bits.
#include "kestrelvox/asr/paraformer/paraformer_cif.h"

#include <algorithm>

#include "kestrelvox/asr/paraformer/paraformer_config.h"

namespace kestrelvox {

namespace {

// v[j] += w × r[j], each product and each sum rounded to float.
void addScaled(std::vector<float>& v, float w, const std::vector<float>& r) {
  const std::size_t n = std::min(v.size(), r.size());
  float* out = v.data();
  const float* in = r.data();
  for (std::size_t j = 0; j < n; ++j) {
    const float product = w * in[j];
    out[j] = out[j] + product;
  }
}

// v = w × r (zero where the row is short).
void assignScaled(std::vector<float>& v, float w, const std::vector<float>& r) {
  const std::size_t n = std::min(v.size(), r.size());
  for (std::size_t j = 0; j < n; ++j) v[j] = w * r[j];
  std::fill(v.begin() + static_cast<std::ptrdiff_t>(n), v.end(), 0.0f);
}

}  // namespace

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    std::span<const float> alphas) {
  Result result;
  const std::size_t width =
      encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows[0].size();
  const std::size_t frames = std::min(encRows.size(), alphas.size());
  float accumulated = 0.0f;
  std::vector<float> vector(width, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const float a = alphas[i];
    const std::vector<float>& row = encRows[i];
    accumulated = accumulated + a;
    if (accumulated < ParaformerConfig::cifThreshold) {
      addScaled(vector, a, row);
      continue;
    }
    // One token per frame at most; a remainder of 1 or more fires at the
    // next frame, where `used` comes out negative.
    const float remainder = accumulated - ParaformerConfig::cifThreshold;
    const float used = a - remainder;
    addScaled(vector, used, row);
    result.embeds.push_back(vector);
    result.fireFrames.push_back(static_cast<int>(i));
    assignScaled(vector, a - used, row);
    accumulated = remainder;
  }
  accumulated = accumulated + ParaformerConfig::cifTailThreshold;
  if (accumulated >= ParaformerConfig::cifThreshold) {
    result.embeds.push_back(std::move(vector));
    result.fireFrames.push_back(static_cast<int>(frames));
  }
  return result;
}

}  // namespace kestrelvox
