#include "kestrelvox/diarizer/diarizer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;
using SteadyClock = std::chrono::steady_clock;

namespace {

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A frame whose activities sum to this much or more is overlapped speech.
constexpr float kOverlapActivity = 2.0f;
constexpr float kActiveThreshold = 0.3f;
constexpr float kActiveThresholdBesideOther = 0.15f;
constexpr float kMagnitudeDivisor = 10.0f;
constexpr float kSingleEmbeddingActivity = 10.0f;

struct ChunkLayout {
  std::int64_t chunkSize = 0;
  std::int64_t step = 0;
};

// Chunk and overlap in whole seconds (halves away from zero). Settings the
// models cannot honour are refused rather than giving wrong times, unsegmented
// audio or a loop that never advances.
ChunkLayout chunkLayout(const DiarizerConfig& config, int sampleRate) {
  const auto refuse = [](const std::string& why) { throw DiarizerError::processingFailed(why); };
  if (sampleRate != DiarizerManager::modelSampleRate) {
    refuse("Unsupported sample rate " + std::to_string(sampleRate) + " Hz; the diarizer models take " +
           std::to_string(DiarizerManager::modelSampleRate) + " Hz");
  }
  if (!std::isfinite(config.chunkDuration) || !std::isfinite(config.chunkOverlap)) {
    refuse("Invalid chunk settings: chunkDuration " + formatFloat(config.chunkDuration) + ", chunkOverlap " +
           formatFloat(config.chunkOverlap));
  }
  const double chunkSeconds = std::round(static_cast<double>(config.chunkDuration));
  const double overlapSeconds = std::round(static_cast<double>(config.chunkOverlap));
  const double windowSeconds = static_cast<double>(DiarizerManager::segmentationWindow) / sampleRate;
  if (chunkSeconds > windowSeconds) {
    refuse("chunkDuration " + formatFloat(config.chunkDuration) + " gives " + formatDouble(chunkSeconds) +
           " s chunks, longer than the " + formatDouble(windowSeconds) + " s segmentation window");
  }
  if (overlapSeconds < 0.0) {
    refuse("chunkOverlap " + formatFloat(config.chunkOverlap) + " is negative; audio between chunks would be skipped");
  }
  if (chunkSeconds - overlapSeconds <= 0.0) {
    refuse("chunkDuration " + formatFloat(config.chunkDuration) + " with chunkOverlap " +
           formatFloat(config.chunkOverlap) + " gives no step between chunks (" + formatDouble(chunkSeconds) +
           " s chunks, " + formatDouble(overlapSeconds) + " s overlap)");
  }
  const auto chunkSize = static_cast<std::int64_t>(chunkSeconds) * sampleRate;
  const auto overlap = static_cast<std::int64_t>(overlapSeconds) * sampleRate;
  return {chunkSize, chunkSize - overlap};
}

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel());
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

std::optional<ml::Model> DiarizerManager::segmentationModel() const {
  if (!models_) return std::nullopt;
  return models_->segmentationModel();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
  if (!models_) throw DiarizerError::notInitialized();
  const ChunkLayout layout = chunkLayout(config_, sampleRate);
  if (!std::isfinite(atTime)) {
    throw DiarizerError::processingFailed("Invalid atTime " + formatDouble(atTime) +
                                          "; every turn time would be undefined");
  }
  // One NaN makes every embedding of its chunk NaN, and the speakers merge.
  if (auto problem = nonFiniteSampleProblem(samples)) throw DiarizerError::invalidAudioData(*problem);
  // The models of this moment serve the whole call.
  const DiarizerModels models = *models_;

  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(layout.chunkSize, 1)), 0.0f);
  ChunkTimings sums;
  std::vector<TimedSpeakerSegment> turns;
  const auto total = static_cast<std::int64_t>(samples.size());
  for (std::int64_t start = 0; start < total; start += layout.step) {
    const std::int64_t end = std::min(start + layout.chunkSize, total);
    const double offset = atTime + static_cast<double>(start) / sampleRate;
    const ChunkTimings timings =
        processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                                        offset, models, layout.chunkSize, buffer, turns);
    sums.segmentation += timings.segmentation;
    sums.embeddingExtraction += timings.embeddingExtraction;
    sums.speakerClustering += timings.speakerClustering;
    if (progressHandler) {
      progressHandler(static_cast<double>(std::min(start + layout.step, total)) / static_cast<double>(total));
    }
  }
  if (progressHandler) progressHandler(1.0);

  // Nothing is left to do after the chunks; the stage is kept in the timings.
  const auto postStart = SteadyClock::now();
  const double postProcessing = secondsBetween(postStart, SteadyClock::now());

  DiarizationResult result;
  result.segments = std::move(turns);
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> speakers;
    for (const auto& [id, speaker] : speakerManager_.speakerDatabase()) speakers.emplace(id, speaker.currentEmbedding);
    result.speakerDatabase = std::move(speakers);
    result.timings = PipelineTimings(models.compilationDuration(), 0.0, sums.segmentation, sums.embeddingExtraction,
                                     sums.speakerClustering, postProcessing);
  }
  return result;
}

DiarizerManager::ChunkTimings DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, double chunkOffset, const DiarizerModels& models, std::int64_t chunkSize,
    std::vector<float>& buffer, std::vector<TimedSpeakerSegment>& turns) {
  ChunkTimings timings;
  const auto chunkStart = SteadyClock::now();
  const auto size = static_cast<std::size_t>(chunkSize);
  if (buffer.size() != size) buffer.assign(size, 0.0f);
  platform::dsp::clear(buffer.data(), buffer.size());
  platform::dsp::copy(chunk.data(), buffer.data(), std::min(chunk.size(), size));

  const SegmentationResult segments =
      segmentationProcessor_.getSegments(buffer, models.segmentationModel(), segmentationWindow).segments;
  const std::vector<SpeakerActivity>& frames = segments.front();
  const auto embeddingStart = SteadyClock::now();
  timings.segmentation = secondsBetween(chunkStart, embeddingStart);
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();

  // Overlapped frames would blend two voices into one embedding.
  std::vector<std::vector<float>> masks(3, std::vector<float>(frames.size(), 0.0f));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const SpeakerActivity& frame = frames[f];
    if (frame[0] + frame[1] + frame[2] >= kOverlapActivity) continue;
    for (std::size_t k = 0; k < 3; ++k) masks[k][f] = frame[k];
  }
  const std::vector<std::vector<float>> embeddings =
      embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
  const auto clusteringStart = SteadyClock::now();
  timings.embeddingExtraction = secondsBetween(embeddingStart, clusteringStart);

  const std::array<float, 3> activities = calculateSpeakerActivities(frames);
  std::vector<std::string> speakerIds(3);
  for (std::size_t k = 0; k < 3; ++k) {
    if (!(activities[k] > config_.minActiveFramesCount)) continue;
    if (k >= embeddings.size() || !validateEmbedding(embeddings[k])) continue;
    const float speechDuration = activities[k] * static_cast<float>(frameStep);
    if (const std::optional<Speaker> speaker = speakerManager_.assignSpeaker(embeddings[k], speechDuration)) {
      speakerIds[k] = speaker->id();
    }
  }
  timings.speakerClustering = secondsBetween(clusteringStart, SteadyClock::now());

  createTimedSegments(frames, SlidingWindow{chunkOffset}, embeddings, speakerIds, activities, turns);
  return timings;
}

std::array<float, 3> DiarizerManager::calculateSpeakerActivities(const std::vector<SpeakerActivity>& frames) {
  std::array<float, 3> activities{};
  for (const SpeakerActivity& frame : frames) {
    for (std::size_t k = 0; k < 3; ++k) activities[k] += frame[k];
  }
  return activities;
}

void DiarizerManager::createTimedSegments(const std::vector<SpeakerActivity>& frames, const SlidingWindow& window,
                                          const std::vector<std::vector<float>>& embeddings,
                                          const std::vector<std::string>& speakerIds,
                                          const std::array<float, 3>& activities,
                                          std::vector<TimedSpeakerSegment>& turns) const {
  const std::size_t first = turns.size();
  const std::size_t frameCount = frames.size();
  const auto time = [&](std::size_t k) { return window.start + window.step * static_cast<double>(k); };

  for (std::size_t j = 0; j < 3; ++j) {
    if (!(activities[j] >= config_.minActiveFramesCount)) continue;
    const auto close = [&](std::size_t a, std::size_t b) {
      if (j >= speakerIds.size() || speakerIds[j].empty() || j >= embeddings.size()) return;
      if (static_cast<float>(time(b) - time(a)) < config_.minSpeechDuration) return;
      const std::vector<float>& embedding = embeddings[j];
      const float magnitude = std::sqrt(platform::dsp::sumOfSquares(embedding.data(), embedding.size()));
      const float quality =
          (activities[j] / static_cast<float>(b - a)) * std::min(magnitude / kMagnitudeDivisor, 1.0f);
      turns.emplace_back(speakerIds[j], embedding, static_cast<float>(time(a)), static_cast<float>(time(b)), quality);
    };
    bool inRun = false;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < frameCount; ++i) {
      const SpeakerActivity& frame = frames[i];
      bool otherSpeaking = false;
      for (std::size_t other = 0; other < 3; ++other) {
        if (other != j && frame[other] > kActiveThreshold) otherSpeaking = true;
      }
      const bool active = frame[j] > (otherSpeaking ? kActiveThresholdBesideOther : kActiveThreshold);
      if (active && !inRun) {
        inRun = true;
        runStart = i;
      } else if (!active && inRun) {
        close(runStart, i);
        inRun = false;
      }
    }
    if (inRun) close(runStart, frameCount);
  }
  std::stable_sort(turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds() < b.startTimeSeconds();
                   });
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> from) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  if (auto problem = nonFiniteSampleProblem(from)) throw DiarizerError::invalidAudioData(*problem);
  const ml::FeatureDescription* segments = models_->segmentationModel().description().output("segments");
  if (segments == nullptr || !segments->multiArrayConstraint || segments->multiArrayConstraint->shape.size() < 2 ||
      segments->multiArrayConstraint->shape[1] < 1) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const auto frames = static_cast<std::size_t>(segments->multiArrayConstraint->shape[1]);
  const std::vector<std::vector<float>> embeddings =
      embeddingExtractor_->getEmbeddings(from, {std::vector<float>(frames, 1.0f)}, kSingleEmbeddingActivity);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return embeddings.front();
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

}  // namespace kestrelvox
