#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/bk_tree/bk_tree.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_keyword_spotter.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// Whether a token piece starts a word: it begins with "▁" or a space.
bool isWordBoundary(std::string_view piece);
// The piece without its first character when it starts a word.
std::string stripWordBoundaryPrefix(std::string_view piece);

// Corrects a recognized transcript with a custom vocabulary: transcript words
// that resemble a term are replaced by it when the auxiliary CTC model,
// constrained to the same stretch of audio, scores the term (raised by a
// context-biasing weight) above the recognized words. A plain value: every
// rescoring call works on its own locals, so calls may run concurrently.
struct VocabularyRescorer {
  struct Config {
    bool useAdaptiveThresholds = true;
    std::int64_t referenceTokenCount = 3;
    // At 1 or less no term is tapered.
    std::int64_t shortTermCbwTaperPivot = 1;
    float shortTermCbwTaperExponent = 2.0f;
    float spotterRescueMinSimilarity = 0.0f;
    float spotterRescueMultiWordMinSimilarity = 0.0f;
    bool spotterRescueEnabled = true;

    bool operator==(const Config&) const = default;

    // Read from the environment once, at the first call, and kept for the
    // life of the process.
    static const Config& defaultConfig();

    // The weight added to a term of `tokenCount` CTC tokens: tapered below
    // the pivot, growing with log2 above the reference count.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
  };

  // A half-open range of indices or byte offsets.
  struct Range {
    int lowerBound = 0;
    int upperBound = 0;
    bool operator==(const Range&) const = default;
  };

  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
    bool operator==(const RescoringResult&) const = default;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    // Filled by the caller that spotted the terms; the rescorer leaves it empty.
    std::vector<std::string> detectedTerms;
    bool operator==(const RescoreOutput&) const = default;
  };

  enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
  enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

  // One evaluated candidate, for diagnostics. Equal field by field: texts
  // when canonically equivalent, floats by value (a NaN equals nothing).
  struct CandidateEvidence {
    int candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string basePhrase;
    std::string canonicalTerm;
    std::optional<std::string> matchedAlias;
    float similarity = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    // 0..<0 when the covered words are not consecutive.
    Range wordRange;
    std::optional<Range> tokenRange;
    std::optional<Range> baseTextUTF8Range;
    std::optional<double> startTime;
    std::optional<double> endTime;
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;

    bool operator==(const CandidateEvidence& other) const;
  };

  struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;

    bool operator==(const CandidateEvidenceOutput& other) const;
  };

  // One word rebuilt from token timings.
  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    // Token-timing indices; absent when a skipped token lies inside the word.
    std::optional<Range> tokenRange;
    bool operator==(const WordTiming&) const = default;
  };

  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    // Absent for the term's own text.
    std::optional<std::string> matchedAlias;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 1;
  };

  struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string originalPhrase;
    std::string vocabTerm;
    std::optional<std::string> matchedAlias;
    std::vector<std::int64_t> vocabTokens;
    float similarity = 0;
    int spanLength = 1;
    std::vector<int> spanIndices;
    std::optional<Range> tokenRange;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    std::optional<int> candidateID;
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  struct CandidateEvidenceCollector {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<std::optional<Range>> baseWordUTF8Ranges;
    std::vector<CandidateEvidence> candidates;
  };

  struct ReplacementArbitration {
    std::vector<PendingReplacement> accepted;
  };

  struct ModifiedWord {
    std::string word;
    double startTime = 0;
    double endTime = 0;
  };

  struct StopwordDecision {
    bool shouldSkip = false;
    float adjustedMinSimilarity = 0;
  };

  struct NearestWord {
    int index = 0;
    double delta = 0;
  };

  AppLogger logger{"VocabularyRescorer"};
  CtcKeywordSpotter spotter;
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;
  bool debugMode = false;
  bool useBKTree = false;
  std::optional<BKTree> bkTree;
  int bkTreeMaxDistance = 3;
  Config config;

  // No debug output, the term-centric search, no tree.
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);

  // Loads the CTC tokenizer from `ctcModelDirectory`, or from the 110M CTC
  // model's default folder. Throws the tokenizer's CtcTokenizer::Error.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);

  // --- Rescoring ---

  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;
  // The same search, reporting every evaluated candidate instead of a text.
  CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity) const;

  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity,
                                                     CandidateEvidenceCollector* candidateEvidence) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity,
                                                     CandidateEvidenceCollector* candidateEvidence) const;

  // One term's search of the transcript (term_centric.cpp): its spans of
  // several words, then its single words and their compounds.
  struct TermScan;
  void scanMultiWordSpans(const TermScan& scan) const;
  void scanSingleWords(const TermScan& scan) const;

  // Candidates where the keyword spotter hears a term that the text search
  // missed; appended after the term-centric ones.
  void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                        double frameDuration, float cbw, double marginSeconds,
                                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                        std::vector<PendingReplacement>& pendingReplacements,
                                        CandidateEvidenceCollector* candidateEvidence) const;
  // The first run of consecutive words touching [start, end], or the word
  // nearest to its middle within `fallbackRadius` seconds.
  std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end,
                               double fallbackRadius) const;
  static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& words, double center);

  // --- Candidate matching ---

  // Terms resembling the word alone, run together with the next one or two
  // words, or (terms of several words) followed by up to three next words;
  // best first, equal similarities longer span first.
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity, std::optional<float> searchFloor) const;

  // --- Token evaluation ---

  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                              float currentSimilarity, float minSimilarity) const;
  // `currentSimilarity` is the minimum the candidate must reach so far.
  StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                      const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                      float currentSimilarity) const;
  static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                bool comparisonPassed);

  // --- Candidate evaluation, arbitration and finalization ---

  // Evaluates one candidate, records its evidence and keeps it pending when
  // the comparison favours the term; returns whether it did.
  bool evaluateCandidate(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs, double frameDuration,
                         float cbw, double marginSeconds, std::vector<PendingReplacement>& pending,
                         CandidateEvidenceCollector* candidateEvidence) const;
  static std::optional<Range> tokenRange(const std::vector<int>& indices, const std::vector<WordTiming>& words);
  static std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                    CandidateEvidenceCollector* candidateEvidence);
  static ReplacementArbitration arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                             std::set<int> occupiedIndices);
  static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                      const std::set<int>& appliedCandidateIDs);
  RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                     std::vector<ModifiedWord>& modifiedWords, std::set<int>& replacedIndices,
                                     std::vector<RescoringResult>& replacements,
                                     CandidateEvidenceCollector* candidateEvidence) const;
  static std::vector<ModifiedWord> modifiedWordsOf(const std::vector<WordTiming>& wordTimings);

  // Lower-case words: 122 for one-word spans, 83 for longer ones.
  static const std::unordered_set<std::string>& stopwords();
  static const std::unordered_set<std::string>& multiWordStopwords();

  // --- Word timings and text utilities ---

  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
  // Lower-cased; letters, marks, numbers, "'" and "-" kept; runs of spaces,
  // tabs and line feeds after kept text become one space; the rest dropped.
  static std::string normalizeForSimilarity(std::string_view text);
  // 1 - edit distance / longer length, in lower-cased user-perceived
  // characters; 1 for two empty strings.
  static float stringSimilarity(std::string_view a, std::string_view b);
  static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                     const std::vector<std::string>& aliases);
  // The term's own forms plus the aliases of every term with the same
  // lower-cased text.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
  // `replacement` with its first character upper-cased when `original`
  // starts upper-case and `replacement` lower-case.
  std::string preserveCapitalization(std::string_view original, std::string_view replacement) const;

  // --- Base-word UTF-8 alignment ---

  // The UTF-8 byte range of each word's lexical core in `baseText`, only
  // where the words fit the text in exactly one way.
  static std::vector<std::optional<Range>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                      const std::vector<std::string>& baseWords);
  static std::optional<std::string> substring(std::string_view text, Range utf8Range);

 private:
  void debugLog(const std::string& message) const;
};

std::string_view toString(VocabularyRescorer::CandidateOrigin origin);
std::optional<VocabularyRescorer::CandidateOrigin> candidateOriginFromString(std::string_view text);
std::string_view toString(VocabularyRescorer::LegacyApplicationOutcome outcome);
std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcomeFromString(std::string_view text);

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::VocabularyRescorer::NormalizedForm> {
  std::size_t operator()(const kestrelvox::VocabularyRescorer::NormalizedForm& form) const noexcept {
    std::size_t h = std::hash<std::string>{}(form.normalized);
    h ^= std::hash<int>{}(form.wordCount) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<std::optional<std::string>>{}(form.matchedAlias) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};
