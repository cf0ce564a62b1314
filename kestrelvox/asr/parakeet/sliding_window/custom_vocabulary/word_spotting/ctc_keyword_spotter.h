#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_dp_algorithm.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

// Runs the auxiliary CTC model over an utterance of 16 kHz mono samples,
// turns its output into a matrix of natural-log token probabilities (one row
// per encoder frame, frame k starting at k times the frame duration) and
// finds the terms of a custom vocabulary in it. Audio longer than the
// model's fixed 15-second input runs in chunks 13 seconds apart whose 2
// overlapping seconds are averaged. Holds no mutable state; copies share the
// models, and the operations may run on several threads at once.
class CtcKeywordSpotter {
 public:
  // The matrix of one computation.
  struct CtcLogProbResult {
    CtcLogProbMatrix logProbs;
    // Seconds per frame; 0 without frames.
    double frameDuration = 0;
    int totalFrames = 0;
    // Input samples the frames cover.
    std::int64_t audioSamplesUsed = 0;
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    // The match's log score divided by its number of non-wildcard tokens.
    float score = 0;
    // Frames of the whole matrix searched, not of the match.
    int totalFrames = 0;
    int startFrame = 0;
    // One past the match's last frame.
    int endFrame = 0;
    double startTime = 0;
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    // By term in vocabulary order, then by start frame.
    std::vector<KeywordDetection> detections;
    CtcLogProbMatrix logProbs;
    // Seconds per frame; 0 without frames.
    double frameDuration = 0;
    int totalFrames = 0;
  };

  struct ConstrainedMatch {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const ConstrainedMatch&) const = default;
  };

  CtcKeywordSpotter(CtcModels models, int blankId);

  int blankId() const { return blankId_; }

  // Computes the matrix of `audioSamples` and searches it for every term
  // with CTC ids (or, without them, token ids) whose text has at least
  // minTermLength characters. A term with N tokens needs a score of at least
  // `minScore` - max(0, N - 3), or -15 without `minScore`; overlapping hits
  // of one term are reported once. No samples run no model. Throws
  // ASRError::processingFailed for missing or malformed model outputs, and
  // the runtime's errors.
  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
  // The same search on a matrix computed earlier. Never fails.
  SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
  // The best match of `keywordTokens` ending inside frames
  // [searchStartFrame, searchEndFrame) (clamped to the matrix), its score
  // divided by the non-wildcard count, with frames of the whole matrix. An
  // empty keyword or window, a window shorter than the keyword, or no
  // reachable end gives minus infinity with both frames at the clamped
  // start, so a term with no evidence never outscores anything.
  ConstrainedMatch ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, std::span<const std::int64_t> keywordTokens,
                                          int searchStartFrame, int searchEndFrame) const;

  // Log-softmax of every frame (after dividing by `temperature` unless it is
  // 1), then `blankBias` subtracted at `blankId` when it is in the frame.
  static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                          float blankBias);

  static constexpr int sampleRate = 16000;
  // The mel model's fixed input length (15 s).
  static constexpr std::int64_t maxModelSamples = 240000;
  // Overlap of consecutive chunks (2 s).
  static constexpr std::int64_t chunkOverlapSamples = 32000;

 private:
  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
  // The mel model's "audio" input and the number of valid samples.
  std::pair<platform::ml::MultiArray, std::int64_t> prepareAudioArray(std::span<const float> audioSamples) const;
  platform::ml::DictionaryFeatureProvider makeEncoderInput(const platform::ml::MultiArray& melFeatures,
                                                           std::optional<std::int64_t> melLength) const;
  // The frames of the CTC output named `name` that cover `validSamples`,
  // normalized.
  CtcLogProbMatrix makeLogProbs(const platform::ml::MultiArray& output, std::string_view name,
                                std::int64_t validSamples) const;
  void searchTerms(const CtcLogProbMatrix& logProbs, double frameDuration, int totalFrames,
                   const CustomVocabularyContext& customVocabulary, std::optional<float> minScore,
                   std::vector<KeywordDetection>& detections) const;

  CtcModels models_;
  int blankId_;
  float temperature_;
  float blankBias_;
};

// The average of two frames of log-probabilities: the log of the mean of the
// two probabilities, minus infinity where both are, over the shorter length.
std::vector<float> averageLogProbFrames(const std::vector<float>& merged, const std::vector<float>& added);

}  // namespace kestrelvox
