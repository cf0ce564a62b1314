#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/shared/tts_compute_unit_preset.h"
#include "kestrelvox/tts/shared/tts_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using platform::ml::ComputeUnits;
using Preset = TtsComputeUnitPreset;

TEST(TtsComputeUnitPresetTest, CommandLineWords) {
  const struct {
    std::string word;
    std::optional<Preset> expected;
  } cases[] = {
      {"default", Preset::default_},  {"ANE", Preset::allAne},          {"neural-engine", Preset::allAne},
      {"Cpu-Only", Preset::cpuOnly},  {"cpu", Preset::cpuOnly},         {"M5", Preset::aneTailGpu},
      {"gpu", Preset::cpuAndGpu},     {"cpuAndGpu", Preset::cpuAndGpu}, {"cpuOnly", Preset::cpuOnly},
      {"aneTailGpu", Preset::aneTailGpu},
      // The raw value of allAne lower-cases to no accepted word.
      {"allAne", std::nullopt},       {" cpu", std::nullopt},           {"cpu ", std::nullopt},
      {"", std::nullopt},             {"cpu_only", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.word), c.expected) << "\"" << c.word << "\"";
  }
}

TEST(TtsComputeUnitPresetTest, RawValuesCliValuesAndUniformUnits) {
  const struct {
    Preset preset;
    std::string raw;
    std::string cli;
    std::optional<ComputeUnits> units;
  } cases[] = {
      {Preset::default_, "default", "default", std::nullopt},
      {Preset::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
      {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
      {Preset::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly},
      {Preset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
  };
  ASSERT_EQ(std::size(cases), allTtsComputeUnitPresets.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(allTtsComputeUnitPresets[i], c.preset);
    EXPECT_EQ(rawValue(c.preset), c.raw);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
    EXPECT_EQ(cliValue(c.preset), c.cli);
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(cliValue(c.preset)), c.preset);
    EXPECT_EQ(uniformUnits(c.preset), c.units);
  }
  for (const char* other : {"cpu-only", "CpuOnly", "Default", "", "allane"}) {
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(other), std::nullopt) << other;
  }
}

TEST(TTSErrorTest, Descriptions) {
  const struct {
    TTSError error;
    TTSError::Kind kind;
    std::string text;
  } cases[] = {
      {TTSError::downloadFailed("timed out"), TTSError::Kind::downloadFailed, "Download failed: timed out"},
      {TTSError::corruptedModel("decoder"), TTSError::Kind::corruptedModel, "Model decoder is corrupted"},
      {TTSError::modelNotFound("/a/b.mlmodelc"), TTSError::Kind::modelNotFound, "Model /a/b.mlmodelc not found"},
      {TTSError::processingFailed("bad"), TTSError::Kind::processingFailed, "Processing failed: bad"},
      {TTSError::downloadFailed(""), TTSError::Kind::downloadFailed, "Download failed: "},
      {TTSError::corruptedModel(""), TTSError::Kind::corruptedModel, "Model  is corrupted"},
      {TTSError::modelNotFound(""), TTSError::Kind::modelNotFound, "Model  not found"},
      {TTSError::processingFailed(""), TTSError::Kind::processingFailed, "Processing failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.errorDescription(), c.text);
  }
}

TEST(TtsCacheDirectoryTest, CreatesTheRootOnceUnderTheCacheFolder) {
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", (home / "cache").string());
  const std::filesystem::path first = TtsCacheDirectory::ensure();
  EXPECT_EQ(first, home / "cache" / "kestrelvox");
  EXPECT_TRUE(std::filesystem::is_directory(first));
  std::ofstream(first / "kept") << "x";
  EXPECT_EQ(TtsCacheDirectory::ensure(), first);
  EXPECT_TRUE(std::filesystem::exists(first / "kept"));
}

TEST(TtsCacheDirectoryTest, APlainFileAtTheRootIsReturnedAsItIs) {
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", home.path().string());
  std::ofstream(home / "kestrelvox") << "not a folder";
  EXPECT_EQ(TtsCacheDirectory::ensure(), home / "kestrelvox");
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "kestrelvox"));
}

TEST(TtsCacheDirectoryTest, ACacheFolderThatIsAFileFailsWithTheFileSystemsError) {
  test_support::TemporaryDirectory home;
  std::ofstream(home / "file") << "x";
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", (home / "file").string());
  EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "file"));
}

}  // namespace
}  // namespace kestrelvox
