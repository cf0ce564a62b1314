#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/audio_validation.h"
#include "kestrelvox/diarizer/diarizer_models.h"
#include "kestrelvox/diarizer/diarizer_types.h"
#include "kestrelvox/diarizer/embedding_extractor.h"
#include "kestrelvox/diarizer/segmentation_processor.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "kestrelvox/speaker/speaker.h"
#include "kestrelvox/speaker/speaker_manager.h"

// Who spoke when: cuts 16 kHz mono audio into chunks, finds up to three
// local speakers per chunk with the segmentation model, embeds each one and
// matches it against the in-memory speaker database, so a voice keeps its id
// from chunk to chunk and from call to call.
//
// No lock: the holder serializes calls.
namespace kestrelvox {

class DiarizerManager {
 public:
  using ProgressHandler = std::function<void(double)>;

  // The segmentation model's window, whatever the configuration.
  static constexpr std::int64_t segmentationWindow = 160000;
  static constexpr int modelSampleRate = 16000;
  static constexpr double frameStep = 0.016875;
  static constexpr double frameDuration = 0.0619375;

  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

  // Takes the models and a new embedding extractor on their embedding model,
  // replacing any earlier ones.
  void initialize(DiarizerModels models);
  // Releases the models; the extractor and the speaker database stay.
  void cleanup();

  bool isAvailable() const { return models_.has_value(); }
  std::optional<platform::ml::Model> segmentationModel() const;

  const DiarizerConfig& config() const { return config_; }
  SegmentationProcessor& segmentationProcessor() { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }

  // Speaker turns of `samples`, chunk by chunk, times shifted by `atTime`.
  // Progress after each chunk and 1.0 once at the end. Throws
  // DiarizerError::notInitialized without models, processingFailed for
  // settings it cannot honour (a sample rate other than 16000, non-finite
  // chunk settings, chunks longer than the segmentation window, an overlap
  // below 0 or not below the chunk, a non-finite `atTime`), invalidAudioData
  // naming the first sample that is not finite, all before any work; model
  // and extractor errors end the call with no result, while the speaker
  // database keeps what earlier chunks changed.
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = modelSampleRate,
                                               double atTime = 0.0, const ProgressHandler& progressHandler = {});

  // One embedding of the whole audio. Throws DiarizerError::notInitialized,
  // invalidAudioData naming the first sample that is not finite,
  // processingFailed when the segmentation model declares no frame count,
  // embeddingExtractionFailed when nothing comes back.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> from);

  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
  }
  bool validateEmbedding(std::span<const float> embedding) const {
    return audioValidation_.validateEmbedding(embedding);
  }

  // Loads known speakers into the database, keeping stored ones (mode skip)
  // and permanent records.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embeddingExtraction = 0;
    double speakerClustering = 0;
  };
  struct SlidingWindow {
    double start = 0;
    double duration = frameDuration;
    double step = frameStep;
  };

  ChunkTimings processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                               const DiarizerModels& models, std::int64_t chunkSize,
                                               std::vector<float>& buffer,
                                               std::vector<TimedSpeakerSegment>& turns);
  static std::array<float, 3> calculateSpeakerActivities(const std::vector<SpeakerActivity>& frames);
  void createTimedSegments(const std::vector<SpeakerActivity>& frames, const SlidingWindow& window,
                           const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
                           const std::array<float, 3>& activities, std::vector<TimedSpeakerSegment>& turns) const;

  AppLogger logger_{"Diarizer"};
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  ANEMemoryOptimizer memoryOptimizer_;
  SpeakerManager speakerManager_;
};

}  // namespace kestrelvox
