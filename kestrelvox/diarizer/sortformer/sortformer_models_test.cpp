#include "kestrelvox/diarizer/sortformer/sortformer_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/download/repo.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_sortformer.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::diarizer::SyntheticSortformer;
using test_support::process::ScopedEnvironmentVariable;
using Variant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

constexpr std::int64_t kDims = 512;

SortformerModels loadKit(const SyntheticSortformer& kit, const test_support::TemporaryDirectory& folder) {
  return SortformerModels::load(kit.config(), kit.installPackage(folder.path()), ml::ComputeUnits::cpuOnly);
}

std::string inferenceError(const SyntheticSortformer::Options& options) {
  test_support::TemporaryDirectory folder;
  SyntheticSortformer kit(options);
  const auto models = loadKit(kit, folder);
  try {
    models.runMainModel(std::vector<float>(104 * 128, 0.0f), 104, {}, 0, {}, 0, kit.config());
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
    return error.what();
  }
  return "no error";
}

TEST(SortformerModels, TensorsArePaddedCutAndLengthsStored) {
  test_support::TemporaryDirectory folder;
  SyntheticSortformer kit;
  kit.model().setRecordValues(true);
  const auto models = loadKit(kit, folder);

  // A short first chunk: zeros after its 104 frames. Empty cache and FIFO.
  const std::vector<float> chunk(104 * 128, 1.5f);
  auto out = models.runMainModel(chunk, 104, {}, 0, {}, 0, kit.config());
  EXPECT_EQ(out.chunkLength, 13);
  EXPECT_EQ(out.chunkEmbeddings.size(), static_cast<std::size_t>(13 * kDims));
  EXPECT_EQ(out.predictions.size(), static_cast<std::size_t>(13 * 4));
  auto call = kit.model().calls().back();
  const auto& seen = call.values.at("chunk");
  ASSERT_EQ(seen.size(), 112u * 128u);
  EXPECT_EQ(seen[104 * 128 - 1], 1.5);
  EXPECT_EQ(seen[104 * 128], 0.0);
  EXPECT_EQ(call.values.at("chunk_lengths"), std::vector<double>{104});
  for (const char* name : {"spkcache", "fifo"}) {
    for (double v : call.values.at(name)) ASSERT_EQ(v, 0.0) << name;
  }
  EXPECT_EQ(call.values.at("spkcache_lengths"), std::vector<double>{0});

  // Cache and FIFO rows come first in the predictions; a chunk longer than
  // its tensor is cut to it.
  std::vector<float> cache(3 * kDims, 0.0f), fifo(2 * kDims, 0.0f);
  cache[1] = 1.0f;  // voice 1
  fifo[2] = 1.0f;   // voice 2
  out = models.runMainModel(std::vector<float>(200 * 128, 2.0f), 112, cache, 3, fifo, 2, kit.config());
  EXPECT_EQ(out.predictions.size(), static_cast<std::size_t>((3 + 2 + 14) * 4));
  EXPECT_FLOAT_EQ(out.predictions[0], SyntheticSortformer::kActive);
  EXPECT_FLOAT_EQ(out.predictions[3 * 4 + 1], SyntheticSortformer::kActive);
  call = kit.model().calls().back();
  EXPECT_EQ(call.values.at("chunk").size(), 112u * 128u);
  EXPECT_EQ(call.values.at("chunk").back(), 2.0);
  EXPECT_EQ(call.values.at("fifo_lengths"), std::vector<double>{2});
  EXPECT_EQ(call.values.at("spkcache")[1], 1.0);
  EXPECT_EQ(call.values.at("spkcache")[3 * kDims], 0.0);

  EXPECT_THROW(models.runMainModel(chunk, std::int64_t{1} << 40, {}, 0, {}, 0, kit.config()), SortformerError);
}

TEST(SortformerModels, OutputNamesAndFallbacks) {
  using Options = SyntheticSortformer::Options;
  Options unsuffixed;
  unsuffixed.unsuffixedNames = true;
  EXPECT_EQ(inferenceError(unsuffixed), "no error");
  Options half;
  half.embeddings = SyntheticSortformer::Embeddings::float16Suffixed;
  EXPECT_EQ(inferenceError(half), "no error");
  Options halfUnsuffixed;
  halfUnsuffixed.embeddings = SyntheticSortformer::Embeddings::float16Unsuffixed;
  EXPECT_EQ(inferenceError(halfUnsuffixed), "Inference failed: Missing chunk_pre_encoder_embs_out");
  Options emptyOut;
  emptyOut.emptySuffixedLength = true;
  EXPECT_EQ(inferenceError(emptyOut), "no error");
  Options bothEmpty = emptyOut;
  bothEmpty.bothLengthsEmpty = true;
  EXPECT_EQ(inferenceError(bothEmpty),
            "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

  test_support::TemporaryDirectory folder;
  SyntheticSortformer kit;
  kit.model().omitOutput("speaker_preds_out");
  const auto models = loadKit(kit, folder);
  try {
    models.runMainModel({}, 0, {}, 0, {}, 0, kit.config());
    FAIL() << "no error";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model Sortformer.mlmodelc: the prediction did not produce output 'speaker_preds_out'");
  }
}

TEST(SortformerModels, EmbeddedConfigFromMetadata) {
  using Options = SyntheticSortformer::Options;
  struct Row {
    SyntheticSortformer::Metadata metadata;
    std::map<std::string, std::string> overrides;
    std::optional<std::int64_t> chunkLen;  // none: no embedded configuration
  };
  const std::vector<Row> rows{
      {SyntheticSortformer::Metadata::matching, {}, 6},
      {SyntheticSortformer::Metadata::mismatched, {}, 7},
      {SyntheticSortformer::Metadata::absent, {}, std::nullopt},
      {SyntheticSortformer::Metadata::unparseable, {}, std::nullopt},
      {SyntheticSortformer::Metadata::matching, {{"chunk_len", "+6"}}, 6},
      {SyntheticSortformer::Metadata::matching, {{"chunk_len", "-6"}}, -6},
      {SyntheticSortformer::Metadata::matching, {{"chunk_len", " 6"}}, std::nullopt},
      {SyntheticSortformer::Metadata::matching, {{"chunk_len", "6.0"}}, std::nullopt},
      {SyntheticSortformer::Metadata::matching, {{"chunk_len", "99999999999999999999"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    Options options;
    options.metadata = row.metadata;
    options.metadataOverrides = row.overrides;
    test_support::TemporaryDirectory folder;
    SyntheticSortformer kit(options);
    const auto embedded = loadKit(kit, folder).embeddedConfig();
    ASSERT_EQ(embedded.has_value(), row.chunkLen.has_value());
    if (!embedded) continue;
    EXPECT_EQ(embedded->chunkLen, *row.chunkLen);
    EXPECT_EQ(embedded->fifoLen, 40);
    EXPECT_EQ(embedded->spkcacheLen, 188);
  }
}

TEST(SortformerModels, ComputeUnitChoice) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const std::uint64_t small = static_cast<std::uint64_t>(7.9 * static_cast<double>(GiB));
  std::string log = test_support::captureStderr([&] {
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1, small),
              ml::ComputeUnits::cpuOnly);
  });
  EXPECT_NE(log.find("Loading large fp16 highContextV2_1 head on a 7.9GB device with .cpuOnly"), std::string::npos)
      << log;
  auto palettized = SortformerConfig::highContextV2;
  palettized.precision = Precision::palettized;
  log = test_support::captureStderr([&] {
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(palettized, small), ml::ComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2, 8 * GiB),
              ml::ComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::fastV2, GiB), ml::ComputeUnits::all);
  });
  EXPECT_EQ(log, "");

  // Explicit units bypass the rule.
  test_support::TemporaryDirectory folder;
  SyntheticSortformer kit;
  const auto models = SortformerModels::load(SortformerConfig::highContextV2, kit.installPackage(folder.path()),
                                             ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.mainModel().configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);

  for (const std::optional<std::string>& ci : {std::optional<std::string>("true"), std::optional<std::string>("")}) {
    const ScopedEnvironmentVariable variable("CI", ci);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  }
  const ScopedEnvironmentVariable unset("CI", std::nullopt);
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

class SortformerModelsFromHub : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  test_support::TemporaryDirectory home_;
};

TEST_F(SortformerModelsFromHub, LoadsTheVariantsBundle) {
  SyntheticSortformer kit;
  kit.install(home_ / "served" / "v3" / "fp16", "Sortformer_v2.1.mlmodelc");
  hub->addFolder(Repo::sortformer.remotePath(), home_ / "served");
  const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), std::nullopt,
                                                            ml::ComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::exists(home_ / "Kestrelvox" / "Models" / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc" /
                         "coremldata.bin"));
  EXPECT_TRUE(models.embeddedConfig());

  const SortformerConfig noVariant(std::nullopt, Precision::fp16, 6, 1, 7, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f,
                                   0.75f, 1.5f, 0.5f, false);
  try {
    SortformerModels::loadFromHuggingFace(noVariant, home_.path());
    FAIL() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
}

}  // namespace
}  // namespace kestrelvox
