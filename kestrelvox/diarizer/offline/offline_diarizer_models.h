#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// The loaded model set of whole-file diarization: segmentation, filter-bank
// features, weighted embedding, PLDA projection and the PLDA psi vector.
// Copies share the models.
class OfflineDiarizerModels {
 public:
  OfflineDiarizerModels(platform::ml::Model segmentationModel, platform::ml::Model fbankModel,
                        platform::ml::Model embeddingModel, platform::ml::Model pldaRhoModel,
                        std::vector<double> pldaPsi, double compilationDuration);

  const platform::ml::Model& segmentationModel() const { return segmentationModel_; }
  const platform::ml::Model& fbankModel() const { return fbankModel_; }
  const platform::ml::Model& embeddingModel() const { return embeddingModel_; }
  const platform::ml::Model& pldaRhoModel() const { return pldaRhoModel_; }
  const std::vector<double>& pldaPsi() const { return pldaPsi_; }
  // Seconds load() took, downloads included.
  double compilationDuration() const { return compilationDuration_; }

  // The engine's models directory (the diarizer repository's folder lies in it).
  static std::filesystem::path defaultModelsDirectory();

  // Makes sure the diarizer repository's files are in `from` (default:
  // defaultModelsDirectory()) + "speaker-diarization", downloading what is
  // missing, and loads them: the filter-bank model on the CPU only, the
  // others on the configuration's compute units (all without one). The
  // hub's recovery applies to both loads. Throws the hub's errors,
  // OfflineDiarizationError::modelNotLoaded naming a missing model, or the
  // errors of loadPLDAPsi.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                    const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // The psi vector of the first "plda-parameters.json" found at the top of
  // `directory` or in its "speaker-diarization", "speaker-diarization-coreml"
  // or "speaker-diarization-offline" folder: the little-endian 32-bit floats
  // of tensors.psi.data_base64 (Base64, characters outside the alphabet
  // skipped), widened. Throws OfflineDiarizationError::processingFailed for
  // no file, a missing or mistyped member or fewer than 4 bytes; the file's
  // read error or the JSON parser's error as they are.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);

 private:
  platform::ml::Model segmentationModel_;
  platform::ml::Model fbankModel_;
  platform::ml::Model embeddingModel_;
  platform::ml::Model pldaRhoModel_;
  std::vector<double> pldaPsi_;
  double compilationDuration_;
};

}  // namespace kestrelvox
