#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

// The non-streaming Sortformer model's geometry: windows of 384 output
// frames (3,072 mel frames, 30.72 s) of which consecutive ones share
// overlapOutputFrames.
struct OfflineSortformerConfig {
  static constexpr std::int64_t windowOutputFrames = 384;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;

  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  std::int64_t overlapOutputFrames = 100;

  static constexpr std::int64_t windowMelFrames() { return windowOutputFrames * subsamplingFactor; }
  static constexpr float frameDurationSeconds() {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  // fp16 with an overlap of 100 frames.
  static const OfflineSortformerConfig offlineV2_1;

  bool operator==(const OfflineSortformerConfig&) const = default;
};

inline const OfflineSortformerConfig OfflineSortformerConfig::offlineV2_1{};

// The loaded offline model with its two reused input tensors ("mel"
// [1, 128, 3072] feature-major, "mel_length" [1]). Copies share both.
class OfflineSortformerModels {
 public:
  OfflineSortformerModels(const OfflineSortformerConfig& config, platform::ml::Model main,
                          double compilationDuration);

  // Compiles `modelPath` first unless it is a compiled bundle (".mlmodelc").
  static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                      platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);
  static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                     std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                                     platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                                     const DownloadProgressHandler& progressHandler = {});

  // One window: `melTimeMajor` frame-major (melFeatures per frame), of which
  // the first validMelFrames count (the rest of the window is zero). Returns
  // all "speaker_preds" values. Throws SortformerError::inferenceFailed when
  // the output is missing; the runtime's prediction error passes on.
  std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames,
                                std::stop_token stop = {}) const;

  const platform::ml::Model& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  const OfflineSortformerConfig& config() const { return config_; }

 private:
  platform::ml::Model mainModel_;
  double compilationDuration_ = 0;
  OfflineSortformerConfig config_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::MultiArray melArray_;
  platform::ml::MultiArray melLengthArray_;
};

// Diarizes a whole recording in one call: one log-mel sequence cut into
// overlapping windows, each window's slots matched to the slots already
// placed over the shared frames, the merged probabilities turned into turns
// on a new timeline. Safe to call from any thread; one call runs at a time.
class OfflineSortformerDiarizer {
 public:
  // No timeline configuration: DiarizerTimelineConfig::defaults(4, 0.08).
  explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1,
                                     std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  const OfflineSortformerConfig& config() const { return config_; }
  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
  bool isAvailable() const;

  void initialize(const std::filesystem::path& modelPath,
                  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);
  void initializeFromHuggingFace(platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                 const DownloadProgressHandler& progressHandler = {});
  void initialize(OfflineSortformerModels models);

  // Samples at `sourceSampleRate` (none: already 16 kHz). A new timeline
  // every call; empty audio gives an empty one. Throws
  // SortformerError::notInitialized without models, invalidAudioData naming
  // the first sample that is not finite; converter, model and
  // timeline errors pass on, and a stop ends with CancellationError.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate = std::nullopt,
                                                    std::stop_token stop = {});
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::stop_token stop = {});

 private:
  AppLogger logger_;
  OfflineSortformerConfig config_;
  DiarizerTimelineConfig timelineConfig_;
  mutable std::mutex mutex_;
  AudioMelSpectrogram melSpectrogram_;
  std::optional<OfflineSortformerModels> models_;
};

}  // namespace kestrelvox
