#include <algorithm>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/rescorer_search_text.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr std::size_t kFollowingWordsOffered = 3;
constexpr std::size_t kMatchesLogged = 5;
constexpr float kWordCentricMultiWordFloor = 0.55f;

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
  if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
  if (debugMode) {
    logger.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
    logger.debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
                 ", Vocab: " + std::to_string(vocabulary.terms.size()));
    logger.debug("Frame duration: " + platform::sys::formatFixed(frameDuration, 4) + "s");
    logger.debug("CBW: " + formatFloat(cbw) + ", Margin: " + formatDouble(marginSeconds) +
                 "s, MinSimilarity: " + formatFloat(minSimilarity));
    logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \u00D7 log V)" : "Linear scan O(W \u00D7 V)"));
  }

  std::vector<ModifiedWord> modifiedWords = modifiedWordsOf(wordTimings);
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  const std::unordered_set<std::string> vocabularyNormalizedSet = buildVocabularyNormalizedSet();
  float searchFloor = minSimilarity;
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    if (term.minSimilarity()) searchFloor = std::min(searchFloor, *term.minSimilarity());
  }
  std::vector<std::string> normalizedWords;
  normalizedWords.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) normalizedWords.push_back(normalizeForSimilarity(word.word));
  const std::size_t wordCount = wordTimings.size();

  for (std::size_t i = 0; i < wordCount; ++i) {
    const std::string& normalizedWord = normalizedWords[i];
    if (normalizedWord.empty()) continue;
    std::vector<std::string> adjacent;
    for (std::size_t j = i + 1; j < wordCount && j <= i + kFollowingWordsOffered && !normalizedWords[j].empty(); ++j) {
      adjacent.push_back(normalizedWords[j]);
    }
    const std::vector<CandidateMatch> matches =
        findCandidateTermsForWord(normalizedWord, adjacent, minSimilarity, searchFloor);
    if (matches.empty()) continue;
    if (debugMode) {
      std::string listed;
      for (std::size_t m = 0; m < matches.size() && m < kMatchesLogged; ++m) {
        if (m > 0) listed += ", ";
        listed += matches[m].term.text() + "(sim=" + platform::sys::formatFixed(matches[m].similarity, 2) +
                  ", span=" + std::to_string(matches[m].spanLength) + ")";
      }
      logger.debug("  '" + wordTimings[i].word + "' -> " + std::to_string(matches.size()) + " candidates: " + listed);
    }

    for (const CandidateMatch& match : matches) {
      const CustomVocabularyTerm& term = match.term;
      if (graphemeCount(term.text()) < static_cast<std::size_t>(std::max(vocabulary.minTermLength, 0))) continue;
      const auto& tokenSource = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
      if (!tokenSource || tokenSource->empty()) continue;
      const std::size_t span = static_cast<std::size_t>(std::max(match.spanLength, 1));
      if (i + span > wordCount) continue;
      std::vector<std::string> texts;
      std::vector<std::string> spanWords;
      for (std::size_t j = i; j < i + span; ++j) {
        texts.push_back(wordTimings[j].word);
        spanWords.push_back(normalizedWords[j]);
      }
      const std::string phrase = rescorer_search::joinWithSpaces(texts);
      const std::string normalizedPhrase = rescorer_search::joinWithSpaces(spanWords);
      if (normalizedPhrase == normalizeForSimilarity(term.text())) continue;
      std::unordered_set<std::string> ownForms;
      for (const NormalizedForm& form : buildNormalizedForms(term)) ownForms.insert(form.normalized);
      if (vocabularyNormalizedSet.count(normalizedPhrase) != 0 && ownForms.count(normalizedPhrase) == 0) {
        debugLog("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
        continue;
      }
      const float termMinSimilarity = term.minSimilarity().value_or(minSimilarity);
      float threshold = termMinSimilarity <= kWordCentricMultiWordFloor && span >= 2 ? kWordCentricMultiWordFloor
                                                                                       : termMinSimilarity;
      if (span == 1) {
        threshold = checkLengthRatioRules(normalizedWord, term.text(), match.similarity, threshold);
        if (checkStopwordRules(normalizedWord, 1, {normalizedWord}, term.text(), threshold).shouldSkip) continue;
      } else {
        threshold = checkStopwordRules(normalizedWord, static_cast<int>(span), spanWords, term.text(), threshold)
                        .adjustedMinSimilarity;
      }
      if (match.similarity < threshold) continue;

      CTCMatchCandidate candidate;
      candidate.origin = CandidateOrigin::wordCentric;
      candidate.originalPhrase = phrase;
      candidate.vocabTerm = term.text();
      candidate.vocabTokens = *tokenSource;
      candidate.similarity = match.similarity;
      candidate.spanLength = match.spanLength;
      for (std::size_t j = i; j < i + span; ++j) candidate.spanIndices.push_back(static_cast<int>(j));
      candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
      candidate.spanStartTime = wordTimings[i].startTime;
      candidate.spanEndTime = wordTimings[i + span - 1].endTime;
      evaluateCandidate(candidate, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
    }
  }
  return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements, candidateEvidence);
}

}  // namespace kestrelvox
