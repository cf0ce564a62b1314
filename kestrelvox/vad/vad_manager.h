#pragma once

#include <filesystem>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/vad/vad_types.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"

// The Silero voice activity detector: one compiled model, obtained from the
// model hub, turning 16 kHz mono audio into one speech probability per chunk
// of 4096 samples (256 ms) while carrying the model's recurrent state from
// chunk to chunk.
//
// Thread-safe: one mutex serialises the operations that run the model, since
// they share the pooled input arrays. `config` is immutable and read without
// it.
namespace kestrelvox {

class VadManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int chunkSize = 4096;
  // Context samples in front of each chunk, plus the chunk.
  static constexpr int modelInputLength = VadState::contextLength + chunkSize;

  // Selects the constructor that builds a manager without a model.
  struct SkipModelLoading {};
  static constexpr SkipModelLoading skipModelLoading{};

  // Loads the model through the model hub from
  // getDefaultBaseDirectory()/"Models", downloading it when missing (with the
  // hub's one-time purge and re-download). The hub's failures are thrown
  // unchanged; VadError::modelLoadingFailed when the bundle is not among
  // the loaded models.
  explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                      const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // The same with `modelDirectory` as the base folder.
  VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Uses `vadModel` as given.
  VadManager(VadConfig config, platform::ml::Model vadModel);
  // No model: isAvailable() is false and processing a sample fails with
  // VadError::notInitialized.
  explicit VadManager(SkipModelLoading, VadConfig config = VadConfig::defaultConfig());

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  const VadConfig config;
  const VadConfig& currentConfig() const { return config; }

  bool isAvailable() const;

  // One result per chunk, in order. Files and buffers are converted to 16 kHz
  // mono first (conversion failures are thrown unchanged); samples must
  // already be 16 kHz mono. No samples give no results, even without a
  // model. A failing chunk fails the whole call. Audio holding a NaN or
  // infinite sample throws VadError::invalidAudioData naming the first one
  // by its place in the audio given (a file's or buffer's frame, before any
  // conversion), before the model runs; so do segmentSpeech,
  // segmentSpeechAudio, processChunk and processStreamingChunk, whose chunk
  // is the audio given.
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const platform::audio::PCMBuffer& buffer);
  std::vector<VadResult> process(std::span<const float> samples);

  // One chunk with `inputState` (the initial state when absent). The chunk is
  // brought to 4096 samples: longer ones are cut, shorter ones are extended by
  // repeating their last sample (an empty one becomes silence).
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

  // Speech segments of 16 kHz mono samples: the chunk loop, then the ranges
  // of its probabilities. Durations of `config` that are negative, not finite
  // (only maxSpeechDuration may be +inf) or too large for a sample count
  // throw std::invalid_argument before the model runs.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  // Segments from chunk results in order; no results or no samples give none.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // The samples each segment covers.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

  // Padded speech ranges [start, end) in samples from one probability per
  // 4096-sample chunk. Pure: reads only its arguments.
  struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SampleRange&) const = default;
  };
  static std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                           std::int64_t audioLengthSamples, float threshold,
                                                           const VadSegmentationConfig& config);

  // The speech threshold and the negative threshold that segmentation and
  // streaming apply under `config`.
  struct Thresholds {
    float speech = 0;
    float negative = 0;
  };
  Thresholds thresholds(const VadSegmentationConfig& config) const;

  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  // One streaming step: runs the model on `chunk` with `state`'s model state
  // and reports at most one speech start or end. On failure `state` is
  // untouched, so the caller can retry with it. Times are in seconds rounded
  // to `timeResolution` decimals when `returnSeconds`; a resolution whose
  // power of ten is not a finite positive double throws
  // std::invalid_argument before the model runs.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config = VadSegmentationConfig(),
                                        bool returnSeconds = false, int timeResolution = 1);

  // The application-support folder followed by "Kestrelvox".
  static std::filesystem::path getDefaultBaseDirectory();

  // The first of `names` that is an exact feature name holding an array;
  // otherwise, name by name, the first feature (in the provider's name
  // order) whose lower-cased name contains the lower-cased name and holds an
  // array. A null handle when nothing matches.
  static platform::ml::MultiArray featureValue(const platform::ml::FeatureProvider& provider,
                                               const std::vector<std::string>& matchingSubstrings);

 private:
  struct ModelStep {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };

  // The configuration's durations as sample counts, checked at use because
  // the fields are assignable after construction.
  struct SampleCounts {
    std::int64_t minSpeech = 0;
    std::int64_t minSilence = 0;
    std::int64_t padding = 0;
    std::int64_t minSilenceAtMaxSpeech = 0;
    // Absent when maxSpeechDuration is +inf.
    std::optional<std::int64_t> maxSpeech;
  };
  static SampleCounts sampleCounts(const VadSegmentationConfig& config);

  void loadUnifiedModel(const std::filesystem::path& baseDirectory, const DownloadProgressHandler& progressHandler,
                        std::stop_token stop);
  void logInitialized(std::chrono::steady_clock::time_point start) const;
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  // The two below expect `mutex_` to be held.
  VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
  ModelStep processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                const platform::ml::Model& model);

  AppLogger logger_{"VadManager"};
  AudioConverter audioConverter_;
  mutable std::mutex mutex_;
  ANEMemoryOptimizer memoryOptimizer_;
  // Set during construction only.
  std::optional<platform::ml::Model> vadModel_;
  // A short chunk brought to 4096 samples; reused so the loop does not
  // allocate per chunk.
  std::vector<float> paddedChunk_;
};

}  // namespace kestrelvox
