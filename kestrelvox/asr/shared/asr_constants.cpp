#include "kestrelvox/asr/shared/asr_constants.h"

#include <cmath>

namespace kestrelvox {

int ASRConstants::calculateEncoderFrames(long long sampleCount) {
  return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

int ASRConstants::minimumRequiredSamples(int sampleRate) {
  return static_cast<int>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

}  // namespace kestrelvox
