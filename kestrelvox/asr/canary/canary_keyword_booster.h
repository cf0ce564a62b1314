#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_keyword_spotter.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"

// Corrects a finished transcript with a custom vocabulary: the terms are
// spotted in the audio with the auxiliary CTC model, and each detected term
// the transcript lacks either replaces its most similar run of words or,
// when allowed, is inserted where its detection time points. The transcript
// is handled as words separated by spaces.
namespace kestrelvox {

struct CanaryKeywordBooster {
  CtcKeywordSpotter spotter;
  CtcTokenizer tokenizer;
  // Lowest detection score that counts; also the spotter's threshold.
  float minScore;
  // Lowest word-window similarity at which a term replaces words.
  float minSimilarity;
  // From this similarity on a window is taken as right already.
  float maxSimilarity;
  bool insertOnMiss;
  float insertScoreFloor;

  struct Result {
    std::string text;
    // One text per detected term key, ascending by the code points of the
    // canonically composed forms.
    std::vector<std::string> detected;
    // In the order applied.
    std::vector<std::string> applied;
    bool operator==(const Result&) const = default;
  };

  // The best detection of one term key (the lowercased text).
  struct BestDetection {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;
  };

  struct Thresholds {
    float minScore;
    float minSimilarity;
    float maxSimilarity;
    bool insertOnMiss;
    float insertScoreFloor;
  };

  static constexpr int blankId = 1024;
  static constexpr float defaultMaxSimilarity = 0.97f;

  // The default 110M auxiliary CTC model (downloaded when missing) and its
  // tokenizer; the download's, load's and tokenizer's errors are thrown.
  static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

  // Throws the spotter's errors; nothing else fails.
  Result boost(std::string_view transcript, std::span<const float> audioSamples,
               const CustomVocabularyContext& vocabulary) const;

  Thresholds thresholds() const { return {minScore, minSimilarity, maxSimilarity, insertOnMiss, insertScoreFloor}; }

  // The best detection of each term key scoring at least `minScore`: the
  // first of equal scores stays. In the order the keys were first stored.
  static std::vector<BestDetection> bestDetections(std::span<const CtcKeywordSpotter::KeywordDetection> detections,
                                                   float minScore);
  // The transcript corrected with the best detections over audio of
  // `audioDuration` seconds.
  static Result applyDetections(std::string_view transcript, const std::vector<BestDetection>& best,
                                double audioDuration, const Thresholds& thresholds);
};

}  // namespace kestrelvox
