#include "kestrelvox/diarizer/camp_plus_models.h"

#include "kestrelvox/asr/shared/model_record.h"
#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::CampPlus;

namespace {

const ModelRecord& record() {
  static const ModelRecord instance({Repo::campPlus, "CAM++", "CampPlusModels"});
  return instance;
}

}  // namespace

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  return record().download(force, names::requiredModels(), std::nullopt, {}, progressHandler);
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
  const ModelRecord& models = record();
  ml::Model preprocessor = models.loadModel(names::preprocessor, folder, ml::ComputeUnits::cpuOnly);
  ml::Model model = models.loadModel(names::model, folder, ml::ComputeUnits::cpuAndGPU);
  models.logger().info("Loaded CAM++ speaker-embedding models");
  return {std::move(preprocessor), std::move(model)};
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

bool CampPlusModels::modelsExist(const fs::path& folder) {
  return ModelRecord::modelsExist(folder, names::requiredModels());
}

}  // namespace kestrelvox
