#include "kestrelvox/tts/neu_tts/neu_tts_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_names.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/neu_tts/neu_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::NeuTts;
using test_support::thrown;
using Speakers = std::vector<std::string>;

const std::string repo = "/Kestrelworks/neutts-2e-coreml/resolve/main/";

class NeuTtsModelsTest : public test_support::neu_tts::NeuTtsHubTest {};

TEST_F(NeuTtsModelsTest, ACompleteCacheIsLoadedWithoutTheNetwork) {
  kit.install(repoFolder(), {{"bruno", kit.speakerFiles().at("bruno")},
                             {"Zoe", kit.speakerFiles().at("anna")},
                             {"adam", kit.speakerFiles().at("anna")}});
  std::optional<NeuTtsModels> models;
  const std::string log = test_support::captureLog([&] { models = NeuTtsModels::load(std::nullopt); });
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_NE(log.find("NeuTTS-2E assets found in cache at " + repoFolder().string()), std::string::npos) << log;
  EXPECT_EQ(models->repoDir, repoFolder());
  EXPECT_EQ(models->speakers, (Speakers{"Zoe", "adam", "bruno"}));  // byte order
  EXPECT_EQ(models->tokenizer->tokenId("<|speech_0|>"), 310);
  EXPECT_EQ(models->prefill.configuration().computeUnits, platform::ml::ComputeUnits::all);
  EXPECT_EQ(models->decode.configuration().computeUnits, platform::ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models->codec.configuration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models->decode.makeState().names().size(), 56u);
}

TEST_F(NeuTtsModelsTest, MissingFilesBringTheDownloadThenTheSpeakerFiles) {
  // Fresh cache: the bundles and the tokenizer from the repository, then
  // each named speaker file.
  const NeuTtsModels fresh = NeuTtsModels::load(std::nullopt, {}, {"bruno", "anna"});
  EXPECT_EQ(fresh.speakers, (Speakers{"anna", "bruno"}));
  EXPECT_EQ(hub->requestsTo(repo + "samples/anna.json").size(), 1u);
  EXPECT_EQ(test_support::readTextFileOrEmpty(repoFolder() / "samples/bruno.json"), kit.speakerFiles().at("bruno"));

  // One speaker file gone: the download runs, then only that file is fetched.
  fs::remove(repoFolder() / "samples/bruno.json");
  hub->clearRequests();
  NeuTtsModels::load(std::nullopt, {}, {"anna", "bruno"});
  EXPECT_FALSE(hub->requests().empty());
  EXPECT_EQ(hub->requestsTo(repo + "samples/bruno.json").size(), 1u);
  EXPECT_TRUE(hub->requestsTo(repo + "samples/anna.json").empty());

  // An incomplete bundle or a missing tokenizer brings the download again.
  for (const std::string damage : {"partial", "tokenizer"}) {
    if (damage == "partial") {
      test_support::writeTextFile(repoFolder() / names::codecFile / "weights.bin.partial", "x");
    } else {
      fs::remove(repoFolder() / names::tokenizerFile);
    }
    hub->clearRequests();
    NeuTtsModels::load(std::nullopt, {}, {"anna"});
    EXPECT_FALSE(hub->requests().empty()) << damage;
    EXPECT_TRUE(fs::exists(repoFolder() / names::tokenizerFile));
  }
  fs::remove(repoFolder() / names::codecFile / "weights.bin.partial");

  // Without names, any one speaker file will do; none at all is an error
  // after the download (the repository lists no samples).
  hub->clearRequests();
  EXPECT_EQ(NeuTtsModels::load(std::nullopt).speakers, (Speakers{"anna", "bruno"}));
  EXPECT_TRUE(hub->requests().empty());
  fs::remove_all(repoFolder() / "samples");
  EXPECT_THROW(NeuTtsModels::load(std::nullopt), DownloadError);
}

TEST_F(NeuTtsModelsTest, ACallersFolderIsUsedAsGiven) {
  const fs::path mine = home / "mine";
  const NeuTtsModels models = NeuTtsModels::load(mine, {}, {"anna"});
  EXPECT_EQ(models.repoDir, mine / "neutts-2e");
  EXPECT_TRUE(fs::exists(mine / "neutts-2e" / names::prefillFile / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(defaultRoot()));
}

TEST_F(NeuTtsModelsTest, SpeakerFileFailures) {
  // Not on the hub: 404, and no later speaker is fetched.
  const auto missing = thrown<AssetDownloader::Error>([&] { NeuTtsModels::load(std::nullopt, {}, {"carl", "dora"}); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->statusCode(), 404);
  EXPECT_EQ(missing->description(), "neutts samples/carl.json");
  EXPECT_TRUE(hub->requestsTo(repo + "samples/dora.json").empty());

  // Answered 2xx but not a reference (or a code outside the codebook): not
  // written, the decoding error.
  hub->addFile("Kestrelworks/neutts-2e-coreml", "samples/eve.json", "<html>maintenance</html>");
  hub->addFile("Kestrelworks/neutts-2e-coreml", "samples/finn.json", R"({"codes": [70000], "text": "x"})");
  for (const char* speaker : {"eve", "finn"}) {
    EXPECT_THROW(NeuTtsModels::load(std::nullopt, {}, {"anna", speaker}), nlohmann::json::exception) << speaker;
    EXPECT_FALSE(fs::exists(repoFolder() / "samples" / (std::string(speaker) + ".json")));
    EXPECT_TRUE(fs::exists(repoFolder() / "samples/anna.json"));
  }
}

TEST_F(NeuTtsModelsTest, ACorruptBundleFailsEveryLoadWithoutADownload) {
  kit.install(repoFolder());
  kit.decode().failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto error = thrown<platform::ml::ModelLoadError>([&] { NeuTtsModels::load(std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), platform::ml::ModelLoadError::Kind::corruptBundle);
  }
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(kit.decode().loadCount(), 2);
}

}  // namespace
}  // namespace kestrelvox
