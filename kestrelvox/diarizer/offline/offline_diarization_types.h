#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/diarizer/offline/flat_matrix.h"

// The records the stages of whole-file diarization hand to each other.
namespace kestrelvox {

// One decoded segmentation window.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;  // window start: start sample / sample rate
  double frameDuration = 0;       // seconds per output frame
  FlatMatrix<float> logProbs;        // frames x classes, normalised log-probabilities
  FlatMatrix<float> speakerWeights;  // frames x 3, activity of each local speaker
};

// The whole recording's segmentation: one table of each kind per window.
struct SegmentationOutput {
  std::vector<FlatMatrix<float>> logProbs;        // per window: frames x classes
  std::vector<FlatMatrix<float>> speakerWeights;  // per window: frames x numSpeakers
  std::int64_t numChunks = 0;
  std::int64_t numFrames = 0;
  std::int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;  // window starts in seconds
  double frameDuration = 0;
};

// The embedding of one local speaker in one window.
struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;  // first frame whose weight exceeds 0.001
  std::int64_t endFrame = 0;    // last such frame, inclusive
  std::vector<float> frameWeights;
  double startTime = 0;  // window offset + startFrame x frame duration
  double endTime = 0;    // window offset + (endFrame + 1) x frame duration
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

// The result of VBx refinement and of the speaker-count adjustment.
struct VBxOutput {
  static constexpr double activeClusterEpsilon = 1e-7;

  FlatMatrix<double> gamma;  // training embeddings x clusters
  std::vector<double> pi;    // one weight per cluster
  std::vector<std::vector<std::int64_t>> hardClusters;
  std::vector<std::vector<double>> centroids;  // empty unless the count adjustment made them
  std::int64_t numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<std::int64_t> originalClusterCount;

  // Entries of pi above activeClusterEpsilon (NaN does not count); numClusters when pi is empty.
  std::int64_t activeClusterCount() const;
  // Distinct row-wise argmax columns of gamma (lowest index on ties), or
  // activeClusterCount() when gamma has no entries.
  std::int64_t assignedClusterCount() const;
};

// The one error type of whole-file diarization; what() is the description.
class OfflineDiarizationError : public std::runtime_error {
 public:
  enum class Kind { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

  static OfflineDiarizationError modelNotLoaded(std::string name) { return {Kind::modelNotLoaded, std::move(name)}; }
  static OfflineDiarizationError invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, std::move(message)};
  }
  static OfflineDiarizationError invalidBatchSize(std::string message) {
    return {Kind::invalidBatchSize, std::move(message)};
  }
  static OfflineDiarizationError processingFailed(std::string message) {
    return {Kind::processingFailed, std::move(message)};
  }
  static OfflineDiarizationError exportFailed(std::string message) { return {Kind::exportFailed, std::move(message)}; }
  static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The text payload; empty for noSpeechDetected.
  const std::string& message() const noexcept { return message_; }
  static std::string describe(Kind kind, const std::string& message);

 private:
  OfflineDiarizationError(Kind kind, std::string message)
      : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// Throws processingFailed "<output> holds a value that is not finite at index
// <i>" for the first NaN or infinity: a model answering with one would
// otherwise end in turns that look plausible and mean nothing.
void requireFiniteOutput(std::span<const float> values, std::string_view output);
void requireFiniteOutput(std::span<const double> values, std::string_view output);

}  // namespace kestrelvox
