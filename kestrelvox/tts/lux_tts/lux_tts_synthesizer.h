#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/lux_tts/lux_tts_synthesis_result.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

class LuxTtsModelStore;

// Speech in the voice of a prompt recording: the text is given the prompt's
// frames-per-token rate (divided by the speed), the text encoder runs once,
// the flow-matching decoder four times over a grid of log-mel frames whose
// first frames are the prompt's own, and the smaller vocoder that holds the
// generated frames renders them at 48 kHz.
//
// A value holding the store; every call builds its own arrays and fetches
// its models from the store, so calls may overlap. Failures are LuxTtsError
// (see synthesize); a cancellation passes through unchanged.
class LuxTtsSynthesizer {
 public:
  explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store,
                             AppLogger logger = AppLogger("LuxTtsSynthesizer"));

  // `promptAudio24k`: mono samples at 24 kHz (at most 5 seconds are used).
  // Throws, in this order of checks: tokenizerFailed (no prompt ids, no text
  // ids), invalidPromptAudio (no samples, speed not above 0, a silent prompt,
  // no mel frame), inputTooLong (more than 255 tokens, more than 1024
  // frames), tokenizerFailed (fewer than 2 generated frames), inputTooLong
  // (more generated frames than the larger vocoder holds),
  // degenerateDuration (fewer frames than tokens), inferenceFailed, and the
  // store's errors.
  LuxTtsSynthesisResult synthesize(std::span<const std::int32_t> promptTokenIds,
                                   std::span<const std::int32_t> textTokenIds, std::span<const float> promptAudio24k,
                                   float speed, std::uint64_t seed, std::stop_token stop = {}) const;

  // The first `rowLength` values of each of the first `rowCount` rows of a
  // model output (f32, at least two dimensions, last stride 1; rows read at
  // the second-to-last stride) into `into`, densely. Otherwise throws
  // inferenceFailed(stage, "unexpected output layout: shape [..] strides
  // [..] dtype <code> for <rowCount>×<rowLength> read").
  static void copyRows(const platform::ml::MultiArray& from, float* into, std::int64_t rowCount,
                       std::int64_t rowLength, const std::string& stage);

 private:
  std::shared_ptr<LuxTtsModelStore> store_;
  AppLogger logger_;
};

}  // namespace kestrelvox
