#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrelvox/diarizer/diarizer_types.h"
#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_models.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// (windows segmented so far, estimated total windows).
using OfflineProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

// The expensive half of a diarization run: the segmentation and the
// embeddings of one recording, which can be clustered any number of times.
class PreparedDiarization {
 public:
  PreparedDiarization(std::shared_ptr<const AudioSampleSource> audioSource, SegmentationOutput segmentation,
                      std::vector<TimedEmbedding> timedEmbeddings, double audioLoadingSeconds,
                      double segmentationSeconds, double embeddingExtractionSeconds, double prepareWallSeconds)
      : audioSource_(std::move(audioSource)),
        segmentation_(std::move(segmentation)),
        timedEmbeddings_(std::move(timedEmbeddings)),
        audioLoadingSeconds_(audioLoadingSeconds),
        segmentationSeconds_(segmentationSeconds),
        embeddingExtractionSeconds_(embeddingExtractionSeconds),
        prepareWallSeconds_(prepareWallSeconds) {}

  std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings_.size()); }
  std::int64_t segmentationChunkCount() const { return segmentation_.numChunks; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double prepareWallSeconds() const { return prepareWallSeconds_; }

 private:
  friend class OfflineDiarizerManager;

  std::shared_ptr<const AudioSampleSource> audioSource_;
  SegmentationOutput segmentation_;
  std::vector<TimedEmbedding> timedEmbeddings_;
  double audioLoadingSeconds_;
  double segmentationSeconds_;
  double embeddingExtractionSeconds_;
  double prepareWallSeconds_;
};

// Whole-file speaker diarization: prepare (segmentation and embedding
// extraction side by side), then cluster (AHC, VBx, speaker-count
// constraints, assignment, reconstruction). Installing or preparing models
// is serialised; preparing and clustering only read shared state.
class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  // Installs loaded models, replacing earlier ones.
  void initialize(OfflineDiarizerModels models);

  // Loads the models (nothing to do when installed, unless forced) from
  // `directory` (default: the engine's models directory), then prewarms
  // them. A failed first load that the hub would cure by downloading again
  // purges the repository folder and loads once more; any other failure is
  // rethrown with the cache kept.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false, std::stop_token stop = {});

  bool hasModels() const;

  PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds = 0,
                              const OfflineProgressCallback& progressCallback = nullptr, std::stop_token stop = {});
  PreparedDiarization prepare(std::vector<float> audio, const OfflineProgressCallback& progressCallback = nullptr,
                              std::stop_token stop = {});

  DiarizationResult cluster(const PreparedDiarization& prepared) const;

  DiarizationResult process(std::vector<float> audio, const OfflineProgressCallback& progressCallback = nullptr,
                            std::stop_token stop = {});
  DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                            const OfflineProgressCallback& progressCallback = nullptr, std::stop_token stop = {});
  // An audio file in any format the platform decodes, converted to the
  // configured rate into a temporary file that is removed on every path.
  DiarizationResult process(const std::filesystem::path& audioFile,
                            const OfflineProgressCallback& progressCallback = nullptr, std::stop_token stop = {});

 private:
  // prepare() of audio already known to hold only finite samples, under a
  // validated configuration: a file's reader refuses the others as it goes,
  // so scanning the whole file once more would only cost time.
  PreparedDiarization prepareFinite(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                    const OfflineProgressCallback& progressCallback, std::stop_token stop);

  std::optional<OfflineDiarizerModels> models() const;
  void purgeDiarizerRepo(const std::filesystem::path& base) const;
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const platform::ml::Model& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  mutable std::mutex modelsMutex_;
  std::optional<OfflineDiarizerModels> models_;
  std::mutex preparationMutex_;
};

}  // namespace kestrelvox
