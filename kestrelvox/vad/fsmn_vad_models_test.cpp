#include "kestrelvox/vad/fsmn_vad_models.h"

#include <gtest/gtest.h>

#include "test_support/model_records/model_record_kit.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::records::RecordFamily;

TEST(FsmnVadModels, ModelRecord) {
  RecordFamily family{
      .label = "FSMN-VAD",
      .repo = Repo::fsmnVad,
      .bundles = {{"FsmnVadPreprocessor", ml::ComputeUnits::cpuOnly},
                  {"FsmnVad", ml::ComputeUnits::cpuAndNeuralEngine}},
      .files = {},
      .notFoundPrefix = "FSMN-VAD model not found: ",
      .download = [](bool force) { return FsmnVadModels::download(force); },
      .modelsExist = [](const std::filesystem::path& folder) { return FsmnVadModels::modelsExist(folder); },
      .load =
          [](const std::filesystem::path& folder) {
            FsmnVadModels models = FsmnVadModels::load(folder);
            return std::vector<ml::Model>{models.preprocessor, models.scorer};
          },
  };
  test_support::records::checkModelRecord(family);
}

}  // namespace
}  // namespace kestrelvox
