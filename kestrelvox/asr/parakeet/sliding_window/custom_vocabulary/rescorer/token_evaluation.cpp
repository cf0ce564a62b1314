#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

std::string twoDecimals(double value) { return platform::sys::formatFixed(value, 2); }

std::optional<float> finiteOrNone(float value) {
  return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}

std::string joinedWithSpaces(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  CTCMatchResult result;
  result.originalScore = kMinusInfinity;
  result.replacement = candidate.vocabTerm;

  // Frames are whole numbers: a time that is not finite, or a frame length
  // that is not positive and finite, has no frame to convert to, so there is
  // no evidence to compare.
  if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(candidate.spanStartTime) ||
      !std::isfinite(candidate.spanEndTime) || !std::isfinite(marginSeconds)) {
    debugLog("  [WARN] No usable span timing for '" + candidate.originalPhrase + "' - skipping");
    result.boostedVocabScore = kMinusInfinity;
    result.reason = "CTC comparison unavailable: span timing or frame duration was missing";
    return result;
  }
  const double frameCount = static_cast<double>(logProbs.size());
  const double margin = std::trunc(marginSeconds / frameDuration);
  const double startFrame = std::clamp(std::trunc(candidate.spanStartTime / frameDuration) - margin, 0.0, frameCount);
  const double endFrame = std::clamp(std::trunc(candidate.spanEndTime / frameDuration) + margin, 0.0, frameCount);
  const int start = static_cast<int>(startFrame);
  const int end = static_cast<int>(endFrame);

  std::vector<std::int64_t> termTokens = candidate.vocabTokens;
  float termScore = spotter.ctcWordSpotConstrained(logProbs, termTokens, start, end).score;

  if (!ctcTokenizer) {
    debugLog("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    result.boostedVocabScore = termScore;
    result.rawVocabularyCTCScore = finiteOrNone(termScore);
    result.reason = "No tokenizer available";
    return result;
  }

  const char* label = "boundary";
  const std::vector<std::int64_t> plain = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm);
  if (!plain.empty() && plain != termTokens) {
    const float plainScore = spotter.ctcWordSpotConstrained(logProbs, plain, start, end).score;
    if (plainScore > termScore) {
      termScore = plainScore;
      termTokens = plain;
      label = "no-boundary";
    }
  }

  const std::vector<std::int64_t> originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
  if (originalTokens.empty()) {
    debugLog("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    result.boostedVocabScore = termScore;
    result.rawVocabularyCTCScore = finiteOrNone(termScore);
    result.reason = "Empty tokens for original phrase";
    return result;
  }
  const float originalScore = spotter.ctcWordSpotConstrained(logProbs, originalTokens, start, end).score;
  const float boost = config.adaptiveCbw(cbw, static_cast<std::int64_t>(termTokens.size()));
  const float boosted = termScore + boost;
  const bool replace = originalScore < boosted;

  const std::string& phrase = candidate.originalPhrase;
  const std::size_t space = phrase.find(' ');
  const std::string firstWord = space == std::string::npos ? phrase : phrase.substr(0, space);
  const bool multiWord = candidate.spanLength >= 2;

  result.shouldReplace = replace;
  result.comparisonWasPerformed = true;
  result.originalScore = originalScore;
  result.boostedVocabScore = boosted;
  result.rawVocabularyCTCScore = finiteOrNone(termScore);
  result.rawOriginalCTCScore = finiteOrNone(originalScore);
  result.effectiveBoost = finiteOrNone(boost);
  result.replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
  result.reason = std::string(multiWord ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" + candidate.vocabTerm +
                  "'=" + twoDecimals(boosted) + " " + (replace ? ">" : "<=") + " '" + phrase + "'=" +
                  twoDecimals(originalScore);

  if (debugMode) {
    const std::string weight = config.useAdaptiveThresholds
                                   ? "adaptive=" + twoDecimals(boost) + " (base=" + formatFloat(cbw) +
                                         ", tokens=" + std::to_string(termTokens.size()) + ")"
                                   : twoDecimals(cbw);
    logger.debug(std::string("  ") + (multiWord ? "[MULTI] " : "") + "'" + phrase + "' vs '" + candidate.vocabTerm +
                 "' (sim=" + twoDecimals(candidate.similarity) + ", span=" + std::to_string(candidate.spanLength) +
                 ")");
    logger.debug("    TDT span: [" + twoDecimals(candidate.spanStartTime) + "-" + twoDecimals(candidate.spanEndTime) +
                 "s]");
    logger.debug("    CTC('" + phrase + "'): " + twoDecimals(originalScore));
    logger.debug("    CTC('" + candidate.vocabTerm + "' [" + label + "]): " + twoDecimals(termScore) + " + cbw=" +
                 weight + " = " + twoDecimals(boosted));
    logger.debug(std::string("    -> ") + (replace ? "REPLACE" : "KEEP") + " (vocab " + (replace ? ">" : "<=") +
                 " original)");
  }
  return result;
}

float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const std::size_t wordLength = graphemeCount(normalizedWord);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(graphemeCount(vocabTerm));
  if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
      wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
    return minSimilarity;
  }
  const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  if (debugMode && raised > minSimilarity && currentSimilarity >= minSimilarity) {
    logger.debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + twoDecimals(ratio) + "), " +
                 "raising threshold to " + twoDecimals(raised));
  }
  return raised;
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                             int spanLength,
                                                                             const std::vector<std::string>& spanWords,
                                                                             const std::string& vocabTerm,
                                                                             float currentSimilarity) const {
  if (spanLength <= 1) {
    if (stopwords().count(normalizedWord) != 0) {
      debugLog("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm +
               "'");
      return {true, currentSimilarity};
    }
    return {false, currentSimilarity};
  }
  for (const std::string& word : spanWords) {
    if (multiWordStopwords().count(word) == 0) continue;
    const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    debugLog("    [STOPWORD] span '" + joinedWithSpaces(spanWords) + "' contains stopword, " +
             "raising threshold to " + twoDecimals(raised));
    return {false, raised};
  }
  return {false, currentSimilarity};
}

std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed, bool comparisonPassed) {
  if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) {
    return legacyReason;
  }
  if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
  return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") + ": " +
         "one or more finite diagnostic scores were unavailable";
}

}  // namespace kestrelvox
