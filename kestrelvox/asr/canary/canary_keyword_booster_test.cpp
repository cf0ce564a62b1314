#include "kestrelvox/asr/canary/canary_keyword_booster.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_support/audio/frame_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/synthetic_ctc.h"

namespace kestrelvox {
namespace {

using Best = CanaryKeywordBooster::BestDetection;
using Result = CanaryKeywordBooster::Result;
using Thresholds = CanaryKeywordBooster::Thresholds;
using Detection = CtcKeywordSpotter::KeywordDetection;

Best detection(const char* text, float score, double startTime) { return {CustomVocabularyTerm(text), score, startTime}; }

constexpr Thresholds kInserting{-5.0f, 0.5f, 0.97f, true, 1.0f};
constexpr Thresholds kReplacingOnly{-5.0f, 0.5f, 0.97f, false, 1.0f};

TEST(CanaryKeywordBooster, AppliesTheBestDetectionsToTheTranscript) {
  struct Case {
    const char* label;
    const char* transcript;
    std::vector<Best> best;
    Thresholds thresholds;
    Result expected;
    double duration = 10.0;
  };
  const Case cases[] = {
      {"nothing detected", "  hello   world ", {}, kInserting, {"  hello   world ", {}, {}}},
      {"present: rebuilt from words", "  the  Vellora tour ", {detection("vellora", 2, 0)}, kInserting,
       {"the Vellora tour", {"vellora"}, {}}},
      {"present inside a longer word", "supervelloran", {detection("Vellora", 2, 0)}, kInserting,
       {"supervelloran", {"Vellora"}, {}}},
      {"similarity at the minimum replaces", "say abxx now", {detection("abcd", 2, 0)}, kInserting,
       {"say abcd now", {"abcd"}, {"abcd"}}},
      {"similarity at the maximum inserts", "say abcx now", {detection("abcd", 2, 0)}, {-5, 0.5f, 0.75f, true, 1},
       {"abcd say abcx now", {"abcd"}, {"abcd"}}},
      {"similarity at the maximum without insertion", "say abcx now", {detection("abcd", 2, 0)},
       {-5, 0.5f, 0.75f, false, 1}, {"say abcx now", {"abcd"}, {}}},
      {"below the insertion floor", "say now", {detection("abcd", 0.5f, 0)}, kInserting, {"say now", {"abcd"}, {}}},
      {"replacing drops attached punctuation", "we met abxx, then", {detection("abcd", 2, 0)}, kInserting,
       {"we met abcd then", {"abcd"}, {"abcd"}}},
      {"two-word term against one word", "abxx", {detection("ab xx", 2, 0)}, kReplacingOnly, {"abxx", {"ab xx"}, {}}},
      {"two-word term inserted", "abxx", {detection("ab xx", 2, 0)}, kInserting,
       {"ab xx abxx", {"ab xx"}, {"ab xx"}}},
      {"empty transcript", "", {detection("Zyx", 2, 0)}, kInserting, {"", {"Zyx"}, {}}},
      {"insertion at the middle", "a1 a2 a3 a4 a5", {detection("Zyx", 2, 5)}, kInserting,
       {"a1 a2 a3 Zyx a4 a5", {"Zyx"}, {"Zyx"}}},
      {"insertion at the front", "a1 a2 a3 a4 a5", {detection("Zyx", 2, 0)}, kInserting,
       {"Zyx a1 a2 a3 a4 a5", {"Zyx"}, {"Zyx"}}},
      {"insertion past the end", "a1 a2 a3 a4 a5", {detection("Zyx", 2, 12)}, kInserting,
       {"a1 a2 a3 a4 a5 Zyx", {"Zyx"}, {"Zyx"}}},
      {"more words first, then higher scores", "w1 w2",
       {detection("Qq", 1, 10), detection("Zz", 5, 10), detection("Ab Cd Ef", 1, 10)}, kInserting,
       {"w1 w2 Ab Cd Ef Zz Qq", {"Ab Cd Ef", "Qq", "Zz"}, {"Ab Cd Ef", "Zz", "Qq"}}},
      {"an applied term counts as present", "w1 w2", {detection("vellora", 3, 10), detection("Vellora Tour", 2, 10)},
       kInserting, {"w1 w2 Vellora Tour", {"Vellora Tour", "vellora"}, {"Vellora Tour"}}},
      {"detected sorted by composed code points", "w1", {detection("e\u0301clair", 0.5f, 0), detection("f", 0.5f, 0)},
       kInserting, {"w1", {"f", "e\u0301clair"}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanaryKeywordBooster::applyDetections(c.transcript, c.best, c.duration, c.thresholds), c.expected)
        << c.label;
  }
}

TEST(CanaryKeywordBooster, KeepsTheBestDetectionOfEachTermKey) {
  auto spotted = [](const char* text, float score, double start) {
    Detection d;
    d.term = CustomVocabularyTerm(text);
    d.score = score;
    d.startTime = start;
    return d;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Detection> detections{spotted("iPhone", 2, 1), spotted("Zyx", 2, 3),      spotted("IPHONE", 3, 2),
                                          spotted("Zyx", 2, 4),    spotted("low", -6, 0),     spotted("nan", nan, 0),
                                          spotted("iphone", 3, 9)};
  const std::vector<Best> best = CanaryKeywordBooster::bestDetections(detections, -5);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].term.text(), "IPHONE");
  EXPECT_EQ(best[0].startTime, 2);
  EXPECT_EQ(best[1].term.text(), "Zyx");
  EXPECT_EQ(best[1].startTime, 3);
}

TEST(CanaryKeywordBooster, SpotsATermInTheAudioAndCorrectsTheTranscript) {
  // Tokens 0 ("▁vel") and 1 ("lora") on frame codes 1 and 2; the blank is 3.
  test_support::ctc::CtcScript script(4);
  script.on(1, 0).on(2, 1);
  test_support::ctc::SyntheticCtcModels kit(script, {{0, "\u2581vel"}, {1, "lora"}, {2, "<unk>"}});
  test_support::TemporaryDirectory root;
  const auto folder = kit.install(root.path(), CtcModelVariant::ctc110m);
  const CanaryKeywordBooster booster{CtcKeywordSpotter(kit.models(), kit.blankId()),
                                     CtcTokenizer::load(folder),
                                     -5.0f,
                                     0.5f,
                                     CanaryKeywordBooster::defaultMaxSimilarity,
                                     true,
                                     1.0f};
  // Ten seconds with the term spoken at frame 62 (about 5 s).
  std::vector<int> codes(125, 0);
  codes[62] = 1;
  codes[63] = 2;
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(codes, 160000);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("vellora");

  const Result corrected = booster.boost("we visited bellora today", audio, vocabulary);
  EXPECT_EQ(corrected, (Result{"we visited vellora today", {"vellora"}, {"vellora"}}));
  // Silence detects nothing and leaves the text as it was.
  const Result silent = booster.boost(" we  visited ", std::vector<float>(160000, 0.0f), vocabulary);
  EXPECT_EQ(silent, (Result{" we  visited ", {}, {}}));
}

}  // namespace
}  // namespace kestrelvox
