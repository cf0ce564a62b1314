#pragma once

#include <filesystem>

#include "kestrelvox/download/download_config.h"
#include "platform/ml/model.h"

// The two compiled models of the FSMN voice activity detector: a preprocessor
// (waveform to frame features, CPU only) and a scorer (features to per-frame
// class scores, CPU and Neural Engine), installed from the hub and loaded
// from the family folder "fsmn-vad".
namespace kestrelvox {

struct FsmnVadModels {
  platform::ml::Model preprocessor;
  platform::ml::Model scorer;

  // download(false), then load from the folder it returns.
  static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // Returns the family folder; see ModelRecord::download.
  static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
  // Throws ASRError::processingFailed("FSMN-VAD model not found: <name>"),
  // the preprocessor looked for first.
  static FsmnVadModels load(const std::filesystem::path& folder);
  // Both compiled bundles present and complete (packages alone do not count).
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace kestrelvox
