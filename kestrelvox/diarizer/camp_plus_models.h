#pragma once

#include <filesystem>

#include "kestrelvox/download/download_config.h"
#include "platform/ml/model.h"

// The two CAM++ speaker-embedding models: a front end (samples to acoustic
// features, CPU only) and the embedding network (features to the embedding,
// CPU and GPU), installed from the hub into the family folder "campplus".
namespace kestrelvox {

struct CampPlusModels {
  platform::ml::Model preprocessor;
  platform::ml::Model model;

  // Returns the family folder; see ModelRecord::download.
  static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
  // Throws ASRError::processingFailed("CAM++ model not found: <name>"), the
  // front end looked for first.
  static CampPlusModels load(const std::filesystem::path& folder);
  static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // Both compiled bundles present and complete.
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace kestrelvox
