#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"

namespace kestrelvox {

class StyleTTS2ModelStore;

// Turns token ids and a reference log mel spectrogram into 24 kHz mono
// samples through the eight StyleTTS2 models of a store: text encoder,
// context model, reference encoder, diffusion sampler, duration predictor,
// pitch and harmonic source, decoder front and upsampler, with the glue
// arithmetic between them on the CPU. Immutable after creation: each call
// owns its arrays, so calls may overlap.
class StyleTTS2Synthesizer {
 public:
  explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

  // `referenceMel` holds 80 rows of `referenceMelFrames` values. Every
  // failure is a StyleTTS2Error: bad input (no token ids; a mel that is not
  // 80 × frames values, frames at least 1) before any model runs; the
  // store's errors; a failed prediction as inferenceFailed with the stage;
  // model outputs that do not fit the layouts as inferenceFailed or
  // invalidTensorShape. A cancellation passes through unchanged. The last 50
  // samples of the decoder's audio are cut off.
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed,
                                std::stop_token stop = {}) const;

  // The model's output names in ascending byte order.
  static std::vector<std::string> orderedOutputs(const platform::ml::Model& model);

 private:
  std::shared_ptr<StyleTTS2ModelStore> store_;
  AppLogger logger_;
};

}  // namespace kestrelvox
