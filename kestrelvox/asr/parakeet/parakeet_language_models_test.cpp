#include "kestrelvox/asr/parakeet/parakeet_language_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/download/hf_client.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

// A language served from the v2 repository, whose files the synthetic kit
// writes, with a full-precision encoder beside the int8 one.
struct Bilingual {
  static constexpr int blankId = 1024;
  static constexpr Repo repo = Repo::parakeetV2;
  static constexpr std::string_view displayName = "Bilingual";
  static constexpr std::string_view loggerCategory = "BilingualModels";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
  static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
  static constexpr std::optional<std::string_view> jointFile = "JointDecision.mlmodelc";
  static constexpr bool hasFp32Encoder = true;
  static constexpr std::optional<std::string_view> fp32EncoderFile = "EncoderFp32.mlmodelc";
};

// The same files without a separate joint or a second encoder.
struct Jointless {
  static constexpr int blankId = 77;
  static constexpr Repo repo = Repo::parakeetV2;
  static constexpr std::string_view displayName = "Jointless";
  static constexpr std::string_view loggerCategory = "JointlessModels";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
  static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
  static constexpr std::optional<std::string_view> jointFile = std::nullopt;
  static constexpr bool hasFp32Encoder = false;
  static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};

static_assert(ParakeetLanguageModelConfig<Bilingual>);
static_assert(!ParakeetLanguageModelConfig<int>);

class LanguageModels : public testing::Test {
 protected:
  // Writes the set with both encoders under `modelsRoot`; returns its folder.
  fs::path installBoth(const fs::path& modelsRoot) {
    const fs::path folder = models_.install(modelsRoot);
    fs::copy(folder / "Encoder.mlmodelc", folder / "EncoderFp32.mlmodelc", fs::copy_options::recursive);
    return folder;
  }

  test_support::TemporaryDirectory base_;
  test_support::FixtureHub hub_;
  test_support::FixtureHubEnvironment environment_{hub_, base_.path()};
  SyntheticParakeetModels models_{AsrModelVersion::v2, ParakeetScript(1024), {{5, "a"}, {6, "b"}}};
  fs::path root_ = base_.path() / "Kestrelvox" / "Models";
  fs::path folder_ = root_ / Repo::parakeetV2.folderName();
};

TEST_F(LanguageModels, DownloadsBothEncodersAndLoadsTheFullPrecisionOne) {
  hub_.addFolder(Repo::parakeetV2.remotePath(), installBoth(base_.path() / "served"));
  EXPECT_FALSE(ParakeetLanguageModels<Bilingual>::modelsExist(folder_));
  EXPECT_EQ(ParakeetLanguageModels<Bilingual>::download(folder_, false, true), folder_);
  EXPECT_TRUE(fs::exists(folder_ / "EncoderFp32.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder_ / "Encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(ParakeetLanguageModels<Bilingual>::modelsExist(folder_));

  hub_.clearRequests();
  EXPECT_EQ(ParakeetLanguageModels<Bilingual>::download(), folder_);  // the default folder, already complete
  const auto set = ParakeetLanguageModels<Bilingual>::load(folder_, false);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(set.encoder.bundlePath().filename(), "EncoderFp32.mlmodelc");
  EXPECT_TRUE(set.joint.has_value());
  EXPECT_EQ(set.blankId, 1024);
  EXPECT_EQ(set.vocabulary, (TokenVocabulary{{5, "a"}, {6, "b"}}));
  EXPECT_EQ(set.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(set.preprocessor.configuration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(ParakeetLanguageModels<Bilingual>::load(folder_, true).encoder.bundlePath().filename(), "Encoder.mlmodelc");
}

TEST_F(LanguageModels, PresenceAndLoadFollowTheConfiguration) {
  HFClient::setOfflineMode(true);
  const fs::path folder = installBoth(root_);
  fs::remove_all(folder / "Encoder.mlmodelc");
  // Either encoder will do.
  EXPECT_TRUE(ParakeetLanguageModels<Bilingual>::modelsExist(folder));
  EXPECT_FALSE(ParakeetLanguageModels<Jointless>::modelsExist(folder));

  fs::copy(folder / "EncoderFp32.mlmodelc", folder / "Encoder.mlmodelc", fs::copy_options::recursive);
  const auto set = ParakeetLanguageModels<Jointless>::load(folder);
  EXPECT_FALSE(set.joint.has_value());
  EXPECT_EQ(set.blankId, 77);
  fs::remove_all(folder / "JointDecision.mlmodelc");
  EXPECT_FALSE(ParakeetLanguageModels<Bilingual>::modelsExist(folder));
  EXPECT_TRUE(ParakeetLanguageModels<Jointless>::modelsExist(folder));

  // A bundle still being written does not count as installed.
  std::ofstream(folder / "Decoder.mlmodelc" / "weight.bin.partial") << "12";
  EXPECT_FALSE(ParakeetLanguageModels<Jointless>::modelsExist(folder));
}

TEST_F(LanguageModels, VocabularyErrors) {
  HFClient::setOfflineMode(true);
  const fs::path folder = models_.install(root_);
  std::ofstream(folder / "parakeet_vocab.json") << "{not json";
  try {
    ParakeetLanguageModels<Jointless>::load(folder);
    ADD_FAILURE();
  } catch (const AsrModelsError& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
  }
  fs::remove(folder / "parakeet_vocab.json");
  try {
    ParakeetLanguageModels<Jointless>::load(folder);
    ADD_FAILURE();
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    // The error names the file that is actually missing.
    EXPECT_NE(std::string(error.what()).find("parakeet_vocab.json"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace kestrelvox
