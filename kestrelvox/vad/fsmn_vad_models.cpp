#include "kestrelvox/vad/fsmn_vad_models.h"

#include "kestrelvox/asr/shared/model_record.h"
#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const ModelRecord& record() {
  static const ModelRecord instance({Repo::fsmnVad, "FSMN-VAD", "FsmnVadModels"});
  return instance;
}

}  // namespace

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  return record().download(force, ModelNames::FsmnVad::requiredModels(), std::nullopt, {}, progressHandler);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
  const ModelRecord& models = record();
  ml::Model preprocessor = models.loadModel(ModelNames::FsmnVad::preprocessor, folder, ml::ComputeUnits::cpuOnly);
  ml::Model scorer = models.loadModel(ModelNames::FsmnVad::scorer, folder, ml::ComputeUnits::cpuAndNeuralEngine);
  models.logger().info("Loaded FSMN-VAD models");
  return {std::move(preprocessor), std::move(scorer)};
}

bool FsmnVadModels::modelsExist(const fs::path& folder) {
  return ModelRecord::modelsExist(folder, ModelNames::FsmnVad::requiredModels());
}

}  // namespace kestrelvox
