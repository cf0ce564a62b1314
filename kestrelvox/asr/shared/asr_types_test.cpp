#include "kestrelvox/asr/shared/asr_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "platform/sys/json_text.h"
#include "test_support/base/comma_locale.h"

namespace kestrelvox {
namespace {

TEST(TdtConfig, DefaultLimits) {
  const TdtConfig& config = TdtConfig::defaultConfig();
  EXPECT_TRUE(config.includeTokenDuration);
  EXPECT_EQ(config.maxSymbolsPerStep, 10);
  EXPECT_EQ(config.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(config.blankId, 8192);
  EXPECT_EQ(config.boundarySearchFrames, 20);
  EXPECT_EQ(config.maxTokensPerChunk, 150);
  EXPECT_EQ(config.consecutiveBlankLimit, 5);
}

TEST(ASRConfig, ConstructorRepairsConcurrencyAndGap) {
  struct Case {
    int concurrency;
    double gap;
    int storedConcurrency;
    double storedGap;
  };
  const Case cases[] = {
      {0, 0.2, 1, 0.5},
      {-3, 2.0, 1, 2.0},
      {6, std::numeric_limits<double>::quiet_NaN(), 6, 0.5},
      {4, 0.5, 4, 0.5},
  };
  for (const Case& c : cases) {
    ASRConfig config({.parallelChunkConcurrency = c.concurrency, .seamGapRepairMinGapSeconds = c.gap});
    EXPECT_EQ(config.parallelChunkConcurrency, c.storedConcurrency) << c.concurrency;
    EXPECT_EQ(config.seamGapRepairMinGapSeconds, c.storedGap) << c.gap;
  }
}

TEST(ASRConfig, MelChunkContextFollowsOverride) {
  EXPECT_TRUE(ASRConfig::defaultConfig().melChunkContext());
  EXPECT_FALSE(ASRConfig({.melChunkContext = false}).melChunkContext());
  EXPECT_EQ(ASRConfig({.melChunkContext = false}).melChunkContextOverride, std::optional<bool>(false));
  EXPECT_TRUE(ASRConfig({.melChunkContext = true}).melChunkContext());
  const ASRConfig& defaults = ASRConfig::defaultConfig();
  EXPECT_EQ(defaults.sampleRate, 16000);
  EXPECT_EQ(defaults.encoderHiddenSize, 1024);
  EXPECT_EQ(defaults.parallelChunkConcurrency, 4);
  EXPECT_EQ(defaults.streamingThreshold, 480000);
  EXPECT_TRUE(defaults.seamGapRepair);
  EXPECT_FALSE(defaults.dualDecodeArbitration);
}

TokenTiming piece(std::string text, double start, double end) { return TokenTiming{std::move(text), 0, start, end, 1}; }

TEST(BuildWordTimings, JoinsPiecesIntoWords) {
  const std::string mark = "\xE2\x96\x81";
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  const Case cases[] = {
      {"marked pieces",
       {piece(mark + "Hel", 0, 0.08), piece("lo", 0.08, 0.16), piece(mark + "world", 0.24, 0.4)},
       {{"Hello", 0, 0.16}, {"world", 0.24, 0.4}}},
      {"empty", {}, {}},
      {"only blank and pad", {piece("<blank>", 0, 1), piece("<pad>", 1, 2), piece("", 2, 3)}, {}},
      {"unmarked first piece starts a word",
       {piece("ab", 0, 1), piece(mark + "cd", 1, 2)},
       {{"ab", 0, 1}, {"cd", 1, 2}}},
      {"space-led piece starts a word", {piece(" one", 0, 1), piece(" two", 1, 2)}, {{"one", 0, 1}, {"two", 1, 2}}},
      {"bare marker begins an empty word", {piece(mark, 0, 1), piece("x", 1, 2), piece("y", 2, 3)}, {{"xy", 1, 3}}},
      {"whitespace-only word is dropped", {piece(" \t", 0, 1), piece(mark + "a", 1, 2)}, {{"a", 1, 2}}},
      {"line breaks are kept", {piece(mark + "a\n", 0, 1)}, {{"a\n", 0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(TokenTiming, JsonRoundTripAndMissingKey) {
  const TokenTiming timing{" hi", 42, 0.5, 0.75, 0.25f};
  const nlohmann::json json = timing;
  EXPECT_EQ(json.size(), 5u);
  EXPECT_EQ(json.get<TokenTiming>(), timing);
  nlohmann::json missing = json;
  missing.erase("tokenId");
  EXPECT_THROW(missing.get<TokenTiming>(), nlohmann::json::exception);
  const nlohmann::json word = WordTiming{"w", 1, 2};
  EXPECT_EQ(platform::sys::dumpJson(word), R"({"endTime":2.0,"startTime":1.0,"word":"w"})");
}

TEST(ASRResult, JsonRoundTripUnderACommaLocale) {
  // An application may take LC_NUMERIC from the environment; records keep
  // their numbers.
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = 0.5;
  metrics.rtfx = 12.5f;
  const ASRResult result{"hi",  0.75f, 2.5, 0.25, std::vector<TokenTiming>{{"hi", 3, 0.0, 0.08, 0.5f}},
                         metrics, std::nullopt, std::nullopt};
  const nlohmann::json json = result;
  EXPECT_EQ(json.at("confidence"), 0.75);
  EXPECT_EQ(json.at("tokenTimings").at(0).at("confidence"), 0.5);
  EXPECT_NE(platform::sys::dumpJson(json).find(R"("rtfx":12.5)"), std::string::npos) << platform::sys::dumpJson(json);
  EXPECT_EQ(platform::sys::parseJson(platform::sys::dumpJson(json)).get<ASRResult>(), result);
}

TEST(ASRResult, RealTimeFactorAndRescoring) {
  ASRResult result{"hello",
                   0.9f,
                   30,
                   1.5,
                   std::vector<TokenTiming>{{" hello", 5, 0, 0.5, 0.9f}},
                   std::nullopt,
                   std::vector<std::string>{"a"},
                   std::vector<std::string>{"b"}};
  EXPECT_EQ(result.rtfx(), 20.0f);
  const ASRResult rescored = result.withRescoring("Hello", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text, "Hello");
  EXPECT_FALSE(rescored.ctcDetectedTerms || rescored.ctcAppliedTerms);
  EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
  EXPECT_EQ(rescored.confidence, 0.9f);
  result.processingTime = 0;
  EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());
}

TEST(ASRResult, JsonKeysAndRoundTrip) {
  const ASRResult minimal{"hi", 0.1f, 2.0, 0.5};
  const nlohmann::json json = minimal;
  EXPECT_EQ(platform::sys::dumpJson(json), R"({"confidence":0.1,"duration":2.0,"processingTime":0.5,"text":"hi"})");
  EXPECT_EQ(json.get<ASRResult>(), minimal);

  ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = 0.5;
  const ASRResult full{"hi",
                       0.75f,
                       2.0,
                       0.5,
                       std::vector<TokenTiming>{{"hi", 3, 0.0, 0.08, 0.5f}},
                       metrics,
                       std::vector<std::string>{"x"},
                       std::vector<std::string>{}};
  EXPECT_EQ(nlohmann::json(full).get<ASRResult>(), full);

  nlohmann::json withNull = json;
  withNull["tokenTimings"] = nullptr;
  withNull["unknownKey"] = 3;
  EXPECT_EQ(withNull.get<ASRResult>(), minimal);
  nlohmann::json missing = json;
  missing.erase("duration");
  EXPECT_THROW(missing.get<ASRResult>(), nlohmann::json::exception);
  const ASRResult notFinite{"hi", std::numeric_limits<float>::quiet_NaN(), 2.0, 0.5};
  EXPECT_THROW(nlohmann::json(notFinite).dump(), std::invalid_argument);
}

TEST(ASRError, DescriptionsAreExact) {
  EXPECT_STREQ(ASRError::processingFailed("boom").what(), "ASR processing failed: boom");
  EXPECT_STREQ(ASRError::unsupportedPlatform("only here").what(), "only here");
  EXPECT_STREQ(ASRError::fileAccessFailed("/tmp/a b.wav", "denied").what(),
               "Failed to access audio file at /tmp/a b.wav: denied");
  EXPECT_STREQ(ASRError::streamingConversionFailed("bad").what(), "Streaming audio conversion failed: bad");
  EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
  EXPECT_STREQ(ASRError::invalidAudioData().what(),
               "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
  EXPECT_EQ(ASRError::modelLoadFailed().kind(), ASRError::Kind::modelLoadFailed);
}

TEST(ASRConstants, FrameArithmetic) {
  const std::pair<long long, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
}

TEST(TokenVocabulary, PieceOfTakesOnlyIdsTheVocabularyHolds) {
  const TokenVocabulary vocabulary{{1, "a"}, {-2, "b"}};
  struct Case {
    std::int64_t token;
    const char* piece;  // null: none
  } cases[] = {{1, "a"}, {-2, "b"}, {3, nullptr},
               // Model output beyond the int range must not wrap onto a real id.
               {(std::int64_t{1} << 32) + 1, nullptr},
               {-(std::int64_t{1} << 32) - 2, nullptr}};
  for (const Case& c : cases) {
    const std::string* piece = pieceOf(vocabulary, c.token);
    if (c.piece == nullptr) {
      EXPECT_EQ(piece, nullptr) << c.token;
    } else {
      ASSERT_NE(piece, nullptr) << c.token;
      EXPECT_EQ(*piece, c.piece);
    }
  }
}

}  // namespace
}  // namespace kestrelvox
