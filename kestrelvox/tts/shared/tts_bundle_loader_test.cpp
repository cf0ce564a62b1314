#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>

#include "kestrelvox/tts/shared/tts_bundle_loader.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Corrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ml::Model load(const std::filesystem::path& folder, const std::string& name, const AppLogger* logger = nullptr,
               std::stop_token stop = {}) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
  return loadTtsBundle(
      folder, name, configuration, [](const std::string& missing) { return NotFound(missing); },
      [](const std::string& broken, const std::string& why) { return Corrupted(broken + " | " + why); }, logger, stop);
}

TEST(TtsBundleLoaderTest, LoadsAndReportsInTheEnginesErrors) {
  test_support::TemporaryDirectory folder;
  auto program = std::make_shared<test_support::ml::ProgrammaticModel>(ml::ModelDescription{},
                                                                        [](auto&, auto&) { return test_support::ml::Outputs{}; });
  test_support::ml::ScopedModelRegistration registration("tts-bundle-loader-model", program);
  test_support::ml::writeBundle(folder.path(), "model.mlmodelc", "tts-bundle-loader-model");

  const AppLogger logger("TtsBundleLoaderTest");
  const std::string log = test_support::captureLog([&] {
    EXPECT_EQ(load(folder.path(), "model.mlmodelc", &logger).configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
  });
  EXPECT_NE(log.find("Loaded model.mlmodelc"), std::string::npos) << log;

  try {
    load(folder.path(), "absent.mlmodelc");
    ADD_FAILURE();
  } catch (const NotFound& error) {
    EXPECT_EQ(std::string(error.what()), "absent.mlmodelc");
  }

  program->failLoads(ml::ModelLoadError::Kind::corruptBundle, "weights truncated");
  try {
    load(folder.path(), "model.mlmodelc");
    ADD_FAILURE();
  } catch (const Corrupted& error) {
    EXPECT_EQ(std::string(error.what()), "model.mlmodelc | weights truncated");
  }

  program->failLoads(std::nullopt);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(load(folder.path(), "model.mlmodelc", nullptr, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace kestrelvox
