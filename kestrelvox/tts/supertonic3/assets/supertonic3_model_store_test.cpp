#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_model_store.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/supertonic3/supertonic3_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Supertonic3;
using test_support::thrown;
using test_support::thrownKind;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;
using Supertonic3ModelStoreTest = test_support::supertonic3::Supertonic3HubTest;

std::string bucketFile(int bucket) {
  return "VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc";
}

TEST_F(Supertonic3ModelStoreTest, BucketsLoadOnDemand) {
  Supertonic3ModelStore store(std::nullopt, ml::ComputeUnits::all, VE::default_());
  store.loadIfNeeded();
  EXPECT_EQ(store.repoDir(), modelFolder());
  EXPECT_EQ(store.unicodeIndexerURL(), modelFolder() / "unicode_indexer.json");
  for (const int bucket : {128, 256, 512}) EXPECT_EQ(kit.program(bucketFile(bucket)).loadCount(), 0);

  const struct {
    std::int64_t length;
    std::int64_t bucket;
  } cases[] = {{1, 128}, {128, 128}, {129, 256}, {512, 512}, {15, 128}};
  for (const auto& c : cases) {
    const auto choice = store.vectorEstimator(c.length);
    EXPECT_EQ(choice.paddedLength, c.bucket) << c.length;
    EXPECT_EQ(choice.model.bundlePath(), modelFolder() / bucketFile(static_cast<int>(c.bucket))) << c.length;
  }
  // Each bucket loaded once, however often it was asked for.
  for (const int bucket : {128, 256, 512}) EXPECT_EQ(kit.program(bucketFile(bucket)).loadCount(), 1) << bucket;

  const auto tooLong = thrown<Supertonic3Error>([&] { store.vectorEstimator(513); });
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(std::string(tooLong->what()),
            "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a "
            "dynamic VectorEstimator");
}

TEST_F(Supertonic3ModelStoreTest, DynamicOptionsAndComputeUnits) {
  const struct {
    VE option;
    ml::ComputeUnits units;
    std::string estimator;
    ml::ComputeUnits estimatorUnits;
  } cases[] = {
      {VE::default_(), ml::ComputeUnits::all, bucketFile(128), ml::ComputeUnits::cpuAndNeuralEngine},
      {VE::default_(), ml::ComputeUnits::cpuOnly, bucketFile(128), ml::ComputeUnits::cpuOnly},
      {VE::dynamic(Q::int8), ml::ComputeUnits::all, "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
       ml::ComputeUnits::cpuAndGPU},
      {VE::dynamic(Q::int8), ml::ComputeUnits::cpuOnly, "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
       ml::ComputeUnits::cpuOnly},
      {VE::fp16Dynamic(), ml::ComputeUnits::cpuAndNeuralEngine, "VectorEstimator.mlmodelc",
       ml::ComputeUnits::cpuAndNeuralEngine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimator + " " + std::to_string(static_cast<int>(c.units)));
    Supertonic3ModelStore store(std::nullopt, c.units, c.option);
    store.loadIfNeeded();
    for (const ml::Model& model : {store.textEncoder(), store.durationPredictor(), store.vocoder()}) {
      EXPECT_EQ(model.configuration().computeUnits, c.units);
    }
    const auto choice = store.vectorEstimator(c.option.kind == VE::Kind::aneBucketed ? 15 : 2000);
    EXPECT_EQ(choice.model.bundlePath(), modelFolder() / c.estimator);
    EXPECT_EQ(choice.model.configuration().computeUnits, c.estimatorUnits);
    if (c.option.kind != VE::Kind::aneBucketed) {
      EXPECT_EQ(choice.paddedLength, 2000);
    }
  }
}

TEST_F(Supertonic3ModelStoreTest, Configuration) {
  const std::string warning = "Failed to decode tts.json (";
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no tts.json
    Supertonic3Config expected;
    bool warns;
  } cases[] = {
      {"absent", std::nullopt, Supertonic3Config::defaults(), false},
      {"custom",
       R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
       {{24000, 256}, {4, 16}}, false},
      {"no ttl", R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})", Supertonic3Config::defaults(), true},
      {"not json", "ae", Supertonic3Config::defaults(), true},
      {"zero chunk size",
       R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
       Supertonic3Config::defaults(), true},
      {"negative rate",
       R"({"ae": {"sample_rate": -1, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
       Supertonic3Config::defaults(), true},
      {"chunk beyond 32 bits",
       R"({"ae": {"sample_rate": 24000, "base_chunk_size": 1073741824}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}})",
       Supertonic3Config::defaults(), true},
      {"channels beyond 32 bits",
       R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 65536, "latent_dim": 65536}})",
       Supertonic3Config::defaults(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TemporaryDirectory mine;
    const fs::path folder = mine / "supertonic-3";
    kit.install(folder, names::requiredFiles(std::nullopt));
    fs::remove(folder / "tts.json");
    if (c.file) test_support::writeTextFile(folder / "tts.json", *c.file);
    Supertonic3ModelStore store(mine.path(), ml::ComputeUnits::all, VE::fp16Dynamic());
    const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
    EXPECT_EQ(store.config(), c.expected);
    EXPECT_EQ(test_support::loggedAtWarningOrAbove(log, warning), c.warns) << log;
    if (c.warns) {
      EXPECT_NE(log.find("); using compile-time defaults"), std::string::npos) << log;
    }
  }
}

TEST_F(Supertonic3ModelStoreTest, LifecycleAndFailures) {
  Supertonic3ModelStore store(std::nullopt, ml::ComputeUnits::all, VE::default_());
  using Kind = Supertonic3Error::Kind;
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { store.textEncoder(); }), Kind::notInitialized);
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { store.repoDir(); }), Kind::notInitialized);
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { store.vectorEstimator(10); }), Kind::notInitialized);
  store.loadIfNeeded();
  store.vectorEstimator(10);
  store.unload();
  for (const auto& access : std::vector<std::function<void()>>{[&] { store.textEncoder(); },
                                                               [&] { store.durationPredictor(); },
                                                               [&] { store.vocoder(); }}) {
    EXPECT_EQ(thrownKind<Supertonic3Error>(access), Kind::notInitialized);
  }
  EXPECT_EQ(store.repoDir(), modelFolder());
  // The bucket is loaded again on request; loadIfNeeded loads the rest again.
  store.vectorEstimator(10);
  EXPECT_EQ(kit.program(bucketFile(128)).loadCount(), 2);
  store.loadIfNeeded();
  EXPECT_EQ(kit.program(names::textEncoderFile).loadCount(), 2);

  // The vocoder vanishes while the first models load.
  test_support::TemporaryDirectory mine;
  kit.install(mine / "supertonic-3", names::requiredFiles(std::nullopt));
  kit.program(names::durationPredictorFile).setLoadHook([&] { fs::remove_all(mine / "supertonic-3" / names::vocoderFile); });
  Supertonic3ModelStore broken(mine.path(), ml::ComputeUnits::all, VE::fp16Dynamic());
  const auto missing = thrown<Supertonic3Error>([&] { broken.loadIfNeeded(); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::string(missing->what()), "Supertonic3 model file not found: Vocoder.mlmodelc");
  EXPECT_NO_THROW(broken.textEncoder());
  EXPECT_NO_THROW(broken.durationPredictor());
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { broken.vocoder(); }), Kind::notInitialized);
  kit.program(names::durationPredictorFile).setLoadHook(nullptr);

  // A model the runtime refuses.
  test_support::TemporaryDirectory other;
  kit.install(other / "supertonic-3", names::requiredFiles(std::nullopt));
  kit.program(names::vocoderFile).failLoads(ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  Supertonic3ModelStore corrupt(other.path(), ml::ComputeUnits::all, VE::fp16Dynamic());
  const auto refused = thrown<Supertonic3Error>([&] { corrupt.loadIfNeeded(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Kind::corruptedModel);
  EXPECT_EQ(refused->text(), "Vocoder.mlmodelc");
  kit.program(names::vocoderFile).failLoads(std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
