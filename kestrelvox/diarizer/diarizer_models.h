#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

// The loaded model set of the chunked diarizer: the segmentation model (who
// of three local speakers talks in each frame of a 10-second window) and the
// speaker-embedding model, from the hub's "speaker-diarization" folder or
// from two local bundles.
namespace kestrelvox {

// Kept as a name of its own; it has no members.
struct CoreMLDiarizer {};

class DiarizerModels {
 public:
  DiarizerModels(platform::ml::Model segmentationModel, platform::ml::Model embeddingModel,
                 double compilationDuration);

  const platform::ml::Model& segmentationModel() const { return segmentationModel_; }
  const platform::ml::Model& embeddingModel() const { return embeddingModel_; }
  // Seconds the loading took (downloading included when the hub downloaded).
  double compilationDuration() const { return compilationDuration_; }

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const ModelNames::NameSet& requiredModelNames();
  // <models root>/speaker-diarization.
  static std::filesystem::path defaultModelsDirectory();
  // Low-precision accumulation allowed; all compute units, or CPU and Neural
  // Engine when the environment holds a variable named "CI" (any value).
  static platform::ml::ModelConfiguration defaultConfiguration();

  // Makes sure both bundles are in `to` (downloading what is missing through
  // the hub, which works in the folder's parent) and loads them with the
  // configuration's compute units. Throws std::invalid_argument when the
  // folder is not named "speaker-diarization" (the hub would fill a sibling
  // folder instead), DiarizerError::modelDownloadFailed when the hub returns
  // without one of the models, and the hub's errors unchanged.
  static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                 const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                         const std::optional<platform::ml::ModelConfiguration>& configuration =
                                             std::nullopt,
                                         const DownloadProgressHandler& progressHandler = {},
                                         std::stop_token stop = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                             const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Loads two compiled bundles without any network access; loading errors
  // pass through unchanged.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

 private:
  platform::ml::Model segmentationModel_;
  platform::ml::Model embeddingModel_;
  double compilationDuration_;
};

}  // namespace kestrelvox
