#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/base/comma_locale.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

using Config = NemotronMultilingualStreamingConfig;

Config readMetadata(const std::string& text) {
  test_support::TemporaryDirectory folder;
  const auto path = folder / "metadata.json";
  std::ofstream(path) << text;
  return Config(path);
}

TEST(NemotronMultilingualStreamingConfig, ReadsEveryKeyWithItsDefaultForAbsentOrWronglyTypedValues) {
  // Numbers such as 112.0 read the same whatever locale the application took.
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  const Config defaults;
  struct Case {
    std::string json;
    std::function<void(Config&)> expect;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {"{}", [](Config&) {}},
      {R"({"chunk_mel_frames": 56})",
       [](Config& c) {
         c.chunkMelFrames = 56;
         c.chunkMs = 560;
         c.totalMelFrames = 65;
       }},
      // The derived total adds 9 whatever the cache says.
      {R"({"chunk_mel_frames": 56, "pre_encode_cache": 16})",
       [](Config& c) {
         c.chunkMelFrames = 56;
         c.chunkMs = 560;
         c.preEncodeCache = 16;
         c.totalMelFrames = 65;
       }},
      {R"({"vocab_size": 5000})",
       [](Config& c) {
         c.vocabSize = 5000;
         c.blankIdx = 5000;
       }},
      {R"({"vocab_size": 5000, "blank_idx": 0})",
       [](Config& c) {
         c.vocabSize = 5000;
         c.blankIdx = 0;
       }},
      {R"({"vocab_size": "5000"})", [](Config&) {}},
      {R"({"sample_rate": "8000"})", [](Config&) {}},
      {R"({"cache_time_shape": [1, 24, "1024", 8], "cache_channel_shape": [2, 3]})",
       [](Config& c) {
         c.cacheChannelShape = {2, 3};
       }},
      {R"({"lang_tag_token_ids": [7, 7, 9]})",
       [](Config& c) {
         c.langTagTokenIds = {7, 9};
       }},
      {R"({"lang_tag_token_ids": [7, 8.5]})", [](Config&) {}},
      // An integral number written with a fraction reads as the integer; a
      // Boolean, a fraction and null are of another type.
      {R"({"chunk_mel_frames": 112.0, "encoder_dim": 512.0, "decoder_hidden": 512.5})",
       [](Config& c) { c.encoderDim = 512; }},
      {R"({"chunk_mel_frames": true, "num_prompts": false, "decoder_layers": null})", [](Config&) {}},
      // Sizes are not range-checked while reading.
      {R"({"chunk_mel_frames": 0, "mel_features": -3})",
       [](Config& c) {
         c.chunkMelFrames = 0;
         c.chunkMs = 0;
         c.totalMelFrames = 9;
         c.melFeatures = -3;
       }},
      {R"({"prompt_dictionary": {"en": 3, "de": 5}, "default_prompt_id": 7, "num_prompts": 16})",
       [](Config& c) {
         c.promptDictionary = {{"en", 3}, {"de", 5}};
         c.defaultPromptId = 7;
         c.numPrompts = 16;
       }},
      {R"({"prompt_dictionary": {"en": 3, "de": "5"}})", [](Config&) {}},
      {R"({"ignored": [1], "sample_rate": 8000, "chunk_ms": 999, "total_mel_frames": 200})",
       [](Config& c) {
         c.sampleRate = 8000;
         c.chunkMs = 999;
         c.totalMelFrames = 200;
       }},
  };
  for (const Case& test : cases) {
    Config expected = defaults;
    test.expect(expected);
    EXPECT_EQ(readMetadata(test.json), expected) << test.json;
  }
  EXPECT_EQ(defaults.chunkSamples(), 17920);
  EXPECT_EQ(readMetadata(R"({"chunk_mel_frames": 56})").chunkSamples(), 8960);
}

TEST(NemotronMultilingualStreamingConfig, RefusesATopLevelThatIsNoObjectAndPassesParserAndFileErrorsOn) {
  try {
    readMetadata("[1, 2]");
    FAIL() << "an array was accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(std::string(error.what()), "ASR processing failed: Invalid multilingual metadata.json format");
  }
  EXPECT_THROW(readMetadata("{\"chunk_mel_frames\": "), nlohmann::json::parse_error);
  test_support::TemporaryDirectory folder;
  EXPECT_THROW(Config(folder / "absent.json"), std::filesystem::filesystem_error);
}

TEST(NemotronMultilingualStreamingConfig, ChoosesPromptIdsByCodeThenSeparatorThenCaseThenLanguageAlone) {
  Config config;
  config.promptDictionary = {{"en-US", 3}, {"de", 5}, {"auto", 101}, {"pt", 8}, {"zh-HANT", 9}};
  config.defaultPromptId = 101;
  struct Case {
    std::optional<std::string> code;
    std::int64_t prompt;
  };
  const std::vector<Case> cases = {
      {"en_us", 3},    {"EN-us", 3},      {"en-US", 3}, {"de-AT", 5}, {"DE", 5},
      {"de_at_x", 5},  {"pt-BR", 8},      {"fr", 101},  {"", 101},    {std::nullopt, 101},
      {"-zh-hant", 9}, {"zh--hant", 101}, {"de-", 5},   {"---", 101}, {"auto", 101},
  };
  for (const Case& test : cases) {
    const std::optional<std::string_view> code = test.code ? std::optional<std::string_view>(*test.code) : std::nullopt;
    EXPECT_EQ(config.promptId(code), test.prompt) << test.code.value_or("(none)");
  }
  config.promptDictionary.clear();
  EXPECT_EQ(config.promptId("en-US"), 101);
}

TEST(NemotronMultilingualStreamingConfig, StreamingGeometryRefusesSizesThePipelineCannotRunNamingTheKey) {
  struct Case {
    std::function<void(Config&)> change;
    std::string key;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.chunkMelFrames = 0; }, "chunk_mel_frames"},
      {[](Config& c) { c.chunkMelFrames = std::int64_t{1} << 62; }, "chunk_mel_frames"},
      {[](Config& c) { c.melFeatures = 0; }, "mel_features"},
      {[](Config& c) { c.totalMelFrames = -1; }, "total_mel_frames"},
      {[](Config& c) { c.preEncodeCache = 200; }, "total_mel_frames"},
      {[](Config& c) { c.preEncodeCache = -1; }, "pre_encode_cache"},
      {[](Config& c) { c.preEncodeCache = 121; }, ""},
      {[](Config& c) { c.blankIdx = std::int64_t{1} << 31; }, "blank_idx"},
      {[](Config& c) { c.blankIdx = -(std::int64_t{1} << 31); }, ""},
      {[](Config& c) { c.defaultPromptId = -(std::int64_t{1} << 31) - 1; }, "default_prompt_id"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Config config;
    cases[i].change(config);
    if (cases[i].key.empty()) {
      EXPECT_NO_THROW(config.checkStreamingGeometry()) << i;
      continue;
    }
    try {
      config.checkStreamingGeometry();
      ADD_FAILURE() << "case " << i << " accepted";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(error.payload().find(cases[i].key), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace kestrelvox
