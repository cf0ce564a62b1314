#include <algorithm>
#include <cmath>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"

namespace kestrelvox {

namespace {

std::optional<float> finiteScore(const std::optional<float>& value) {
  return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<double> finiteTime(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Whether the indices run first, first + 1, ..., last.
bool isConsecutiveRun(const std::vector<int>& indices) {
  if (indices.empty()) return false;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) return false;
  }
  return true;
}

long similarityBucket(float similarity) { return std::lround(similarity / 0.05f); }

}  // namespace

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words{
      "a",     "an",    "the",   "some",    "any",     "no",    "every", "each",  "all",   "and",   "or",
      "but",   "so",    "if",    "then",    "than",    "as",    "in",    "on",    "at",    "to",    "for",
      "of",    "with",  "by",    "from",    "up",      "down",  "out",   "about", "into",  "over",  "after",
      "before", "between", "under", "is",   "are",     "was",   "were",  "be",    "been",  "being", "am",
      "have",  "has",   "had",   "do",      "does",    "did",   "will",  "would", "can",   "could", "go",
      "goes",  "went",  "come",  "comes",   "came",    "get",   "got",   "take",  "took",  "make",  "made",
      "say",   "said",  "see",   "saw",     "know",    "knew",  "think", "thought", "i",   "you",   "he",
      "she",   "it",    "we",    "they",    "me",      "him",   "her",   "us",    "them",  "my",    "your",
      "his",   "its",   "our",   "their",   "this",    "that",  "these", "those", "who",   "what",  "which",
      "where", "when",  "how",   "why",     "just",    "also",  "only",  "even",  "still", "now",   "here",
      "there", "very",  "well",  "back",    "way",     "own",   "new",   "old",   "good",  "great", "first",
      "last",
  };
  return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
  // The one-word list without its verbs ("go" to "thought") and its adverbs
  // and adjectives ("just" to "last"): in a phrase they carry meaning.
  static const std::unordered_set<std::string> words{
      "a",     "an",    "the",   "some",    "any",     "no",    "every", "each",  "all",   "and",   "or",
      "but",   "so",    "if",    "then",    "than",    "as",    "in",    "on",    "at",    "to",    "for",
      "of",    "with",  "by",    "from",    "up",      "down",  "out",   "about", "into",  "over",  "after",
      "before", "between", "under", "is",   "are",     "was",   "were",  "be",    "been",  "being", "am",
      "have",  "has",   "had",   "do",      "does",    "did",   "will",  "would", "can",   "could", "i",
      "you",   "he",    "she",   "it",      "we",      "they",  "me",    "him",   "her",   "us",    "them",
      "my",    "your",  "his",   "its",     "our",     "their", "this",  "that",  "these", "those", "who",
      "what",  "which", "where", "when",    "how",     "why",
  };
  return words;
}

bool VocabularyRescorer::evaluateCandidate(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs,
                                           double frameDuration, float cbw, double marginSeconds,
                                           std::vector<PendingReplacement>& pending,
                                           CandidateEvidenceCollector* candidateEvidence) const {
  CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
  const std::optional<int> id = recordCandidateEvidence(candidate, result, candidateEvidence);
  if (!result.shouldReplace) return false;
  const float similarity = candidate.similarity;
  pending.push_back(PendingReplacement{id, candidate, std::move(result), similarity});
  return true;
}

std::optional<VocabularyRescorer::Range> VocabularyRescorer::tokenRange(const std::vector<int>& indices,
                                                                        const std::vector<WordTiming>& words) {
  if (indices.empty()) return std::nullopt;
  for (int index : indices) {
    if (index < 0 || static_cast<std::size_t>(index) >= words.size()) return std::nullopt;
  }
  const std::optional<Range>& first = words[static_cast<std::size_t>(indices.front())].tokenRange;
  if (!first) return std::nullopt;
  Range range = *first;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) return std::nullopt;
    const std::optional<Range>& next = words[static_cast<std::size_t>(indices[i])].tokenRange;
    if (!next || next->lowerBound != range.upperBound) return std::nullopt;
    range.upperBound = next->upperBound;
  }
  return range;
}

std::optional<int> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* candidateEvidence) {
  if (candidateEvidence == nullptr) return std::nullopt;
  CandidateEvidence evidence;
  evidence.candidateID = static_cast<int>(candidateEvidence->candidates.size());
  const std::vector<int>& span = candidate.spanIndices;
  const bool consecutive = isConsecutiveRun(span);
  if (consecutive) evidence.wordRange = Range{span.front(), span.back() + 1};

  if (consecutive && span.front() >= 0 &&
      candidateEvidence->baseWordUTF8Ranges.size() >= static_cast<std::size_t>(span.back()) + 1) {
    const auto& ranges = candidateEvidence->baseWordUTF8Ranges;
    const bool allPresent = std::all_of(ranges.begin() + span.front(), ranges.begin() + span.back() + 1,
                                        [](const std::optional<Range>& r) { return r.has_value(); });
    if (allPresent) {
      const Range joined{ranges[static_cast<std::size_t>(span.front())]->lowerBound,
                         ranges[static_cast<std::size_t>(span.back())]->upperBound};
      const std::optional<std::string> piece = substring(candidateEvidence->baseText, joined);
      if (piece && normalizeForSimilarity(*piece) == normalizeForSimilarity(candidate.originalPhrase)) {
        evidence.baseTextUTF8Range = joined;
      }
    }
  }

  evidence.rawVocabularyCTCScore = finiteScore(result.rawVocabularyCTCScore);
  evidence.rawOriginalCTCScore = finiteScore(result.rawOriginalCTCScore);
  evidence.effectiveBoost = finiteScore(result.effectiveBoost);
  evidence.startTime = finiteTime(candidate.spanStartTime);
  evidence.endTime = finiteTime(candidate.spanEndTime);
  evidence.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
  if (!result.comparisonWasPerformed) {
    evidence.legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
  } else {
    evidence.legacyOutcome =
        result.shouldReplace ? LegacyApplicationOutcome::applied : LegacyApplicationOutcome::rejectedByComparison;
  }
  const bool allScores = evidence.rawVocabularyCTCScore && evidence.rawOriginalCTCScore && evidence.effectiveBoost;
  evidence.reason = allScores ? result.reason
                              : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                           evidence.comparisonPassed);
  evidence.origin = candidate.origin;
  evidence.basePhrase = candidate.originalPhrase;
  evidence.canonicalTerm = candidate.vocabTerm;
  evidence.matchedAlias = candidate.matchedAlias;
  evidence.similarity = candidate.similarity;
  evidence.tokenRange = candidate.tokenRange;
  candidateEvidence->candidates.push_back(std::move(evidence));
  return candidateEvidence->candidates.back().candidateID;
}

VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    std::vector<PendingReplacement> pending, std::set<int> occupiedIndices) {
  std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
    const long bucketA = similarityBucket(a.similarity);
    const long bucketB = similarityBucket(b.similarity);
    if (bucketA != bucketB) return bucketA > bucketB;
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  ReplacementArbitration arbitration;
  for (PendingReplacement& entry : pending) {
    const auto& span = entry.candidate.spanIndices;
    if (std::any_of(span.begin(), span.end(), [&](int i) { return occupiedIndices.count(i) != 0; })) continue;
    occupiedIndices.insert(span.begin(), span.end());
    arbitration.accepted.push_back(std::move(entry));
  }
  return arbitration;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int>& appliedCandidateIDs) {
  for (CandidateEvidence& evidence : candidates) {
    if (!evidence.comparisonPassed) continue;
    evidence.legacyOutcome = appliedCandidateIDs.count(evidence.candidateID) != 0
                                 ? LegacyApplicationOutcome::applied
                                 : LegacyApplicationOutcome::supersededByOverlap;
  }
}

std::vector<VocabularyRescorer::ModifiedWord> VocabularyRescorer::modifiedWordsOf(
    const std::vector<WordTiming>& wordTimings) {
  std::vector<ModifiedWord> words;
  words.reserve(wordTimings.size());
  for (const WordTiming& timing : wordTimings) words.push_back({timing.word, timing.startTime, timing.endTime});
  return words;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
  const ReplacementArbitration arbitration =
      arbitratePendingReplacements(std::move(pendingReplacements), replacedIndices);
  std::set<int> applied;
  for (const PendingReplacement& entry : arbitration.accepted) {
    const auto& span = entry.candidate.spanIndices;
    if (!span.empty()) {
      for (std::size_t i = 0; i < span.size(); ++i) {
        const int index = span[i];
        if (index < 0 || static_cast<std::size_t>(index) >= modifiedWords.size()) continue;
        modifiedWords[static_cast<std::size_t>(index)].word = i == 0 ? entry.result.replacement : std::string();
      }
      replacedIndices.insert(span.begin(), span.end());
      replacements.push_back(RescoringResult{entry.candidate.originalPhrase, entry.result.originalScore,
                                             entry.result.replacement, entry.result.boostedVocabScore, true,
                                             entry.result.reason});
    }
    if (entry.candidateID) applied.insert(*entry.candidateID);
  }
  if (candidateEvidence != nullptr) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

  std::string text;
  for (const ModifiedWord& word : modifiedWords) {
    if (word.word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word.word;
  }
  if (debugMode) {
    logger.debug("Final: " + text);
    logger.debug("Replacements: " + std::to_string(replacements.size()));
    logger.debug(std::string(43, '='));
  }
  return RescoreOutput{text, replacements, !replacements.empty(), {}};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds,
                                                                      float minSimilarity) const {
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  if (useBKTree) {
    return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, nullptr);
  }
  return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity, nullptr);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  CandidateEvidenceCollector collector;
  collector.baseText = transcript;
  for (const WordTiming& word : words) collector.baseWords.push_back(word.word);
  collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
  if (useBKTree) {
    rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                         minSimilarity, &collector);
  } else {
    rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                         minSimilarity, &collector);
  }
  return CandidateEvidenceOutput{transcript, std::move(collector.baseWords), std::move(collector.candidates)};
}

}  // namespace kestrelvox
