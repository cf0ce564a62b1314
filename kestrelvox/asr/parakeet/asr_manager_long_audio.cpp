#include <string>

#include "kestrelvox/asr/parakeet/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"

// Audio longer than one model window. It needs the overlapping-window
// processor; until that is part of the engine such audio is refused rather
// than cut to its first window.
namespace kestrelvox {

ASRResult AsrManager::transcribeLongAudio(std::span<const float> samples,
                                          std::chrono::steady_clock::time_point /*startTime*/,
                                          std::optional<Language> /*language*/, std::stop_token /*stop*/) {
  throw ASRError::processingFailed("Audio of " + std::to_string(samples.size()) + " samples exceeds one window of " +
                                   std::to_string(ASRConstants::maxModelSamples) +
                                   " samples; windowed transcription is not available");
}

}  // namespace kestrelvox
