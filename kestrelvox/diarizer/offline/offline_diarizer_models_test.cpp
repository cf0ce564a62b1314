#include "kestrelvox/diarizer/offline/offline_diarizer_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"
#include "test_support/download/hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::diarizer::SyntheticOfflineDiarizer;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string psiJson(const std::string& base64) { return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}})"; }

TEST(OfflineDiarizerModelsTest, ReadsThePldaPsi) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<double> expected;
    std::string error;  // processingFailed message, when it fails so
  };
  const std::string psi512 = SyntheticOfflineDiarizer::pldaParametersJson(SyntheticOfflineDiarizer::psi());
  const std::vector<Case> cases = {
      {"512 bytes with line breaks", psi512, SyntheticOfflineDiarizer::psi(), ""},
      {"6 bytes: trailing bytes ignored", psiJson("AACAP0FC"), {1.0}, ""},
      {"3 bytes", psiJson("QUJD"), {}, "PLDA psi tensor is empty"},
      {"psi as an array", R"({"tensors": {"psi": ["AACAPw=="]}})", {}, "Failed to decode PLDA psi parameters"},
      {"no tensors", R"({"psi": {}})", {}, "Failed to decode PLDA psi parameters"},
      {"not Base64", psiJson("AAC"), {}, "Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TemporaryDirectory folder;
    writeText(folder / "speaker-diarization" / "plda-parameters.json", c.content);
    if (c.error.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), c.expected);
      continue;
    }
    try {
      OfflineDiarizerModels::loadPLDAPsi(folder.path());
      ADD_FAILURE() << "read";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

TEST(OfflineDiarizerModelsTest, PicksTheFirstParameterFileAndReportsMissingOnes) {
  test_support::TemporaryDirectory folder;
  try {
    OfflineDiarizerModels::loadPLDAPsi(folder.path());
    FAIL() << "read";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "PLDA parameters file not found in " + folder.path().string());
  }
  writeText(folder / "speaker-diarization-offline" / "plda-parameters.json", "not json");
  EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(folder.path()), nlohmann::json::parse_error);
  writeText(folder / "speaker-diarization" / "plda-parameters.json", psiJson("AAAAQA=="));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{2.0}));
  writeText(folder / "plda-parameters.json", psiJson("AACAPw=="));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{1.0}));
}

// A fixture hub serving the kit's repository.
class OfflineModelsLoading : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    hub->addFolder(Repo::diarizer.remotePath(), kit_.install(served_ / "repo"));
  }
  fs::path repository() const { return models_ / "speaker-diarization"; }

  test_support::TemporaryDirectory served_;
  test_support::TemporaryDirectory models_;
  SyntheticOfflineDiarizer kit_;
};

TEST_F(OfflineModelsLoading, DownloadsOnceAndLoadsFBankOnTheCpu) {
  std::string log;
  std::optional<OfflineDiarizerModels> models;
  log = test_support::captureLog([&] { models = OfflineDiarizerModels::load(models_.path()); });
  EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc"));
  EXPECT_EQ(models->pldaPsi(), SyntheticOfflineDiarizer::psi());
  EXPECT_GT(models->compilationDuration(), 0.0);
  EXPECT_NE(log.find("computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"), std::string::npos) << log;

  hub->clearRequests();
  kit_.fbank().reset();
  kit_.pldaRho().reset();
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
  log = test_support::captureLog([&] { models = OfflineDiarizerModels::load(models_.path(), configuration); });
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_NE(log.find("segmentation/embedding/plda=.cpuAndGPU, fbank=.cpuOnly)"), std::string::npos) << log;
  const auto probe = [](const ml::Model& model, const char* input, const ml::Shape& shape) {
    model.prediction(ml::DictionaryFeatureProvider({{input, ml::MultiArray::make(shape, ml::DataType::float32)}}));
  };
  probe(models->fbankModel(), "audio", {1, 1, SyntheticOfflineDiarizer::kWindow});
  probe(models->pldaRhoModel(), "embeddings", {1, SyntheticOfflineDiarizer::kEmbedding});
  EXPECT_EQ(kit_.fbank().calls().at(0).computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(kit_.pldaRho().calls().at(0).computeUnits, ml::ComputeUnits::cpuAndGPU);
}

TEST_F(OfflineModelsLoading, CorruptCachesAreFetchedAgainExceptOffline) {
  OfflineDiarizerModels::load(models_.path());
  kit_.segmentation().failLoads(ml::ModelLoadError::Kind::corruptBundle);
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(OfflineDiarizerModels::load(models_.path()), ml::ModelLoadError);
  EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc"));  // offline: the cache stays
  ModelHub::setOfflineMode(false);
  hub->clearRequests();
  EXPECT_THROW(OfflineDiarizerModels::load(models_.path()), ml::ModelLoadError);
  EXPECT_FALSE(hub->requests().empty());  // purged and downloaded once more
  kit_.segmentation().failLoads(std::nullopt);
  EXPECT_NO_THROW(OfflineDiarizerModels::load(models_.path()));
}

}  // namespace
}  // namespace kestrelvox
