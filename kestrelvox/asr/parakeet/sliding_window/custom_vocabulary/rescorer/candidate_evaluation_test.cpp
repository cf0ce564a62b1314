#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "test_support/ctc/rescorer_kit.h"

namespace kestrelvox {
namespace {

using R = VocabularyRescorer;
using test_support::ctc::rescorer_kit::RescorerKit;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::vocabularyOf;

R::PendingReplacement pending(float similarity, std::vector<int> span, const std::string& replacement,
                              std::optional<int> id = std::nullopt) {
  R::PendingReplacement entry;
  entry.candidateID = id;
  entry.similarity = similarity;
  entry.candidate.similarity = similarity;
  entry.candidate.spanIndices = span;
  entry.candidate.spanLength = static_cast<int>(span.size());
  entry.candidate.originalPhrase = "phrase of " + replacement;
  entry.result.shouldReplace = true;
  entry.result.comparisonWasPerformed = true;
  entry.result.replacement = replacement;
  entry.result.originalScore = -5.0f;
  entry.result.boostedVocabScore = -1.0f;
  entry.result.reason = "reason of " + replacement;
  return entry;
}

std::vector<std::string> acceptedOf(const R::ReplacementArbitration& arbitration) {
  std::vector<std::string> out;
  for (const auto& entry : arbitration.accepted) out.push_back(entry.result.replacement);
  return out;
}

TEST(CandidateArbitration, BucketsThenShorterSpansThenSimilarityThenOrder) {
  struct Case {
    const char* name;
    std::vector<R::PendingReplacement> entries;
    std::vector<std::string> accepted;
  };
  const Case cases[] = {
      {"higher bucket wins", {pending(0.87f, {1}, "low"), pending(0.92f, {1}, "high")}, {"high"}},
      {"same bucket: shorter span", {pending(0.93f, {2}, "one"), pending(0.94f, {2, 3}, "two")}, {"one"}},
      {"0.875 rounds up to bucket 18", {pending(0.87f, {0}, "b17"), pending(0.875f, {0, 1}, "b18")}, {"b18"}},
      {"same bucket and span: higher similarity", {pending(0.91f, {4}, "a"), pending(0.92f, {4}, "b")}, {"b"}},
      {"full tie: first added", {pending(0.9f, {4}, "first"), pending(0.9f, {4}, "second")}, {"first"}},
      {"disjoint: acceptance order", {pending(0.8f, {0}, "late"), pending(0.95f, {5}, "early")}, {"early", "late"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptedOf(R::arbitratePendingReplacements(c.entries, {})), c.accepted) << c.name;
  }
  EXPECT_TRUE(R::arbitratePendingReplacements({pending(0.9f, {1, 2}, "x")}, {2}).accepted.empty());
}

class FinalizationTest : public testing::Test {
 protected:
  RescorerKit kit_;
  R rescorer_ = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"})}));

  static std::vector<R::WordTiming> words(const std::vector<std::string>& texts) {
    std::vector<R::WordTiming> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const int index = static_cast<int>(i);
      out.push_back({texts[i], 0.5 * index, 0.5 * index + 0.4, R::Range{index, index + 1}});
    }
    return out;
  }
};

TEST_F(FinalizationTest, WinnersRewriteTheWordsAndLosersAreSuperseded) {
  auto modified = R::modifiedWordsOf(words({"we", "run", "kuber,", "net", "ease", "today."}));
  std::set<int> replaced;
  std::vector<R::RescoringResult> replacements;
  R::CandidateEvidenceCollector collector;
  for (int id = 0; id < 3; ++id) collector.candidates.push_back({});
  for (int id = 0; id < 3; ++id) {
    collector.candidates[static_cast<std::size_t>(id)].candidateID = id;
    collector.candidates[static_cast<std::size_t>(id)].comparisonPassed = id != 2;
    collector.candidates[static_cast<std::size_t>(id)].legacyOutcome =
        id != 2 ? R::LegacyApplicationOutcome::applied : R::LegacyApplicationOutcome::unavailableEvidence;
  }
  const auto output = rescorer_.finalizeReplacements(
      {pending(0.95f, {2, 3, 4}, "Kubernetes", 0), pending(0.9f, {3}, "Netflix", 1)}, modified, replaced,
      replacements, &collector);
  // The replaced word's comma is not carried over; words 3 and 4 vanish.
  EXPECT_EQ(output.text, "we run Kubernetes today.");
  EXPECT_TRUE(output.wasModified);
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0],
            (R::RescoringResult{"phrase of Kubernetes", -5.0f, "Kubernetes", -1.0f, true, "reason of Kubernetes"}));
  EXPECT_EQ(replaced, (std::set<int>{2, 3, 4}));
  EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::applied);
  EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
  EXPECT_EQ(collector.candidates[2].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);

  // Nothing pending: the words joined by single spaces, unmodified.
  auto plain = R::modifiedWordsOf(words({"a", "b"}));
  std::set<int> none;
  std::vector<R::RescoringResult> empty;
  const auto unchanged = rescorer_.finalizeReplacements({}, plain, none, empty, nullptr);
  EXPECT_EQ(unchanged, (R::RescoreOutput{"a b", {}, false, {}}));
}

TEST_F(FinalizationTest, EntryPointsWithoutWordsOrFramesKeepTheTranscript) {
  const std::vector<TokenTiming> tokens{{"\xE2\x96\x81" "hello", 0, 0.0, 0.2, 1.0f}, {"\xE2\x96\x81" "world", 0, 0.3, 0.5, 1.0f}};
  const CtcLogProbMatrix noFrames;
  EXPECT_EQ(rescorer_.ctcTokenRescore("Hello  world!", tokens, noFrames, 0.08, 3.0f, 0.1, 0.5f).text,
            "Hello  world!");
  EXPECT_EQ(rescorer_.ctcTokenRescore("Hello  world!", {}, CtcLogProbMatrix(5, std::vector<float>(48)), 0.08, 3.0f,
                                      0.1, 0.5f)
                .text,
            "Hello  world!");
  const auto evidence = rescorer_.ctcTokenEvaluateCandidates("hello world", tokens, noFrames, 0.08, 3.0f, 0.1, 0.5f);
  EXPECT_EQ(evidence.baseText, "hello world");
  EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"hello", "world"}));
  EXPECT_TRUE(evidence.candidates.empty());
}

TEST_F(FinalizationTest, EvidenceRecords) {
  const auto timings = words({"a", "kuber", "netes", "b", "c", "d"});
  R::CandidateEvidenceCollector collector;
  collector.baseText = "a kuber netes b c d";
  for (const auto& w : timings) collector.baseWords.push_back(w.word);
  collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);

  R::CTCMatchCandidate candidate;
  candidate.origin = R::CandidateOrigin::termCentricSingleWord;
  candidate.originalPhrase = "kuber netes";
  candidate.vocabTerm = "Kubernetes";
  candidate.similarity = 1.0f;
  candidate.spanLength = 2;
  candidate.spanIndices = {1, 2};
  candidate.tokenRange = R::tokenRange(candidate.spanIndices, timings);
  candidate.spanStartTime = 0.5;
  candidate.spanEndTime = 1.4;
  R::CTCMatchResult result;
  result.shouldReplace = true;
  result.comparisonWasPerformed = true;
  result.originalScore = -std::numeric_limits<float>::infinity();
  result.boostedVocabScore = -1.0f;
  result.rawVocabularyCTCScore = -4.0f;
  result.effectiveBoost = 3.0f;
  result.reason = "CTC-vs-CTC (multi-word): 'Kubernetes'=-1.00 > 'kuber netes'=-inf";
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result, nullptr), std::nullopt);
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result, &collector), 0);

  R::CandidateEvidence expected;
  expected.candidateID = 0;
  expected.origin = R::CandidateOrigin::termCentricSingleWord;
  expected.basePhrase = "kuber netes";
  expected.canonicalTerm = "Kubernetes";
  expected.similarity = 1.0f;
  expected.rawVocabularyCTCScore = -4.0f;
  expected.effectiveBoost = 3.0f;
  expected.wordRange = {1, 3};
  expected.tokenRange = R::Range{1, 3};
  expected.baseTextUTF8Range = R::Range{2, 13};
  expected.startTime = 0.5;
  expected.endTime = 1.4;
  expected.comparisonPassed = true;
  expected.legacyOutcome = R::LegacyApplicationOutcome::applied;
  expected.reason = "CTC comparison passed: one or more finite diagnostic scores were unavailable";
  EXPECT_EQ(collector.candidates.at(0), expected);

  // Not consecutive: no word range and no text range; a rejected comparison
  // with every score keeps its reason.
  candidate.spanIndices = {3, 5};
  candidate.spanStartTime = std::numeric_limits<double>::quiet_NaN();
  result.shouldReplace = false;
  result.originalScore = -0.5f;
  result.rawOriginalCTCScore = -0.5f;
  result.reason = "CTC-vs-CTC (multi-word): 'Kubernetes'=-1.00 <= 'b d'=-0.50";
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result, &collector), 1);
  const R::CandidateEvidence& second = collector.candidates.at(1);
  EXPECT_EQ(second.wordRange, (R::Range{0, 0}));
  EXPECT_EQ(second.baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(second.startTime, std::nullopt);
  EXPECT_FALSE(second.comparisonPassed);
  EXPECT_EQ(second.legacyOutcome, R::LegacyApplicationOutcome::rejectedByComparison);
  EXPECT_EQ(second.reason, result.reason);

  // No comparison made.
  result.comparisonWasPerformed = false;
  result.reason = "No tokenizer available";
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result, &collector), 2);
  EXPECT_EQ(collector.candidates.at(2).legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);
  EXPECT_EQ(collector.candidates.at(2).reason, "No tokenizer available");

  // Token ranges of spans.
  std::vector<R::WordTiming> tokens = words({"w0", "w1", "w2", "w3"});
  tokens[0].tokenRange = R::Range{4, 6};
  tokens[1].tokenRange = R::Range{6, 7};
  tokens[2].tokenRange = R::Range{8, 9};
  tokens[3].tokenRange = std::nullopt;
  EXPECT_EQ(R::tokenRange({0, 1}, tokens), (R::Range{4, 7}));
  EXPECT_EQ(R::tokenRange({1, 2}, tokens), std::nullopt);
  EXPECT_EQ(R::tokenRange({2, 3}, tokens), std::nullopt);
  EXPECT_EQ(R::tokenRange({0, 2}, tokens), std::nullopt);
  EXPECT_EQ(R::tokenRange({}, tokens), std::nullopt);
  EXPECT_EQ(R::tokenRange({4}, tokens), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
