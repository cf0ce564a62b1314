#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_dp_algorithm.h"

// CTC log-probability matrices written from what the audio "says": a time
// line of tokens, each peaked at a chosen probability over a few frames, the
// blank everywhere else. Tests can then work out constrained keyword scores
// by hand: a keyword whose tokens each sit on one frame of their own scores
// the mean of their log-probabilities.
namespace test_support::ctc {

struct TokenPeak {
  std::int64_t token = 0;
  int firstFrame = 0;
  float probability = 1.0f;
  int frameCount = 1;
};

// `frameCount` frames of `vocabularySize` entries. A frame without a peak has
// log-probability 0 at `blankId` and `otherLogProb` for every token. A peak
// frame has log(p) at each peaked token, log(1 - sum of p) at the blank
// (`otherLogProb` when nothing is left) and `otherLogProb` elsewhere. Peaks
// outside the matrix are cut off.
kestrelvox::CtcLogProbMatrix ctcTimeline(int frameCount, int vocabularySize, int blankId,
                                         const std::vector<TokenPeak>& peaks, float otherLogProb = -20.0f);

}  // namespace test_support::ctc
