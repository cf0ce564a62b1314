#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"
#include "kestrelvox/shared/base/environment_values.h"

namespace kestrelvox {

namespace {

bool lacksCtcIds(const CustomVocabularyTerm& term) {
  return !term.ctcTokenIds().has_value() || term.ctcTokenIds()->empty();
}

constexpr double kMarginSeconds = 0.5;

}  // namespace

int VocabularyBoostingSession::blankIdFor(const CtcVocabulary& vocabulary) {
  if (vocabulary.empty()) {
    throw ASRError::processingFailed("The CTC model's vocabulary (vocab.json) is empty; no blank token id");
  }
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (const auto& entry : vocabulary) largest = std::max(largest, entry.first);
  // The blank follows the last entry; ids far outside what a CTC head can
  // emit mean a damaged vocabulary, not a model.
  if (largest < 0 || largest >= std::numeric_limits<int>::max()) {
    throw ASRError::processingFailed("The CTC model's vocabulary (vocab.json) has token ids out of range");
  }
  return static_cast<int>(largest + 1);
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config) {
  AppLogger logger("VocabBoosting");
  const std::filesystem::path folder = CtcModels::defaultCacheDirectory(ctcModels.variant);

  // The rescorer needs the tokenizer whatever the vocabulary holds, so it is
  // loaded once up front and shared with the tokenizing of missing ids; a
  // failure ends construction with the tokenizer's own error either way.
  auto tokenizer = std::make_shared<const CtcTokenizer>(CtcTokenizer::load(folder));

  CustomVocabularyContext prepared = prepareVocabulary(
      vocabulary, [&tokenizer](const std::string& text) { return tokenizer->encode(text); });
  if (prepared.terms.empty()) {
    logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
  }

  CtcKeywordSpotter spotter(ctcModels, blankIdFor(ctcModels.vocabulary));
  const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(prepared.terms.size()));
  VocabularyRescorer rescorer(spotter, prepared, tokenizer, config.value_or(VocabularyRescorer::Config::defaultConfig()));
  rescorer.bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;

  state_ = std::make_shared<const State>(
      State{std::move(logger), std::move(prepared), std::move(spotter), std::move(rescorer), sizeConfig});
}

CustomVocabularyContext VocabularyBoostingSession::prepareVocabulary(
    const CustomVocabularyContext& vocabulary,
    const std::function<std::vector<std::int64_t>(const std::string&)>& tokenize) {
  if (std::none_of(vocabulary.terms.begin(), vocabulary.terms.end(), lacksCtcIds)) return vocabulary;
  const AppLogger logger("VocabBoosting");
  auto result = vocabulary.tokenizingMissingCtcTokens(tokenize);
  logger.info("Tokenized " + std::to_string(result.tokenized) + " vocabulary term(s) with the CTC tokenizer");
  for (const std::string& dropped : result.dropped) {
    logger.warning("Vocabulary term '" + dropped + "' produced no CTC tokens; dropped");
  }
  return std::move(result.context);
}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
  static const VocabularyRescorer::Config config{
      true,
      3,
      environmentInteger("KESTREL_CBW_TAPER_PIVOT").value_or(1),
      environmentFloat("KESTREL_CBW_TAPER_EXP").value_or(2.0f),
      0.3f,
      0.5f,
      environmentBoolean("KESTREL_SPOTTER_RESCUE").value_or(true),
  };
  return config;
}

float VocabularyBoostingSession::minSimilarity() const {
  const float own = state_->vocabulary.minSimilarity;
  const float tier = state_->vocabSizeConfig.minSimilarity;
  return std::isnan(own) ? tier : std::max(own, tier);
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& audioSamples) const {
  if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
  const State& state = *state_;
  try {
    const auto spotted = state.spotter.spotKeywordsWithLogProbs(audioSamples, state.vocabulary, std::nullopt);
    if (spotted.logProbs.empty()) {
      state.logger.debug("Vocabulary rescoring skipped: no log probs from CTC");
      return std::nullopt;
    }
    VocabularyRescorer::RescoreOutput output =
        state.rescorer.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration,
                                       state.vocabSizeConfig.cbw, kMarginSeconds, minSimilarity());
    std::vector<std::string> detected = detectedTermTexts(spotted.detections);
    if (output.wasModified) {
      state.logger.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                        " replacement(s)");
      for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        state.logger.debug("  '" + replacement.originalWord + "' \xE2\x86\x92 '" +
                           replacement.replacementWord.value_or("") + "'");
      }
      output.detectedTerms = std::move(detected);
      return output;
    }
    if (!detected.empty()) {
      return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false, std::move(detected)};
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    state.logger.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return std::nullopt;
  } catch (...) {
    state.logger.warning("Vocabulary rescoring failed: unknown error");
    return std::nullopt;
  }
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections) {
  std::vector<const CtcKeywordSpotter::KeywordDetection*> ordered;
  ordered.reserve(detections.size());
  for (const auto& detection : detections) ordered.push_back(&detection);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
  std::unordered_set<std::string> seen;
  std::vector<std::string> texts;
  for (const auto* detection : ordered) {
    if (seen.insert(detection->term.textLowercased()).second) texts.push_back(detection->term.text());
  }
  return texts;
}

}  // namespace kestrelvox
