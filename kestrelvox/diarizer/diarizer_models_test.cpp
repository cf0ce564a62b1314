#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrelvox/diarizer/diarizer_models.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::diarizer::SyntheticDiarizer;
using test_support::process::ScopedEnvironmentVariable;

// A fixture hub serving the synthetic bundles, and a private data home.
class DiarizerModelsLoading : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    hub->addFolder(Repo::diarizer.remotePath(), kit_.install(home_ / "served"));
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  fs::path modelsRoot() const { return home_ / "Kestrelvox" / "Models"; }

  test_support::TemporaryDirectory home_;
  SyntheticDiarizer kit_;
};

TEST_F(DiarizerModelsLoading, DefaultFolderIsTheRepositoryFolderUnderTheModelsRoot) {
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), modelsRoot() / "speaker-diarization");
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (ModelNames::NameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));

  const DiarizerModels models = DiarizerModels::download();
  for (const char* bundle : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
    EXPECT_TRUE(fs::exists(modelsRoot() / "speaker-diarization" / bundle / "coremldata.bin")) << bundle;
  }
  // The hub worked in the root: nothing else appeared beside the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(modelsRoot())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(models.segmentationModel().description().output("segments")->multiArrayConstraint->shape,
            (ml::Shape{1, 589, 7}));
  EXPECT_GT(models.compilationDuration(), 0.0);

  // Present files are only loaded again, under each of the three names.
  hub->clearRequests();
  DiarizerModels::downloadIfNeeded();
  DiarizerModels::load(modelsRoot() / "speaker-diarization");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(DiarizerModelsLoading, ComputeUnitsFollowTheCIVariable) {
  const struct {
    std::optional<std::string> ci;
    ml::ComputeUnits expected;
  } cases[] = {
      {"true", ml::ComputeUnits::cpuAndNeuralEngine},
      {"", ml::ComputeUnits::cpuAndNeuralEngine},
      {std::nullopt, ml::ComputeUnits::all},
  };
  for (const auto& test : cases) {
    const ScopedEnvironmentVariable ci("CI", test.ci);
    const std::string label = test.ci ? "CI=\"" + *test.ci + "\"" : "no CI";
    const ml::ModelConfiguration defaults = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(defaults.computeUnits, test.expected) << label;
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU) << label;
    const DiarizerModels models = DiarizerModels::download();
    EXPECT_EQ(models.segmentationModel().configuration().computeUnits, test.expected) << label;
    EXPECT_EQ(models.embeddingModel().configuration().computeUnits, test.expected) << label;
  }
  // A configuration given wins.
  ml::ModelConfiguration cpu;
  cpu.computeUnits = ml::ComputeUnits::cpuOnly;
  EXPECT_EQ(DiarizerModels::download(std::nullopt, cpu).embeddingModel().configuration().computeUnits,
            ml::ComputeUnits::cpuOnly);
}

TEST_F(DiarizerModelsLoading, AFolderOfAnotherNameIsRefused) {
  // The hub would fill <parent>/speaker-diarization, a folder never named.
  const fs::path elsewhere = home_ / "my-models";
  EXPECT_THROW(DiarizerModels::download(elsewhere), std::invalid_argument);
  EXPECT_THROW(DiarizerModels::load(std::optional<fs::path>(elsewhere)), std::invalid_argument);
  EXPECT_FALSE(fs::exists(home_ / "speaker-diarization"));
  EXPECT_TRUE(hub->requests().empty());

  // The right name anywhere works, a trailing separator included.
  const fs::path own = home_ / "mine" / "speaker-diarization";
  DiarizerModels::download(fs::path(own.string() + "/"));
  EXPECT_TRUE(fs::exists(own / "wespeaker_v2.mlmodelc"));
}

TEST_F(DiarizerModelsLoading, LocalBundlesLoadWithoutTheHub) {
  const fs::path local = kit_.install(home_ / "local");
  const auto before = std::chrono::steady_clock::now();
  const DiarizerModels models =
      DiarizerModels::load(local / "pyannote_segmentation.mlmodelc", local / "wespeaker_v2.mlmodelc");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_FALSE(fs::exists(modelsRoot()));
  EXPECT_GE(models.compilationDuration(), 0.0);
  EXPECT_LE(models.compilationDuration(), elapsed);
  EXPECT_EQ(models.embeddingModel().description().output("embedding")->multiArrayConstraint->shape,
            (ml::Shape{3, 256}));

  EXPECT_THROW(DiarizerModels::load(local / "missing.mlmodelc", local / "wespeaker_v2.mlmodelc"),
               ml::ModelLoadError);
}

TEST_F(DiarizerModelsLoading, HubFailuresPassThrough) {
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(DiarizerModels::download(), DownloadError);
}

}  // namespace
}  // namespace kestrelvox
