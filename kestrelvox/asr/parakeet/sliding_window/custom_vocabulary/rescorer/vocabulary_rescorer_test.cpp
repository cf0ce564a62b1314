#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/rescorer_kit.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using Rescorer = VocabularyRescorer;
using RescorerConfig = VocabularyRescorer::Config;
using Range = VocabularyRescorer::Range;
using test_support::ctc::rescorer_kit::RescorerKit;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::vocabularyOf;

TEST(VocabularyRescorerConfig, AdaptiveContextBiasingWeight) {
  const RescorerConfig plain{};
  RescorerConfig tapered{};
  tapered.shortTermCbwTaperPivot = 3;
  tapered.shortTermCbwTaperExponent = 2.0f;
  RescorerConfig off{};
  off.useAdaptiveThresholds = false;
  RescorerConfig noReference{};
  noReference.referenceTokenCount = 0;
  struct Case {
    const char* name;
    const RescorerConfig& config;
    std::int64_t tokens;
    float expected;
  };
  const Case cases[] = {
      {"default", plain, 0, 3.0f},        {"default", plain, 1, 3.0f},        {"default", plain, 2, 3.0f},
      {"default", plain, 3, 3.0f},        {"default", plain, 4, 3.3735f},     {"default", plain, 6, 3.9f},
      {"default", plain, 12, 4.8f},       {"taper", tapered, 0, 0.3333f},     {"taper", tapered, 1, 0.3333f},
      {"taper", tapered, 2, 1.3333f},     {"taper", tapered, 3, 3.0f},        {"taper", tapered, 6, 3.9f},
      {"off", off, 1, 3.0f},              {"off", off, 12, 3.0f},
      // A reference of 0 counts as 1: finite growth, not an infinite boost.
      {"reference 0", noReference, 2, 3.9f},
  };
  for (const Case& c : cases) {
    const float weight = c.config.adaptiveCbw(3.0f, c.tokens);
    EXPECT_TRUE(std::isfinite(weight)) << c.name << " " << c.tokens;
    EXPECT_NEAR(weight, c.expected, 1e-4) << c.name << " " << c.tokens;
  }
}

TEST(VocabularyRescorerConfig, DefaultsAndEnumerationNames) {
  // The default comes from the environment of this process, which sets none
  // of the tuning variables.
  EXPECT_EQ(RescorerConfig::defaultConfig(), RescorerConfig{});
  EXPECT_EQ(&RescorerConfig::defaultConfig(), &RescorerConfig::defaultConfig());

  using Origin = Rescorer::CandidateOrigin;
  using Outcome = Rescorer::LegacyApplicationOutcome;
  for (Origin origin :
       {Origin::wordCentric, Origin::termCentricSingleWord, Origin::termCentricMultiWord, Origin::spotterRescue}) {
    EXPECT_EQ(candidateOriginFromString(toString(origin)), origin);
  }
  for (Outcome outcome : {Outcome::applied, Outcome::rejectedByComparison, Outcome::unavailableEvidence,
                          Outcome::supersededByOverlap}) {
    EXPECT_EQ(legacyApplicationOutcomeFromString(toString(outcome)), outcome);
  }
  EXPECT_EQ(toString(Origin::termCentricMultiWord), "termCentricMultiWord");
  EXPECT_EQ(candidateOriginFromString("WordCentric"), std::nullopt);
  EXPECT_EQ(legacyApplicationOutcomeFromString("Applied"), std::nullopt);
}

TEST(VocabularyRescorerCreate, LoadsTheTokenizerOrFailsWithItsError) {
  RescorerKit kit;
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", home.path().string());
  const auto vocabulary = vocabularyOf({term("Kubernetes", {"kubernetes"})});

  // No folder: the default 110M folder, which is not installed yet.
  try {
    Rescorer::create(kit.spotter(), vocabulary, RescorerConfig{}, std::nullopt);
    ADD_FAILURE() << "created a rescorer without a tokenizer";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
  }
  const auto installed = home.path() / "Kestrelvox" / "Models" / "parakeet-ctc-110m-coreml";
  std::filesystem::create_directories(installed);
  std::filesystem::copy_file(kit.tokenizerFolder() / "tokenizer.json", installed / "tokenizer.json");
  const Rescorer rescorer = Rescorer::create(kit.spotter(), vocabulary, RescorerConfig{}, std::nullopt);
  EXPECT_FALSE(rescorer.useBKTree);
  EXPECT_FALSE(rescorer.bkTree.has_value());
  EXPECT_EQ(rescorer.bkTreeMaxDistance, 3);
  EXPECT_FALSE(rescorer.debugMode);
  EXPECT_EQ(rescorer.logger.category(), "VocabularyRescorer");
  ASSERT_NE(rescorer.ctcTokenizer, nullptr);
  EXPECT_EQ(rescorer.ctcTokenizer->encode("kubernetes"), (std::vector<std::int64_t>{2}));

  test_support::TemporaryDirectory empty;
  try {
    Rescorer::create(kit.spotter(), vocabulary, RescorerConfig{}, empty.path());
    ADD_FAILURE() << "created a rescorer from a folder without tokenizer.json";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    EXPECT_EQ(error.folder(), empty.path());
  }
}

TokenTiming piece(const char* text, double start, double end) { return TokenTiming{text, 0, start, end, 1.0f}; }

TEST(VocabularyRescorerText, WordTimingsFromTokenPieces) {
  using Word = Rescorer::WordTiming;
  const std::string mark = "\xE2\x96\x81";
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<Word> expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"two words",
       {piece("▁Hel", 0.0, 0.2), piece("lo", 0.2, 0.4), piece("▁world", 0.5, 0.9)},
       {{"Hello", 0.0, 0.4, Range{0, 2}}, {"world", 0.5, 0.9, Range{2, 3}}}},
      {"blank inside a word",
       {piece("▁Hel", 0.0, 0.2), piece("<blank>", 0.2, 0.2), piece("lo", 0.2, 0.4), piece("▁world", 0.5, 0.9)},
       {{"Hello", 0.0, 0.4, std::nullopt}, {"world", 0.5, 0.9, Range{3, 4}}}},
      {"trailing pad",
       {piece("▁Hel", 0.0, 0.2), piece("lo", 0.2, 0.4), piece("▁world", 0.5, 0.9), piece("<pad>", 0.9, 1.5)},
       {{"Hello", 0.0, 0.4, Range{0, 2}}, {"world", 0.5, 0.9, Range{2, 3}}}},
      {"first piece without mark", {piece("lo", 0.0, 0.1)}, {{"lo", 0.0, 0.1, Range{0, 1}}}},
      {"space-led piece",
       {piece(" the", 0.0, 0.1), piece("▁cat", 0.1, 0.2)},
       {{"the", 0.0, 0.1, Range{0, 1}}, {"cat", 0.1, 0.2, Range{1, 2}}}},
      {"lone mark", {piece("▁", 0.0, 0.1), piece("abc", 0.3, 0.4)}, {{"abc", 0.3, 0.4, Range{1, 2}}}},
      {"word of spaces", {piece("▁  ", 0.0, 0.1), piece("▁ok", 0.1, 0.2)}, {{"ok", 0.1, 0.2, Range{1, 2}}}},
      {"mark inside a later piece", {piece("▁a", 0.0, 0.1), piece("b▁c", 0.1, 0.2)},
       {{"ab" + mark + "c", 0.0, 0.2, Range{0, 2}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Rescorer::buildWordTimings(c.tokens), c.expected) << c.name;

  EXPECT_TRUE(isWordBoundary("▁a"));
  EXPECT_TRUE(isWordBoundary(" a"));
  EXPECT_FALSE(isWordBoundary("a▁"));
  EXPECT_EQ(stripWordBoundaryPrefix("▁abc"), "abc");
  EXPECT_EQ(stripWordBoundaryPrefix(" abc"), "abc");
  EXPECT_EQ(stripWordBoundaryPrefix("abc"), "abc");
}

TEST(VocabularyRescorerText, NormalizationAndSimilarity) {
  const std::pair<const char*, const char*> normalized[] = {
      {"  A\t\tB\n", "a b"},      {"A+B", "ab"},
      {"foo/bar", "foobar"},      {"!!!", ""},
      {"don\xE2\x80\x99t", "dont"}, {"don't", "don't"},
      {"e.g.", "eg"},             {"Hello, World!", "hello world"},
      {"Rock-n-Roll", "rock-n-roll"}, {"a\r\nb", "a b"}, {"a\rb", "ab"},
      {"a , b", "a b"},           {"Ünïcode Straße ٣", "ünïcode straße ٣"},
      {"", ""},
  };
  for (const auto& [text, expected] : normalized) {
    EXPECT_EQ(Rescorer::normalizeForSimilarity(text), expected) << text;
  }

  EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
  EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("abc", ""), 0.0f);
  EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("Kubernetes", "kubernetes"), 1.0f);
  EXPECT_NEAR(Rescorer::stringSimilarity("color", "colour"), 0.8333f, 1e-4);
  // User-perceived characters: a decomposed "é" is one character, equal to
  // the precomposed one.
  EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("cafe\xCC\x81", "caf\xC3\xA9"), 1.0f);
  EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("caf\xC3\xA9", "cafe"), 0.75f);
}

TEST(VocabularyRescorerText, FormsVocabularySetAndCapitalization) {
  RescorerKit kit;
  const Rescorer rescorer = kit.rescorer(vocabularyOf({
      term("Dr. Smith", {"dr", "smith"}, std::vector<std::string>{"Doctor Smith", "dr smith", "!!!"}),
      term("dr. smith", {"dr", "smith"}, std::vector<std::string>{"Doc Smith"}),
      term("Kubernetes", {"kubernetes"}, std::vector<std::string>{"k8s"}),
  }));
  using Form = Rescorer::NormalizedForm;
  EXPECT_EQ(Rescorer::normalizedForms("Dr. Smith", {"Doctor Smith", "dr smith", "!!!"}),
            (std::vector<Form>{{"dr smith", 2, std::nullopt}, {"doctor smith", 2, "Doctor Smith"}}));
  // Aliases of every term with the same lower-cased text, then the term's own.
  EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[1]),
            (std::vector<Form>{{"dr smith", 2, std::nullopt}, {"doctor smith", 2, "Doctor Smith"},
                               {"doc smith", 2, "Doc Smith"}}));
  const std::unordered_set<Form> distinct{{"dr smith", 2, std::nullopt}, {"dr smith", 2, std::nullopt},
                                          {"dr smith", 2, "dr smith"}, {"dr smith", 1, std::nullopt}};
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
            (std::unordered_set<std::string>{"dr smith", "doctor smith", "doc smith", "kubernetes", "k8s"}));

  struct Case {
    const char* original;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"Hello", "world", "World"},   {"hello", "world", "world"}, {"Hello", "WORLD", "WORLD"},
      {"", "world", "world"},        {"Hello", "", ""},          {"Jason", "json", "Json"},
      {"iphone", "iPhone", "iPhone"}, {"Iphone", "iPhone", "IPhone"}, {"Strasse", "ßtraße", "SStraße"},
      {"Émile", "émile", "Émile"},   {"1abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rescorer.preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
  }
}

TEST(VocabularyRescorerRecords, EvidenceEqualityIsCanonicalAndNaNIsUnequal) {
  Rescorer::CandidateEvidence a;
  a.basePhrase = "caf\xC3\xA9";
  a.canonicalTerm = "Caf\xC3\xA9";
  a.matchedAlias = "cr\xC3\xA8me";
  a.rawVocabularyCTCScore = -1.5f;
  Rescorer::CandidateEvidence b = a;
  b.basePhrase = "cafe\xCC\x81";
  b.matchedAlias = "cre\xCC\x80me";
  EXPECT_EQ(a, b);
  b.matchedAlias.reset();
  EXPECT_NE(a, b);
  b = a;
  b.reason = "other";
  EXPECT_NE(a, b);

  Rescorer::CandidateEvidence nan = a;
  nan.similarity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(nan, nan);

  const Rescorer::CandidateEvidenceOutput left{"caf\xC3\xA9", {"caf\xC3\xA9"}, {a}};
  const Rescorer::CandidateEvidenceOutput right{"cafe\xCC\x81", {"cafe\xCC\x81"}, {a}};
  EXPECT_EQ(left, right);
  EXPECT_NE(left, (Rescorer::CandidateEvidenceOutput{"caf\xC3\xA9", {}, {a}}));
}

}  // namespace
}  // namespace kestrelvox
