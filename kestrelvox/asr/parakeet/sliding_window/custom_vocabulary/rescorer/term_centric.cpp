#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/rescorer_search_text.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr float kMultiWordSimilarityFloor = 0.55f;
constexpr int kLongestMultiWordSpan = 4;
constexpr std::size_t kTwoWordCompoundTermLength = 4;
constexpr std::size_t kThreeWordCompoundTermLength = 8;
constexpr float kNextWordGuard = 0.9f;
constexpr std::size_t kSpotterRescueVocabularyLimit = 10;

// The best form for `text`: a later form replaces an earlier one only when
// strictly more similar, so among equals the first form wins.
struct BestForm {
  float similarity = 0;
  std::optional<std::string> alias;
};

BestForm bestOf(const std::string& text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms) {
  BestForm best;
  for (const auto* form : forms) {
    const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
    if (similarity > best.similarity) best = {similarity, form->matchedAlias};
  }
  return best;
}

}  // namespace

// What one term's search reads and where it puts its candidates.
struct VocabularyRescorer::TermScan {
  const CustomVocabularyTerm& term;
  const std::vector<std::int64_t>& vocabTokens;
  std::size_t termLength;
  float termMinSimilarity;
  float spanThreshold;
  std::string normalizedTerm;
  std::unordered_set<std::string> ownForms;
  std::vector<const NormalizedForm*> multiWordForms;
  std::vector<const NormalizedForm*> oneWordForms;
  // The lengths of the spans searched for the forms of several words.
  int shortestSpan = 0;
  int longestSpan = 0;

  const std::vector<WordTiming>& wordTimings;
  const std::vector<std::string>& normalizedWords;
  const std::unordered_set<std::string>& vocabularyNormalizedSet;
  const CtcLogProbMatrix& logProbs;
  double frameDuration;
  float cbw;
  double marginSeconds;
  std::vector<PendingReplacement>& pending;
  CandidateEvidenceCollector* candidateEvidence;

  int wordCount() const { return static_cast<int>(wordTimings.size()); }

  std::string spanText(int first, int length) const {
    std::vector<std::string> texts;
    for (int i = first; i < first + length; ++i) texts.push_back(wordTimings[static_cast<std::size_t>(i)].word);
    return rescorer_search::joinWithSpaces(texts);
  }

  CTCMatchCandidate candidate(CandidateOrigin origin, std::string phrase, const BestForm& best, int first,
                              int length) const {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = std::move(phrase);
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = best.alias;
    candidate.vocabTokens = vocabTokens;
    candidate.similarity = best.similarity;
    candidate.spanLength = length;
    for (int i = first; i < first + length; ++i) candidate.spanIndices.push_back(i);
    candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(first)].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(first + length - 1)].endTime;
    return candidate;
  }
};

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
  if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
  if (debugMode) {
    logger.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
    logger.debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()));
    logger.debug("Frame duration: " + platform::sys::formatFixed(frameDuration, 4) + "s");
    logger.debug("CBW: " + formatFloat(cbw) + ", Margin: " + formatDouble(marginSeconds) +
                 "s, MinSimilarity: " + formatFloat(minSimilarity));
  }

  std::vector<ModifiedWord> modifiedWords = modifiedWordsOf(wordTimings);
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  const std::unordered_set<std::string> vocabularyNormalizedSet = buildVocabularyNormalizedSet();
  std::vector<std::string> normalizedWords;
  normalizedWords.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) normalizedWords.push_back(normalizeForSimilarity(word.word));

  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    const std::size_t termLength = graphemeCount(term.text());
    if (termLength < static_cast<std::size_t>(std::max(vocabulary.minTermLength, 0))) {
      debugLog("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
               std::to_string(vocabulary.minTermLength) + " chars)");
      continue;
    }
    const float termMinSimilarity = term.minSimilarity().value_or(minSimilarity);
    const auto& tokenSource = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokenSource || tokenSource->empty()) continue;
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    TermScan scan{term,
                  *tokenSource,
                  termLength,
                  termMinSimilarity,
                  termMinSimilarity <= kMultiWordSimilarityFloor ? kMultiWordSimilarityFloor : termMinSimilarity,
                  normalizeForSimilarity(term.text()),
                  {},
                  {},
                  {},
                  0,
                  0,
                  wordTimings,
                  normalizedWords,
                  vocabularyNormalizedSet,
                  logProbs,
                  frameDuration,
                  cbw,
                  marginSeconds,
                  pending,
                  candidateEvidence};
    for (const NormalizedForm& form : forms) {
      scan.ownForms.insert(form.normalized);
      (form.wordCount > 1 ? scan.multiWordForms : scan.oneWordForms).push_back(&form);
    }
    if (!scan.multiWordForms.empty()) {
      int fewest = scan.multiWordForms.front()->wordCount;
      int most = fewest;
      for (const auto* form : scan.multiWordForms) {
        fewest = std::min(fewest, form->wordCount);
        most = std::max(most, form->wordCount);
      }
      scan.shortestSpan = std::max(2, fewest);
      scan.longestSpan = std::min(kLongestMultiWordSpan, most + 1);
      // A term whose spans cannot be searched is not searched word by word either.
      if (scan.shortestSpan > scan.longestSpan) continue;
      scanMultiWordSpans(scan);
    }
    if (!scan.oneWordForms.empty()) scanSingleWords(scan);
  }

  if (config.spotterRescueEnabled && vocabulary.terms.size() <= kSpotterRescueVocabularyLimit) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                     vocabularyNormalizedSet, pending, candidateEvidence);
  }
  return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements, candidateEvidence);
}

// Spans of two to four words (no longer than the longest form by more than
// one word) that resemble one of the term's forms of several words.
void VocabularyRescorer::scanMultiWordSpans(const TermScan& scan) const {
  const int wordCount = scan.wordCount();
  for (int length = scan.shortestSpan; length <= scan.longestSpan && length <= wordCount; ++length) {
    for (int start = 0; start + length <= wordCount; ++start) {
      std::string phrase = scan.spanText(start, length);
      const std::string normalizedPhrase = normalizeForSimilarity(phrase);
      if (normalizedPhrase.empty()) continue;
      const BestForm best = bestOf(normalizedPhrase, scan.multiWordForms);
      if (normalizedPhrase == scan.normalizedTerm) continue;
      if (scan.vocabularyNormalizedSet.count(normalizedPhrase) != 0 && scan.ownForms.count(normalizedPhrase) == 0) {
        debugLog("  [MULTI] Skipping '" + scan.term.text() + "': phrase '" + phrase +
                 "' matches another vocab term");
        continue;
      }
      if (best.similarity < scan.spanThreshold) continue;
      evaluateCandidate(scan.candidate(CandidateOrigin::termCentricMultiWord, std::move(phrase), best, start, length),
                        scan.logProbs, scan.frameDuration, scan.cbw, scan.marginSeconds, scan.pending,
                        scan.candidateEvidence);
    }
  }
}

// Each word that resembles one of the term's one-word forms, alone or run
// together with the next one or two words when that resembles it more.
void VocabularyRescorer::scanSingleWords(const TermScan& scan) const {
  const auto& normalizedWords = scan.normalizedWords;
  const auto& oneWordForms = scan.oneWordForms;
  const int wordCount = scan.wordCount();
  for (int i = 0; i < wordCount; ++i) {
    const std::string& normalizedWord = normalizedWords[static_cast<std::size_t>(i)];
    if (normalizedWord.empty() || normalizedWord == scan.normalizedTerm) continue;
    if (scan.vocabularyNormalizedSet.count(normalizedWord) != 0 && scan.ownForms.count(normalizedWord) == 0) {
      debugLog("  Skipping '" + scan.term.text() + "': word '" + scan.wordTimings[static_cast<std::size_t>(i)].word +
               "' matches another vocab term");
      continue;
    }
    BestForm best = bestOf(normalizedWord, oneWordForms);
    int span = 1;
    const std::string* next = i + 1 < wordCount ? &normalizedWords[static_cast<std::size_t>(i) + 1] : nullptr;
    const std::string* afterNext = i + 2 < wordCount ? &normalizedWords[static_cast<std::size_t>(i) + 2] : nullptr;
    const auto guarded = [&](const std::string& word) {
      return std::any_of(oneWordForms.begin(), oneWordForms.end(), [&](const NormalizedForm* form) {
        return stringSimilarity(form->normalized, word) >= kNextWordGuard;
      });
    };
    const auto tryCompound = [&](const std::string& compound, int length) {
      for (const auto* form : oneWordForms) {
        const float similarity = stringSimilarity(compound, form->normalized);
        if (similarity > best.similarity) {
          best = {similarity, form->matchedAlias};
          span = length;
        }
      }
    };
    if (next != nullptr && !next->empty()) {
      if (scan.termLength >= kTwoWordCompoundTermLength && !guarded(*next)) tryCompound(normalizedWord + *next, 2);
      if (afterNext != nullptr && !afterNext->empty() && scan.termLength >= kThreeWordCompoundTermLength &&
          !guarded(*next) && !guarded(*afterNext)) {
        tryCompound(normalizedWord + *next + *afterNext, 3);
      }
    }

    float threshold = 0;
    if (span == 1) {
      threshold = checkLengthRatioRules(normalizedWord, scan.term.text(), best.similarity, scan.termMinSimilarity);
      if (checkStopwordRules(normalizedWord, 1, {normalizedWord}, scan.term.text(), threshold).shouldSkip) continue;
    } else {
      std::vector<std::string> spanWords(normalizedWords.begin() + i, normalizedWords.begin() + i + span);
      threshold = checkStopwordRules(normalizedWord, span, spanWords, scan.term.text(), scan.spanThreshold)
                      .adjustedMinSimilarity;
    }
    if (best.similarity < threshold) continue;
    std::string phrase = span == 1 ? scan.wordTimings[static_cast<std::size_t>(i)].word : scan.spanText(i, span);
    evaluateCandidate(scan.candidate(CandidateOrigin::termCentricSingleWord, std::move(phrase), best, i, span),
                      scan.logProbs, scan.frameDuration, scan.cbw, scan.marginSeconds, scan.pending,
                      scan.candidateEvidence);
  }
}

}  // namespace kestrelvox
