#include "kestrelvox/diarizer/offline/segmentation/offline_segmentation_processor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/signpost.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"
#include "kestrelvox/speaker/vdsp_operations.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace ml = platform::ml;
using platform::sys::formatFixed;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxBatch = 32;
constexpr std::size_t kPowersetEntries = 8;
constexpr std::size_t kLocalSpeakers = 3;
// Active local speakers of each powerset class.
constexpr std::array<std::array<bool, 3>, kPowersetEntries> kPowerset = {{{false, false, false},
                                                                          {true, false, false},
                                                                          {false, true, false},
                                                                          {false, false, true},
                                                                          {true, true, false},
                                                                          {true, false, true},
                                                                          {false, true, true},
                                                                          {true, true, true}}};
constexpr std::array<double, 9> kThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double millisecondsOf(SteadyClock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string shapeText(const ml::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The output read as scores, with its name: "segments", else "log_probs",
// else the first array among the outputs' (sorted) names.
std::pair<std::string, ml::MultiArray> selectOutput(const ml::DictionaryFeatureProvider& output) {
  for (const char* name : {"segments", "log_probs"}) {
    if (ml::MultiArray array = output.multiArray(name)) return {name, array};
  }
  for (const auto& [name, value] : output.features()) {
    if (value.type() == ml::FeatureType::multiArray) return {name, value.multiArrayValue()};
  }
  std::string names = "[";
  for (const auto& [name, value] : output.features()) names += (names.size() > 1 ? ", \"" : "\"") + name + "\"";
  throw OfflineDiarizationError::processingFailed(
      "Segmentation model missing expected multiarray output. Available: " + names + "]");
}

struct Diagnostics {
  std::array<double, kPowersetEntries> probabilitySums{};
  std::array<std::int64_t, kPowersetEntries> topClassCounts{};
  std::int64_t speechFrames = 0;
  double winningSum = 0, winningMin = 1.0, winningMax = 0.0, emptyClassSum = 0;
  std::array<std::int64_t, kThresholds.size()> thresholdCounts{};
  std::int64_t maskSpeechFrames = 0;
};

// The analysis windows of a source, one after another: a window that
// overlaps the one before keeps the shared samples and reads only the new
// ones; samples past the end are zeros.
class WindowReader {
 public:
  WindowReader(const AudioSampleSource& source, std::int64_t chunkSize, std::int64_t stepSize)
      : source_(source),
        totalSamples_(source.sampleCount()),
        chunkSize_(chunkSize),
        stepSize_(stepSize),
        window_(static_cast<std::size_t>(chunkSize), 0.0f) {}

  // The window that starts at `start`.
  const std::vector<float>& read(std::int64_t start) {
    if (previousStart_ < 0 || stepSize_ >= chunkSize_ || start != previousStart_ + stepSize_) {
      const std::int64_t count = std::max<std::int64_t>(0, std::min(totalSamples_ - start, chunkSize_));
      source_.copySamples(window_.data(), start, count);
      std::fill(window_.begin() + count, window_.end(), 0.0f);
    } else {
      const std::int64_t kept = chunkSize_ - stepSize_;
      std::copy(window_.begin() + stepSize_, window_.end(), window_.begin());
      const std::int64_t from = start + kept;
      const std::int64_t count = std::max<std::int64_t>(0, std::min(stepSize_, totalSamples_ - from));
      source_.copySamples(window_.data() + kept, from, count);
      std::fill(window_.begin() + kept + count, window_.end(), 0.0f);
    }
    previousStart_ = start;
    return window_;
  }

 private:
  const AudioSampleSource& source_;
  const std::int64_t totalSamples_;
  const std::int64_t chunkSize_;
  const std::int64_t stepSize_;
  std::vector<float> window_;
  std::int64_t previousStart_ = -1;
};

struct ScoresShape {
  std::int64_t frames = 0;
  std::int64_t classes = 0;
};

// The frames and classes of the scores of a batch of `n` windows: [batch,
// frames, classes] or [frames, classes]; a shape that leaves windows or
// values out is refused.
ScoresShape checkedShape(const ml::MultiArray& scores, std::int64_t n) {
  const ml::Shape& shape = scores.shape();
  std::int64_t batch = 1, frames = 0, classes = 0;
  if (shape.size() == 3) {
    batch = shape[0];
    frames = shape[1];
    classes = shape[2];
  } else if (shape.size() == 2) {
    frames = shape[0];
    classes = shape[1];
  } else {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
  }
  if (frames < 1 || classes < 1) {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
  }
  // Windows the model left out would be stretches of audio nobody diarizes.
  if (batch < n) {
    throw OfflineDiarizationError::processingFailed("Segmentation model returned " + std::to_string(batch) +
                                                    " windows for a batch of " + std::to_string(n));
  }
  if (scores.count() < n * frames * classes) {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
  }
  return {frames, classes};
}

// One window's scores (F frames of C classes at `x0`) as log probabilities
// and the local speakers' weights of its most likely class per frame, with
// the diagnostics counted.
std::pair<FlatMatrix<float>, FlatMatrix<float>> decodeWindow(const float* x0, std::size_t F, std::size_t C,
                                                             float onset, Diagnostics& diagnostics) {
  const std::size_t tracked = std::min(C, kPowersetEntries);
  FlatMatrix<float> windowLogProbs(F, C);
  FlatMatrix<float> weights(F, kLocalSpeakers, 0.0f);
  for (std::size_t f = 0; f < F; ++f) {
    const std::span<const float> x(x0 + f * C, C);
    std::size_t top = 0;
    for (std::size_t c = 1; c < C; ++c) {
      if (x[c] > x[top]) top = c;
    }
    const float lse = VDSPOperations::logSumExp(x);
    auto row = windowLogProbs.row(f);
    for (std::size_t c = 0; c < C; ++c) row[c] = x[c] - lse;
    const double emptyProbability = std::exp(static_cast<double>(row[0]));
    for (std::size_t c = 0; c < tracked; ++c) diagnostics.probabilitySums[c] += std::exp(row[c]);
    if (top < kPowersetEntries) ++diagnostics.topClassCounts[top];
    const std::size_t decoded = std::min(top, kPowersetEntries - 1);
    bool speech = false;
    for (std::size_t s = 0; s < kLocalSpeakers; ++s) {
      if (kPowerset[decoded][s]) {
        weights(f, s) = 1.0f;
        speech = true;
      }
    }
    if (speech) {
      const double winning = std::exp(static_cast<double>(row[decoded]));
      ++diagnostics.speechFrames;
      diagnostics.winningSum += winning;
      diagnostics.winningMin = std::min(diagnostics.winningMin, winning);
      diagnostics.winningMax = std::max(diagnostics.winningMax, winning);
      for (std::size_t t = 0; t < kThresholds.size(); ++t) {
        if (winning >= kThresholds[t]) ++diagnostics.thresholdCounts[t];
      }
      diagnostics.emptyClassSum += emptyProbability;
    }
    if (std::clamp(1.0 - emptyProbability, 0.0, 1.0) >= onset) ++diagnostics.maskSpeechFrames;
  }
  return {std::move(windowLogProbs), std::move(weights)};
}

void logSpeakerFrameCounts(const FlatMatrix<float>& weights, std::size_t F, float onset, const AppLogger& logger) {
  std::array<std::int64_t, kLocalSpeakers> counts{};
  for (std::size_t f = 0; f < F; ++f) {
    for (std::size_t s = 0; s < kLocalSpeakers; ++s) counts[s] += weights(f, s) >= onset ? 1 : 0;
  }
  logger.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) +
               ", " + std::to_string(counts[2]) + "]");
}

void logDiagnostics(const Diagnostics& diagnostics, const SegmentationOutput& output, const AppLogger& logger) {
  const std::int64_t counted = std::accumulate(diagnostics.topClassCounts.begin(), diagnostics.topClassCounts.end(),
                                               std::int64_t{0});
  if (counted > 0) {
    const std::int64_t speech = counted - diagnostics.topClassCounts[0];
    logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" +
                 std::to_string(counted) + " speechRatio=" +
                 formatFixed(static_cast<double>(speech) / static_cast<double>(counted), 3) + " avgNonSpeechProb=" +
                 formatFixed(diagnostics.probabilitySums[0] / static_cast<double>(counted), 3));
  }
  const std::int64_t allFrames = output.numFrames * output.numChunks;
  if (allFrames >= 1) {
    logger.debug("Segmentation mask speech frames = " + std::to_string(diagnostics.maskSpeechFrames) + " / " +
                 std::to_string(allFrames) + " (ratio=" +
                 formatFixed(static_cast<double>(diagnostics.maskSpeechFrames) / static_cast<double>(allFrames), 3) +
                 ", speechSeconds\u2248" +
                 formatFixed(static_cast<double>(diagnostics.maskSpeechFrames) * output.frameDuration, 1) + "s)");
  }
  if (diagnostics.speechFrames > 0) {
    const auto count = static_cast<double>(diagnostics.speechFrames);
    logger.debug("Winning speaker probability stats: count=" + std::to_string(diagnostics.speechFrames) +
                 ", avg=" + formatFixed(diagnostics.winningSum / count, 3) + ", min=" +
                 formatFixed(diagnostics.winningMin, 3) + ", max=" + formatFixed(diagnostics.winningMax, 3));
    std::string distribution = "Winning probability distribution ";
    for (std::size_t t = 0; t < kThresholds.size(); ++t) {
      distribution += (t ? ", \u2265" : "\u2265") + formatFixed(kThresholds[t], 3) + ":" +
                      std::to_string(diagnostics.thresholdCounts[t]);
    }
    logger.debug(distribution);
    logger.debug("Empty-class probability on speech frames: avg=" + formatFixed(diagnostics.emptyClassSum / count, 3));
  }
}

}  // namespace

void emitProfileLog(std::string_view message, const AppLogger& logger) {
  std::string line = "[Profiling] ";
  line.append(message).push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
  const std::int64_t totalSamples = audioSource.sampleCount();
  if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t chunkSize = config.samplesPerWindow();
  const std::int64_t stepSize = config.samplesPerStep();
  if (chunkSize < 1 || chunkSize > (std::int64_t{1} << 40)) {
    throw OfflineDiarizationError::invalidConfiguration("segmentation window of " + std::to_string(chunkSize) +
                                                        " samples is out of range");
  }
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                std::to_string(stepSize) + ", totalSamples=" + std::to_string(totalSamples));
  const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
  const double windowSeconds = config.segmentation.windowDurationSeconds;
  const float onset = config.segmentation.speechOnsetThreshold;

  warmUp(segmentationModel, chunkSize, stop);

  SegmentationOutput output;
  output.numSpeakers = static_cast<std::int64_t>(kLocalSpeakers);
  WindowReader reader(audioSource, chunkSize, stepSize);
  bool stopped = false;
  std::int64_t chunkIndex = 0;
  std::int64_t filledWindows = 0;
  SteadyClock::duration prepareTotal{}, predictionTotal{};
  Diagnostics diagnostics;

  const std::int64_t windowCount = (totalSamples + stepSize - 1) / stepSize;
  if (windowCount < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
  for (std::int64_t first = 0; first < windowCount; first += static_cast<std::int64_t>(kMaxBatch)) {
    checkCancellation(stop);
    const auto n = static_cast<std::int64_t>(std::min<std::int64_t>(kMaxBatch, windowCount - first));
    const auto prepareStart = SteadyClock::now();
    const ml::MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize), {n, 1, chunkSize},
        ml::DataType::float32);
    float* rows = input.dataAs<float>();
    const std::int64_t rowStride = input.strides().front();
    for (std::int64_t i = 0; i < n; ++i) {
      const std::vector<float>& window = reader.read((first + i) * stepSize);
      std::copy(window.begin(), window.end(), rows + i * rowStride);
      ++filledWindows;
    }
    prepareTotal += SteadyClock::now() - prepareStart;

    checkCancellation(stop);
    const auto predictionStart = SteadyClock::now();
    ml::DictionaryFeatureProvider prediction;
    {
      const SignpostInterval interval("Segmentation Model Prediction");
      prediction = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}), {}, stop);
    }
    predictionTotal += SteadyClock::now() - predictionStart;

    const std::pair<std::string, ml::MultiArray> selected = selectOutput(prediction);
    const std::string& outputName = selected.first;
    const ml::MultiArray& scores = selected.second;
    const auto [frames, classes] = checkedShape(scores, n);
    const double frameDuration = windowSeconds / static_cast<double>(frames);
    // The classes index the powerset table: 7 of them (at most two local
    // speakers at once) or all 8. Any other count means another model, whose
    // classes would be decoded as speakers they do not stand for.
    if (const auto count = static_cast<std::size_t>(classes); count != kPowersetEntries - 1 && count != kPowersetEntries) {
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model returned " + std::to_string(classes) + " classes per frame; its powerset of " +
          std::to_string(kLocalSpeakers) + " local speakers has " + std::to_string(kPowersetEntries - 1) + " or " +
          std::to_string(kPowersetEntries));
    }
    const std::vector<float> values = scores.toFloatVector();
    requireFiniteOutput(std::span(values).first(static_cast<std::size_t>(n * frames * classes)),
                        "Segmentation model output " + outputName);
    const auto C = static_cast<std::size_t>(classes);
    const auto F = static_cast<std::size_t>(frames);
    for (std::int64_t w = 0; w < n; ++w) {
      const std::int64_t start = (first + w) * stepSize;
      auto [windowLogProbs, weights] =
          decodeWindow(values.data() + static_cast<std::size_t>(w) * F * C, F, C, onset, diagnostics);
      if (chunkIndex == 0) logSpeakerFrameCounts(weights, F, onset, logger_);
      SegmentationChunk chunk{chunkIndex, static_cast<double>(start) / sampleRate, frameDuration,
                              std::move(windowLogProbs), std::move(weights)};
      if (chunkHandler && !stopped && chunkHandler(chunk) == SegmentationChunkContinuation::stop) stopped = true;
      output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
      output.logProbs.push_back(std::move(chunk.logProbs));
      output.speakerWeights.push_back(std::move(chunk.speakerWeights));
      ++chunkIndex;
    }
    output.numFrames = frames;
    output.frameDuration = frameDuration;
    checkCancellation(stop);
  }
  output.numChunks = chunkIndex;

  logDiagnostics(diagnostics, output, logger_);
  if (filledWindows > 0) {
    const double prepareMs = millisecondsOf(prepareTotal);
    const double predictionMs = millisecondsOf(predictionTotal);
    const auto windows = static_cast<double>(filledWindows);
    const std::string line = "Segmentation timings: windows=" + std::to_string(filledWindows) + " prepareTotal=" +
                             formatFixed(prepareMs, 2) + "ms (perWindow=" + formatFixed(prepareMs / windows, 4) +
                             "ms) predictionTotal=" + formatFixed(predictionMs, 2) + "ms (perWindow=" +
                             formatFixed(predictionMs / windows, 4) + "ms)";
    logger_.debug(line);
    static const AppLogger profilingLogger("OfflineSegmentation");
    emitProfileLog(line, profilingLogger);
  }
  return output;
}

// One prediction on a silent window before the real ones, so that the first
// batch does not pay for the model's set-up; a failure here only costs the
// warm start.
void OfflineSegmentationProcessor::warmUp(const ml::Model& segmentationModel, std::int64_t chunkSize,
                                          std::stop_token stop) const {
  try {
    const ml::MultiArray warmup = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_warmup_" + std::to_string(chunkSize), {1, 1, chunkSize}, ml::DataType::float32);
    warmup.fill(0);
    segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", warmup}}), {}, stop);
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }
}

}  // namespace kestrelvox
