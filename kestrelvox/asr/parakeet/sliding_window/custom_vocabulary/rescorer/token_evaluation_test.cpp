#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/comma_locale.h"
#include "test_support/ctc/rescorer_kit.h"

namespace kestrelvox {
namespace {

using Candidate = VocabularyRescorer::CTCMatchCandidate;
using test_support::ctc::TokenPeak;
using test_support::ctc::rescorer_kit::idOf;
using test_support::ctc::rescorer_kit::kUnknown;
using test_support::ctc::rescorer_kit::RescorerKit;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::timeline;
using test_support::ctc::rescorer_kit::vocabularyOf;

constexpr double kFrameSeconds = 0.08;

// A candidate over frames [first, last] of 80 ms each.
Candidate candidateOver(const std::string& phrase, const std::string& termText, std::vector<std::int64_t> tokens,
                        int firstFrame, int lastFrame, int spanLength = 1) {
  Candidate c;
  c.originalPhrase = phrase;
  c.vocabTerm = termText;
  c.vocabTokens = std::move(tokens);
  c.similarity = 0.9f;
  c.spanLength = spanLength;
  c.spanStartTime = firstFrame * kFrameSeconds;
  c.spanEndTime = (lastFrame + 1) * kFrameSeconds;
  return c;
}

class TokenEvaluationTest : public testing::Test {
 protected:
  RescorerKit kit_;
  VocabularyRescorer rescorer_ = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"})}));
  const std::int64_t kubernetes_ = idOf("kubernetes");
  const std::int64_t kubernets_ = idOf("kubernets");
};

TEST_F(TokenEvaluationTest, BoostedTermMustBeatTheRecognizedWordsStrictly) {
  // The term's token scores -4 on frame 4; the recognized word's -6.5, or -1.
  CtcLogProbMatrix matrix = timeline(10, {});
  matrix[4][static_cast<std::size_t>(kubernetes_)] = -4.0f;
  matrix[4][static_cast<std::size_t>(kubernets_)] = -6.5f;
  const Candidate c = candidateOver("kubernets", "Kubernetes", {kubernetes_}, 4, 4);
  const auto replaced = rescorer_.evaluateCTCMatch(c, matrix, kFrameSeconds, 3.0f, kFrameSeconds);
  EXPECT_TRUE(replaced.shouldReplace);
  EXPECT_TRUE(replaced.comparisonWasPerformed);
  EXPECT_FLOAT_EQ(replaced.boostedVocabScore, -1.0f);
  EXPECT_FLOAT_EQ(replaced.originalScore, -6.5f);
  EXPECT_EQ(replaced.rawVocabularyCTCScore, -4.0f);
  EXPECT_EQ(replaced.rawOriginalCTCScore, -6.5f);
  EXPECT_EQ(replaced.effectiveBoost, 3.0f);
  EXPECT_EQ(replaced.replacement, "Kubernetes");
  EXPECT_EQ(replaced.reason, "CTC-vs-CTC: 'Kubernetes'=-1.00 > 'kubernets'=-6.50");

  matrix[4][static_cast<std::size_t>(kubernets_)] = -1.0f;
  // Points, not commas, whatever the process locale.
  const test_support::CommaNumericLocale commaLocale;
  ASSERT_FALSE(commaLocale.name().empty());
  const auto kept = rescorer_.evaluateCTCMatch(c, matrix, kFrameSeconds, 3.0f, kFrameSeconds);
  EXPECT_FALSE(kept.shouldReplace);
  EXPECT_TRUE(kept.comparisonWasPerformed);
  EXPECT_EQ(kept.reason, "CTC-vs-CTC: 'Kubernetes'=-1.00 <= 'kubernets'=-1.00");

  // Two words: the multi-word reason, and the debug lines.
  VocabularyRescorer debug = rescorer_;
  debug.debugMode = true;
  const CtcLogProbMatrix spoken = timeline(10, {{idOf("cuber"), 3, 0.5f}, {idOf("netes"), 5, 0.5f}});
  const Candidate two = candidateOver("cuber netes", "Kubernetes", {kubernetes_}, 3, 5, 2);
  std::string reason;
  const std::string log = test_support::captureLog(
      [&] { reason = debug.evaluateCTCMatch(two, spoken, kFrameSeconds, 3.0f, kFrameSeconds).reason; });
  EXPECT_EQ(reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u) << reason;
  EXPECT_NE(log.find("  [MULTI] 'cuber netes' vs 'Kubernetes' (sim=0.90, span=2)"), std::string::npos) << log;
  EXPECT_NE(log.find("    TDT span: [0.24-0.48s]"), std::string::npos) << log;
  EXPECT_NE(log.find("[boundary]): -20.00 + cbw=adaptive=3.00 (base=3.0, tokens=1) = -17.00"), std::string::npos)
      << log;
  EXPECT_NE(log.find("    -> KEEP (vocab <= original)"), std::string::npos) << log;
  // Without debug mode nothing is logged.
  EXPECT_EQ(test_support::captureLog([&] { rescorer_.evaluateCTCMatch(two, spoken, kFrameSeconds, 3.0f, kFrameSeconds); }), "");
}

TEST_F(TokenEvaluationTest, FrameWindowIsClampedToTheMatrix) {
  // A term said on frame 0 and one on the last frame, found through spans
  // whose margins reach past either end.
  const CtcLogProbMatrix matrix = timeline(6, {{kubernetes_, 0, 0.5f}, {kubernetes_, 5, 0.5f}});
  Candidate early = candidateOver("kubernets", "Kubernetes", {kubernetes_}, 0, 0);
  early.spanStartTime = 0.05;
  const auto atStart = rescorer_.evaluateCTCMatch(early, matrix, kFrameSeconds, 3.0f, kFrameSeconds);
  EXPECT_NEAR(*atStart.rawVocabularyCTCScore, std::log(0.5f), 1e-5);
  Candidate late = candidateOver("kubernets", "Kubernetes", {kubernetes_}, 5, 9);
  const auto atEnd = rescorer_.evaluateCTCMatch(late, matrix, kFrameSeconds, 3.0f, 1.0);
  EXPECT_NEAR(*atEnd.rawVocabularyCTCScore, std::log(0.5f), 1e-5);
}

TEST_F(TokenEvaluationTest, NoTokenizerOrNoUsableTimingMeansNoComparison) {
  const CtcLogProbMatrix matrix = timeline(10, {{kubernetes_, 4, 0.5f}});
  VocabularyRescorer noTokenizer = rescorer_;
  noTokenizer.ctcTokenizer.reset();
  const Candidate c = candidateOver("kubernets", "Kubernetes", {kubernetes_}, 4, 4);
  const auto without = noTokenizer.evaluateCTCMatch(c, matrix, kFrameSeconds, 3.0f, kFrameSeconds);
  EXPECT_FALSE(without.shouldReplace);
  EXPECT_FALSE(without.comparisonWasPerformed);
  EXPECT_EQ(without.reason, "No tokenizer available");
  EXPECT_EQ(without.replacement, "Kubernetes");
  EXPECT_TRUE(std::isinf(without.originalScore));
  EXPECT_NEAR(*without.rawVocabularyCTCScore, std::log(0.5f), 1e-5);
  EXPECT_FALSE(without.rawOriginalCTCScore || without.effectiveBoost);

  // Times that cannot become frames: no comparison instead of converting a
  // non-finite value to an integer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double frameDuration;
    double start;
    double end;
  };
  for (const Case& bad : {Case{"zero frames", 0.0, 0.32, 0.4}, Case{"negative frames", -0.08, 0.32, 0.4},
                          Case{"NaN frames", nan, 0.32, 0.4}, Case{"infinite frames", inf, 0.32, 0.4},
                          Case{"NaN start", kFrameSeconds, nan, 0.4}, Case{"infinite end", kFrameSeconds, 0.32, inf}}) {
    Candidate odd = c;
    odd.spanStartTime = bad.start;
    odd.spanEndTime = bad.end;
    const auto result = rescorer_.evaluateCTCMatch(odd, matrix, bad.frameDuration, 3.0f, kFrameSeconds);
    EXPECT_FALSE(result.shouldReplace) << bad.name;
    EXPECT_FALSE(result.comparisonWasPerformed) << bad.name;
    EXPECT_EQ(result.reason, "CTC comparison unavailable: span timing or frame duration was missing") << bad.name;
  }
}

TEST_F(TokenEvaluationTest, UnmarkedTermEncodingOnlyWhenStrictlyBetter) {
  // "kit" without the boundary mark falls apart into three "<unk>" pieces,
  // said here on frames 2, 4 and 6; the stored piece is said on frame 8.
  VocabularyRescorer::Config taper;
  taper.shortTermCbwTaperPivot = 3;
  const VocabularyRescorer rescorer = kit_.rescorer(vocabularyOf({term("kit", {"kit"})}), taper);
  const std::int64_t kit = idOf("kit");
  CtcLogProbMatrix matrix = timeline(10, {});
  for (int frame : {2, 4, 6}) matrix[static_cast<std::size_t>(frame)][kUnknown] = -2.0f;
  matrix[8][static_cast<std::size_t>(kit)] = -2.0f;
  const Candidate c = candidateOver("cat", "kit", {kit}, 2, 8);
  // Equal scores: the stored token stays, one token, tapered to 3 x (1/3)^2.
  const auto equal = rescorer.evaluateCTCMatch(c, matrix, kFrameSeconds, 3.0f, 0.0);
  EXPECT_EQ(equal.rawVocabularyCTCScore, -2.0f);
  EXPECT_NEAR(*equal.effectiveBoost, 1.0f / 3.0f, 1e-5);
  // The unmarked pieces strictly better: three tokens, the full weight.
  for (int frame : {2, 4, 6}) matrix[static_cast<std::size_t>(frame)][kUnknown] = -1.0f;
  const auto better = rescorer.evaluateCTCMatch(c, matrix, kFrameSeconds, 3.0f, 0.0);
  EXPECT_EQ(better.rawVocabularyCTCScore, -1.0f);
  EXPECT_FLOAT_EQ(*better.effectiveBoost, 3.0f);

  // The capitalization of the recognized word carries over.
  const Candidate jason = candidateOver("Jason", "json", {idOf("json")}, 2, 2);
  EXPECT_EQ(rescorer.evaluateCTCMatch(jason, matrix, kFrameSeconds, 3.0f, 0.0).replacement, "Json");
}

TEST_F(TokenEvaluationTest, LengthRatioAndStopwordRules) {
  EXPECT_FLOAT_EQ(rescorer_.checkLengthRatioRules("kits", "kitsun", 0.9f, 0.6f), 0.8f);
  EXPECT_FLOAT_EQ(rescorer_.checkLengthRatioRules("abcde", "abcdefgh", 0.9f, 0.6f), 0.6f);
  EXPECT_FLOAT_EQ(rescorer_.checkLengthRatioRules("kit", "Kitsune", 0.9f, 0.85f), 0.85f);

  VocabularyRescorer debug = rescorer_;
  debug.debugMode = true;
  const std::string log = test_support::captureLog([&] {
    EXPECT_FLOAT_EQ(debug.checkLengthRatioRules("kit", "Kitsune", 0.7f, 0.6f), 0.8f);
    EXPECT_TRUE(debug.checkStopwordRules("the", 1, {"the"}, "Thea", 0.6f).shouldSkip);
    const auto raised = debug.checkStopwordRules("new", 2, {"new", "of"}, "Newoff", 0.6f);
    EXPECT_FALSE(raised.shouldSkip);
    EXPECT_FLOAT_EQ(raised.adjustedMinSimilarity, 0.85f);
  });
  EXPECT_NE(log.find("    [LENGTH] 'kit' too short (ratio=0.43), raising threshold to 0.80"), std::string::npos)
      << log;
  EXPECT_NE(log.find("    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'"), std::string::npos);
  EXPECT_NE(log.find("    [STOPWORD] span 'new of' contains stopword, raising threshold to 0.85"),
            std::string::npos);

  EXPECT_FLOAT_EQ(rescorer_.checkStopwordRules("x", 2, {"x", "of"}, "t", 0.9f).adjustedMinSimilarity, 0.9f);
  // Verbs are stopwords alone but not inside a phrase.
  EXPECT_TRUE(rescorer_.checkStopwordRules("go", 1, {"go"}, "Gogo", 0.6f).shouldSkip);
  const auto phrase = rescorer_.checkStopwordRules("go", 2, {"go", "home"}, "Gohome", 0.6f);
  EXPECT_FALSE(phrase.shouldSkip);
  EXPECT_FLOAT_EQ(phrase.adjustedMinSimilarity, 0.6f);
  EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
  EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83u);

  using R = VocabularyRescorer;
  EXPECT_EQ(R::nonNumericComparisonReason("No tokenizer available", false, false), "No tokenizer available");
  EXPECT_EQ(R::nonNumericComparisonReason("CTC-vs-CTC: 'a'=-1.00 > 'b'=-inf", false, false),
            "CTC comparison unavailable: required finite score evidence was missing");
  EXPECT_EQ(R::nonNumericComparisonReason("CTC-vs-CTC: 'a'=-1.00 > 'b'=-inf", true, true),
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  EXPECT_EQ(R::nonNumericComparisonReason("CTC-vs-CTC: 'a'=-inf <= 'b'=-1.00", true, false),
            "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
}

}  // namespace
}  // namespace kestrelvox
