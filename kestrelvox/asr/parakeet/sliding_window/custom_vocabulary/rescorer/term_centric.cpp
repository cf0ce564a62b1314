#include <algorithm>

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
  const int wordCount = static_cast<int>(wordTimings.size());
  std::vector<std::string> normalizedWords;
  normalizedWords.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) normalizedWords.push_back(normalizeForSimilarity(word.word));

  const auto spanText = [&](int first, int length) {
    std::vector<std::string> texts;
    for (int i = first; i < first + length; ++i) texts.push_back(wordTimings[static_cast<std::size_t>(i)].word);
    return rescorer_search::joinWithSpaces(texts);
  };
  const auto makeCandidate = [&](CandidateOrigin origin, std::string phrase, const CustomVocabularyTerm& term,
                                 const BestForm& best, const std::vector<std::int64_t>& tokens, int first,
                                 int length) {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = std::move(phrase);
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = best.alias;
    candidate.vocabTokens = tokens;
    candidate.similarity = best.similarity;
    candidate.spanLength = length;
    for (int i = first; i < first + length; ++i) candidate.spanIndices.push_back(i);
    candidate.tokenRange = tokenRange(candidate.spanIndices, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(first)].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(first + length - 1)].endTime;
    return candidate;
  };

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
    const std::vector<std::int64_t>& vocabTokens = *tokenSource;
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    std::unordered_set<std::string> ownForms;
    std::vector<const NormalizedForm*> multiWordForms;
    std::vector<const NormalizedForm*> oneWordForms;
    for (const NormalizedForm& form : forms) {
      ownForms.insert(form.normalized);
      (form.wordCount > 1 ? multiWordForms : oneWordForms).push_back(&form);
    }
    const std::string normalizedTerm = normalizeForSimilarity(term.text());
    const float spanThreshold =
        termMinSimilarity <= kMultiWordSimilarityFloor ? kMultiWordSimilarityFloor : termMinSimilarity;

    if (!multiWordForms.empty()) {
      int fewest = multiWordForms.front()->wordCount;
      int most = fewest;
      for (const auto* form : multiWordForms) {
        fewest = std::min(fewest, form->wordCount);
        most = std::max(most, form->wordCount);
      }
      const int lowest = std::max(2, fewest);
      const int highest = std::min(kLongestMultiWordSpan, most + 1);
      if (lowest > highest) continue;
      for (int length = lowest; length <= highest && length <= wordCount; ++length) {
        for (int start = 0; start + length <= wordCount; ++start) {
          std::string phrase = spanText(start, length);
          const std::string normalizedPhrase = normalizeForSimilarity(phrase);
          if (normalizedPhrase.empty()) continue;
          const BestForm best = bestOf(normalizedPhrase, multiWordForms);
          if (normalizedPhrase == normalizedTerm) continue;
          if (vocabularyNormalizedSet.count(normalizedPhrase) != 0 && ownForms.count(normalizedPhrase) == 0) {
            debugLog("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
            continue;
          }
          if (best.similarity < spanThreshold) continue;
          evaluateCandidate(makeCandidate(CandidateOrigin::termCentricMultiWord, std::move(phrase), term, best,
                                          vocabTokens, start, length),
                            logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
        }
      }
    }

    if (oneWordForms.empty()) continue;
    for (int i = 0; i < wordCount; ++i) {
      const std::string& normalizedWord = normalizedWords[static_cast<std::size_t>(i)];
      if (normalizedWord.empty() || normalizedWord == normalizedTerm) continue;
      if (vocabularyNormalizedSet.count(normalizedWord) != 0 && ownForms.count(normalizedWord) == 0) {
        debugLog("  Skipping '" + term.text() + "': word '" + wordTimings[static_cast<std::size_t>(i)].word +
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
        if (termLength >= kTwoWordCompoundTermLength && !guarded(*next)) tryCompound(normalizedWord + *next, 2);
        if (afterNext != nullptr && !afterNext->empty() && termLength >= kThreeWordCompoundTermLength &&
            !guarded(*next) && !guarded(*afterNext)) {
          tryCompound(normalizedWord + *next + *afterNext, 3);
        }
      }

      float threshold = 0;
      if (span == 1) {
        threshold = checkLengthRatioRules(normalizedWord, term.text(), best.similarity, termMinSimilarity);
        if (checkStopwordRules(normalizedWord, 1, {normalizedWord}, term.text(), threshold).shouldSkip) continue;
      } else {
        std::vector<std::string> spanWords(normalizedWords.begin() + i, normalizedWords.begin() + i + span);
        threshold = checkStopwordRules(normalizedWord, span, spanWords, term.text(), spanThreshold)
                        .adjustedMinSimilarity;
      }
      if (best.similarity < threshold) continue;
      std::string phrase = span == 1 ? wordTimings[static_cast<std::size_t>(i)].word : spanText(i, span);
      evaluateCandidate(makeCandidate(CandidateOrigin::termCentricSingleWord, std::move(phrase), term, best,
                                      vocabTokens, i, span),
                        logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
    }
  }

  if (config.spotterRescueEnabled && vocabulary.terms.size() <= kSpotterRescueVocabularyLimit) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                     vocabularyNormalizedSet, pending, candidateEvidence);
  }
  return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements, candidateEvidence);
}

}  // namespace kestrelvox
