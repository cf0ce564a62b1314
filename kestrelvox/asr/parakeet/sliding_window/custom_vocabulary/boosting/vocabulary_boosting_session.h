#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_keyword_spotter.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// One custom vocabulary bound to the auxiliary CTC model for one recognizer:
// spots the vocabulary's terms in a transcript's audio and lets the rescorer
// put the terms the audio supports into the text. Immutable once built;
// copies share everything (models, tokenizer, prepared vocabulary), so a
// recognizer may hand a copy to each window it decodes.
class VocabularyBoostingSession {
 public:
  // Prepares the vocabulary (terms without CTC ids are tokenized, terms
  // that give no ids dropped) and builds the spotter and the rescorer. The
  // CTC tokenizer is read from the variant's default folder, wherever the
  // models came from. Throws CtcTokenizer::Error when it cannot be loaded,
  // and ASRError::processingFailed when the models' vocabulary is empty (no
  // blank id can be told).
  VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                            const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

  // The rescorer configuration of recognizers that do their own inverse text
  // normalization: read from the environment once, at the first call.
  static const VocabularyRescorer::Config& itnDefaultConfig();

  // The transcript with the vocabulary's terms put in where the audio (16 kHz
  // mono, the same stretch as the timings) supports them, and the terms the
  // spotter heard. Nothing when the timings or the audio are empty, when the
  // spotting fails (logged), or when nothing was replaced or detected. Never
  // throws.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                           const std::vector<TokenTiming>& tokenTimings,
                                                           const std::vector<float>& audioSamples) const;

  // The vocabulary as prepared: every term carries CTC ids.
  const CustomVocabularyContext& vocabulary() const { return state_->vocabulary; }
  const CtcKeywordSpotter& spotter() const { return state_->spotter; }
  const VocabularyRescorer& rescorer() const { return state_->rescorer; }
  const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return state_->vocabSizeConfig; }
  // The similarity a transcript word needs to be weighed against a term: the
  // larger of the vocabulary's own and its size tier's.
  float minSimilarity() const;

  // Detected term texts, earliest first, each term once whatever its case,
  // in the vocabulary's spelling.
  static std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::KeywordDetection>& detections);

  // The vocabulary with CTC ids for every term: terms without them get what
  // `tokenize` gives their text, terms that give nothing are dropped (one
  // warning each). Unchanged, and nothing logged, when every term has ids.
  static CustomVocabularyContext prepareVocabulary(
      const CustomVocabularyContext& vocabulary,
      const std::function<std::vector<std::int64_t>(const std::string&)>& tokenize);

  // The spotter's blank id: one past the largest id of the CTC vocabulary.
  // Throws ASRError::processingFailed for an empty vocabulary.
  static int blankIdFor(const CtcVocabulary& vocabulary);

 private:
  struct State {
    AppLogger logger{"VocabBoosting"};
    CustomVocabularyContext vocabulary;
    CtcKeywordSpotter spotter;
    VocabularyRescorer rescorer;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace kestrelvox
