#include "kestrelvox/asr/streaming/nemotron/nemotron_streaming_config.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_chunk_size.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;

TEST(NemotronChunkSize, CasesRawValuesAndFolders) {
  struct Case {
    NemotronChunkSize size;
    int rawValue;
    Repo repo;
    const char* subdirectory;
  };
  const Case cases[] = {{NemotronChunkSize::ms2240, 2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
                        {NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
                        {NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"}};
  std::vector<NemotronChunkSize> order;
  for (const Case& c : cases) {
    EXPECT_EQ(c.size.rawValue(), c.rawValue);
    EXPECT_EQ(c.size.repo(), c.repo);
    EXPECT_EQ(c.size.subdirectory(), c.subdirectory);
    EXPECT_EQ(c.repo.subPath(), c.subdirectory);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(c.rawValue), c.size);
    order.push_back(c.size);
  }
  EXPECT_EQ(NemotronChunkSize::allCases(), order);
  EXPECT_EQ(NemotronChunkSize::ms560.subdirectory().size(), 21u);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1000), std::nullopt);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(0), std::nullopt);
  const std::unordered_set<NemotronChunkSize> set(order.begin(), order.end());
  EXPECT_EQ(set.size(), 3u);
}

TEST(NemotronStreamingConfig, BuiltInGeometryIs2240Milliseconds) {
  const NemotronStreamingConfig config;
  EXPECT_EQ(config.chunkMs, 2240);
  EXPECT_EQ(config.chunkMelFrames, 224);
  EXPECT_EQ(config.totalMelFrames, 233);
  EXPECT_EQ(config.chunkSamples(), 35840);
  EXPECT_EQ(config.preEncodeCache, 9);
  EXPECT_EQ(config.blankIdx, 1024);
  EXPECT_EQ(config.decoderLayers, 2);
  EXPECT_EQ(config.decoderHidden, 640);
  EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
  EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
}

// The file's defaults: the 1120 ms geometry, key by key.
NemotronStreamingConfig fileDefaults() {
  NemotronStreamingConfig config;
  config.chunkMelFrames = 112;
  config.chunkMs = 1120;
  config.totalMelFrames = 121;
  return config;
}

TEST(NemotronStreamingConfig, ReadsIntegralNumbersAndFallsBackKeyByKey) {
  // Numbers in the file do not follow the process locale.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }
  struct Case {
    const char* name;
    const char* json;
    std::function<void(NemotronStreamingConfig&)> expect;  // applied to the file defaults
  };
  const Case cases[] = {
      {"empty object", "{}", [](auto&) {}},
      {"only the chunk", R"({"chunk_ms": 2240, "chunk_mel_frames": 224})",
       [](auto& c) {
         c.chunkMs = 2240;
         c.chunkMelFrames = 224;  // total_mel_frames stays 121
       }},
      {"string sample rate", R"({"sample_rate": "16000"})", [](auto&) {}},
      {"fraction", R"({"decoder_hidden": 512.5})", [](auto&) {}},
      {"integral float", R"({"decoder_hidden": 512.0, "encoder_dim": 5e2})",
       [](auto& c) {
         c.decoderHidden = 512;
         c.encoderDim = 500;
       }},
      {"boolean and null", R"({"decoder_layers": true, "vocab_size": null})", [](auto&) {}},
      {"too large", R"({"blank_idx": 18446744073709551615, "vocab_size": 1e300})", [](auto&) {}},
      {"negative", R"({"pre_encode_cache": -3})", [](auto& c) { c.preEncodeCache = -3; }},
      {"bad shape", R"({"cache_time_shape": [1, 24, 1024, "8"], "cache_channel_shape": [1, 2.5]})", [](auto&) {}},
      {"empty shape", R"({"cache_time_shape": []})", [](auto& c) { c.cacheTimeShape.clear(); }},
      {"every key",
       R"({"sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": 56, "chunk_ms": 560,
           "pre_encode_cache": 4, "total_mel_frames": 60, "vocab_size": 500, "blank_idx": 500,
           "encoder_dim": 256, "decoder_hidden": 320, "decoder_layers": 1,
           "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [4, 3], "extra": 1})",
       [](auto& c) {
         c = NemotronStreamingConfig{};
         c.sampleRate = 8000, c.melFeatures = 80, c.chunkMelFrames = 56, c.chunkMs = 560, c.preEncodeCache = 4;
         c.totalMelFrames = 60, c.vocabSize = 500, c.blankIdx = 500, c.encoderDim = 256, c.decoderHidden = 320;
         c.decoderLayers = 1, c.cacheChannelShape = {1, 2, 3, 4}, c.cacheTimeShape = {4, 3};
       }},
  };
  test_support::TemporaryDirectory folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sys::writeFileAtomically(folder / "metadata.json", c.json);
    NemotronStreamingConfig expected = fileDefaults();
    c.expect(expected);
    EXPECT_EQ(NemotronStreamingConfig(folder / "metadata.json"), expected);
  }
  EXPECT_EQ(NemotronStreamingConfig(folder / "metadata.json").chunkSamples(), 8960);
  platform::sys::writeFileAtomically(folder / "metadata.json", "{}");
  EXPECT_EQ(NemotronStreamingConfig(folder / "metadata.json").chunkSamples(), 17920);
  std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(NemotronStreamingConfig, RefusesFilesThatAreNotAnObject) {
  test_support::TemporaryDirectory folder;
  const fs::path file = folder / "metadata.json";
  platform::sys::writeFileAtomically(file, "[16000, 128]");
  try {
    NemotronStreamingConfig config(file);
    FAIL() << "an array was read";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
  }
  for (const char* text : {"16000", "\"text\"", "null", "{\"chunk_ms\": ", ""}) {
    platform::sys::writeFileAtomically(file, text);
    EXPECT_THROW(NemotronStreamingConfig config(file), nlohmann::json::parse_error) << text;
  }
  EXPECT_THROW(NemotronStreamingConfig config(folder / "missing.json"), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrelvox
