#include "kestrelvox/itn/text_normalizer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/lang/scripted_lexical_tagger.h"

namespace kestrelvox {
namespace {

using LC = platform::lang::LexicalClass;
using test_support::ScriptedLexicalTagger;

const std::string kE000 = "\xEE\x80\x80";
const std::string kE001 = "\xEE\x80\x81";
const std::string kE002 = "\xEE\x80\x82";

using Restore = std::map<char32_t, std::string>;

struct Scripted {
  std::shared_ptr<ScriptedLexicalTagger> tagger = std::make_shared<ScriptedLexicalTagger>();
  TextNormalizer normalizer{[tagger = tagger] { return tagger; }};
};

TEST(TextNormalizerMask, WhichWordsAreHidden) {
  const struct {
    const char* name;
    std::string text;
    std::map<std::string, LC> classes;
    std::string masked;
    Restore restore;
  } cases[] = {
      {"a noun", "we waited a period of time", {{"period", LC::noun}}, "we waited a " + kE000 + " of time",
       {{0xE000, "period"}}},
      {"each kind of word", "Dash plus slash hash", {{"Dash", LC::verb}, {"plus", LC::adjective}, {"slash", LC::adverb}, {"hash", LC::other}},
       kE000 + " " + kE001 + " " + kE002 + " hash", {{0xE000, "Dash"}, {0xE001, "plus"}, {0xE002, "slash"}}},
      {"one word", "period", {{"period", LC::noun}}, "period", {}},
      {"no symbol word: byte for byte", "  two\tspaces  here ", {}, "  two\tspaces  here ", {}},
      {"a symbol word rebuilds the spacing", "  a  dot  b ", {}, "a dot b", {}},
      {"text holding a placeholder already", "x" + kE000 + " dot period", {{"dot", LC::noun}, {"period", LC::noun}},
       "x" + kE000 + " " + kE001 + " " + kE002, {{0xE001, "dot"}, {0xE002, "period"}}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.tagger->classes = c.classes;
    const auto mask = s.normalizer.maskAmbiguousWords(c.text);
    EXPECT_EQ(mask.text, c.masked) << c.name;
    EXPECT_EQ(Restore(mask.restore.begin(), mask.restore.end()), c.restore) << c.name;
  }
}

TEST(TextNormalizerMask, TaggerIsAskedAboutFirstOccurrences) {
  Scripted s;
  s.tagger->classes = {{"Dot", LC::noun}, {"dot", LC::other}};
  const auto mask = s.normalizer.maskAmbiguousWords("Dot dot dot");
  EXPECT_EQ(mask.text, kE000 + " dot dot");
  const auto questions = s.tagger->questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].position, 0u);
  EXPECT_EQ(questions[1].position, 4u);
  EXPECT_EQ(questions[2].position, 4u);
  EXPECT_EQ(questions[0].text, "Dot dot dot");

  EXPECT_TRUE(s.normalizer.maskAmbiguousWords("nothing to hide").restore.empty());
  EXPECT_EQ(s.tagger->questions().size(), 3u) << "no tagger for a text without the words";
}

TEST(TextNormalizerMask, PrivateUseAreaRunsOut) {
  Scripted s;
  s.tagger->classes = {{"dot", LC::noun}};
  std::string text = kE001;  // one placeholder is taken by the text
  for (int i = 0; i < 6402; ++i) text += " dot";
  const auto mask = s.normalizer.maskAmbiguousWords(text);
  EXPECT_EQ(mask.restore.size(), 6399u);
  EXPECT_FALSE(mask.restore.contains(0xE001));
  EXPECT_EQ(mask.restore.count(0xF8FF), 1u);
  EXPECT_TRUE(mask.text.ends_with(" dot dot dot"));
}

TEST(TextNormalizer, MaskedWordsSurviveTheSentenceNormalizer) {
  Scripted s;
  const std::string text = "we waited a period of time";
  const std::string unmasked = s.normalizer.normalizeSentence(text);
  EXPECT_NE(unmasked, text) << "the library reads the word as punctuation";
  s.tagger->classes = {{"period", LC::noun}};
  EXPECT_EQ(s.normalizer.normalizeSentence(text), text);
  EXPECT_EQ(s.normalizer.normalizeSentence(text, 4), text);
  // A placeholder the text held is not turned into a word.
  EXPECT_EQ(s.normalizer.normalizeSentence("x" + kE000 + " a period of time"), "x" + kE000 + " a period of time");
  // One expression is never masked.
  EXPECT_EQ(s.normalizer.normalize("period"), ".");
}

TEST(TextNormalizer, ANulInsideTheTextLeavesItUnchanged) {
  Scripted s;
  const std::string text("twenty five dollars\0 and one period", 35);
  EXPECT_EQ(s.normalizer.normalize(text), text);
  EXPECT_EQ(s.normalizer.normalizeSentence(text), text);
  EXPECT_EQ(s.normalizer.normalizeSentence(text, 8), text);
  EXPECT_EQ(s.normalizer.tnNormalize(text), text);
  EXPECT_EQ(s.normalizer.tnNormalizeSentence(text), text);
  ASRResult result;
  result.text = text;
  EXPECT_EQ(s.normalizer.normalize(result), result);
}

TEST(TextNormalizer, RecognitionResults) {
  Scripted s;
  ASRResult result;
  result.confidence = 0.9f;
  result.duration = 2.5;
  result.processingTime = 0.1;
  result.tokenTimings = std::vector<TokenTiming>{TokenTiming{"▁twenty", 1, 0.0, 0.4, 0.9f}};
  result.performanceMetrics = ASRPerformanceMetrics{};
  result.ctcDetectedTerms = std::vector<std::string>{"dollars"};
  result.ctcAppliedTerms = std::vector<std::string>{};

  result.text = "hello there";
  EXPECT_EQ(s.normalizer.normalize(result), result) << "an unchanged text keeps the metrics";

  result.text = "it cost twenty five dollars";
  const ASRResult normalized = s.normalizer.normalize(result);
  EXPECT_NE(normalized.text, result.text);
  EXPECT_FALSE(normalized.performanceMetrics);
  ASRResult expected = result;
  expected.text = normalized.text;
  expected.performanceMetrics.reset();
  EXPECT_EQ(normalized, expected) << "everything else is copied, the token timings as they were";
}

TEST(TextNormalizer, RulesAndVersion) {
  const TextNormalizer& normalizer = TextNormalizer::shared();
  EXPECT_TRUE(normalizer.isNativeAvailable);
  EXPECT_TRUE(normalizer.isTnAvailable());
  EXPECT_EQ(normalizer.version(), "0.3.0");
  normalizer.clearRules();
  normalizer.addRule("kay vee", "KV");
  normalizer.addRule(std::string("a\0b", 3), "x");
  EXPECT_EQ(normalizer.ruleCount(), 1);
  EXPECT_FALSE(normalizer.removeRule(std::string("kay vee\0x", 9)));
  EXPECT_TRUE(normalizer.removeRule("kay vee"));
  EXPECT_FALSE(normalizer.removeRule("kay vee"));
  EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST(TextNormalizer, WordNetKeepsThePeriodOfTime) {
  EXPECT_EQ(TextNormalizer::shared().normalizeSentence("we waited a period of time"), "we waited a period of time");
}

TEST(TextNormalizer, ConcurrentCalls) {
  const TextNormalizer& normalizer = TextNormalizer::shared();
  const std::string text = "we waited a period of time and paid twenty five dollars";
  const std::string expected = normalizer.normalizeSentence(text);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) mismatches[static_cast<std::size_t>(t)] += normalizer.normalizeSentence(text) != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace kestrelvox
