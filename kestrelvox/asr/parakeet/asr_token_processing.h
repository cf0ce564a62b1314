#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"

namespace kestrelvox {

class AppLogger;

// Turning one window's decoded tokens into result values, and joining the
// tokens of consecutive streaming windows. The transcription manager calls
// these with its own vocabulary, configuration and logger.
namespace asr_token_processing {

using kestrelvox::replaceWordBoundaryMarks;

// Overall confidence: the mean token probability limited to [0.1, 1.0];
// 0.1 for an empty transcription, 0.5 (with a warning) when the confidences
// do not line up with the tokens.
float calculateConfidence(int tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger);

// Timed tokens in frame order. Times shift earlier by the emission delay read
// from TDT_EMISSION_DELAY_FRAMES (default 1 frame) on every call.
std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                            std::span<const float> confidences, std::span<const int> tokenDurations,
                                            const TokenVocabulary& vocabulary);

struct DeduplicatedTokens {
  std::vector<int> deduped;
  int removedCount = 0;

  bool operator==(const DeduplicatedTokens&) const = default;
};

// Drops from the start of `current` the run that repeats the end of
// `previous` (and, for a repeat found a little way in, the tokens before it).
DeduplicatedTokens removeDuplicateTokenSequence(std::span<const int> previous, std::span<const int> current,
                                                int maxOverlap, std::optional<std::span<const int>> previousTimestamps,
                                                std::optional<std::span<const int>> currentTimestamps,
                                                int frameTolerance, int boundarySearchFrames, const AppLogger& logger);

}  // namespace asr_token_processing
}  // namespace kestrelvox
