#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/tts/lux_tts/lux_tts_constants.h"

namespace kestrelvox {

// What every LuxTTS synthesis returns: the generated speech only (the prompt
// is not part of it), mono, in -1 ... 1.
struct LuxTtsSynthesisResult {
  std::vector<float> samples;
  int sampleRate = LuxTtsConstants::outputSampleRate;
  // Log-mel frames of the prompt (after the 5-second limit).
  std::int64_t promptFrames = 0;
  std::int64_t generatedFrames = 0;
  // promptFrames + generatedFrames.
  std::int64_t featuresLength = 0;

  bool operator==(const LuxTtsSynthesisResult&) const = default;
};

}  // namespace kestrelvox
