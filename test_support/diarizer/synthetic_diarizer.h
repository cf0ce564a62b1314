#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/ml/programmatic_model.h"

// Synthetic diarizer models with the real feature names, where "voices" are
// steady tones at fixed frequencies, so a recording of alternating tones is
// a multi-speaker recording with a known answer.
//
//   segmentation "audio" float32 [1, 1, 160000] -> "segments" [1, 589, 7]:
//     frame f covers samples f × 270 to f × 270 + 990 and is scored by each
//     voice's tone amplitude (Goertzel). The voices above kVoiceThreshold,
//     the strongest two at most, numbered in order of first appearance
//     within the window (three at most), give a one-hot powerset class.
//   embedding "waveform" [3, 160000], "mask" [3, F] -> "embedding" [3, 256]:
//     row r is voiceEmbedding() of the voice strongest over row r's masked
//     frames of waveform row r, zeros for an empty mask or no voice there.
namespace test_support::diarizer {

// The amplitude of the tone whose Goertzel coefficient is `coefficient` in
// samples [begin, end) of `samples` (16 kHz).
double toneAmplitude(const float* samples, std::int64_t begin, std::int64_t end, double coefficient);
// The Goertzel coefficient of each voice frequency at 16 kHz.
std::vector<double> toneCoefficients(const std::vector<double>& voices);
// The powerset class of the local speakers (0-based, at most three) active
// in a frame: 0 none, 1-3 one, 4 {0, 1}, 5 {0, 2}, 6 {1, 2}, 7 all three.
int powersetClass(const std::vector<int>& locals);

class SyntheticDiarizer {
 public:
  static constexpr std::int64_t kWindow = 160000;
  static constexpr std::int64_t kFrames = 589;
  static constexpr std::int64_t kHop = 270;
  static constexpr std::int64_t kFrameLength = 990;
  static constexpr std::int64_t kClasses = 7;
  static constexpr std::int64_t kEmbeddingLength = 256;
  // Tone amplitude above which a voice counts as speaking in a frame.
  static constexpr double kVoiceThreshold = 0.1;

  struct Options {
    std::vector<double> voices = {300.0, 500.0, 700.0, 900.0};
    // The shape the segmentation model declares for "segments" (absent: no
    // multi-array constraint at all).
    std::optional<platform::ml::Shape> declaredSegmentsShape = platform::ml::Shape{1, kFrames, kClasses};
  };

  SyntheticDiarizer() : SyntheticDiarizer(Options{}) {}
  explicit SyntheticDiarizer(Options options);
  ~SyntheticDiarizer();
  SyntheticDiarizer(const SyntheticDiarizer&) = delete;
  SyntheticDiarizer& operator=(const SyntheticDiarizer&) = delete;

  test_support::ml::ProgrammaticModel& segmentation() const { return *segmentation_; }
  test_support::ml::ProgrammaticModel& embedding() const { return *embedding_; }
  const std::vector<double>& voices() const { return voices_; }

  // The fixed 256-value unit vector of a voice.
  static std::vector<float> voiceEmbedding(double frequency);
  // A recording of (voice frequency, seconds) turns at 16 kHz, amplitude
  // 0.5; a frequency of 0 is silence.
  static std::vector<float> recording(const std::vector<std::pair<double, double>>& turns);

  // Knobs; each applies to every later call until reset with std::nullopt.
  // The segmentation answers with one-hot scores of these classes, frame by
  // frame (frames past the list: class 0), whatever the audio.
  void setClasses(std::optional<std::vector<int>> classes);
  // The segmentation answers with exactly these scores, shaped [1, n / 7, 7].
  void setScores(std::optional<std::vector<float>> scores);
  // "segments" comes back in this shape, the computed scores laid in as far
  // as they fit.
  void setSegmentsShape(std::optional<platform::ml::Shape> shape);
  // "embedding" rows hold this many values (the embedding cut or padded).
  void setEmbeddingLength(std::optional<std::int64_t> length);
  // Every prediction of both models takes at least this long.
  void setCost(std::chrono::microseconds cost);
  // Whether both models record their calls (and input values).
  void setRecordCalls(bool record);

  // Wall time spent inside both models' predictions so far, in seconds.
  double modelSeconds() const;

  // Writes "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc"
  // into `folder` (created when missing) and returns it.
  std::filesystem::path install(const std::filesystem::path& folder) const;

 private:
  struct Knobs {
    std::mutex mutex;
    std::optional<std::vector<int>> classes;
    std::optional<std::vector<float>> scores;
    std::optional<platform::ml::Shape> segmentsShape;
    std::optional<std::int64_t> embeddingLength;
    std::atomic<std::int64_t> modelNanoseconds{0};
  };
  std::vector<double> voices_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::string segmentationName_;
  std::string embeddingName_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> segmentation_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> embedding_;
};

}  // namespace test_support::diarizer
