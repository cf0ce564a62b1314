#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

// Synthetic models of whole-file diarization with the real tensor names,
// where voices are steady tones (as in SyntheticDiarizer):
//
//   "Segmentation": "audio" [n, 1, 160000] (n 1-32) -> "segments"
//     [n, 589, 7] log-domain scores: frame f spans samples f x 160000 / 589
//     to (f + 1) x 160000 / 589; the voices sounding there (the strongest two,
//     three with 8 or more classes), numbered by first appearance in the
//     window, give the powerset class, scored 0 against -20 for the rest.
//   "FBank": "audio" [1, 1, 160000] -> "fbank_features" [1, 589, V]: each
//     voice's tone amplitude per frame.
//   "Embedding": "fbank_features" [1, 589, V], "weights" [1, 589] ->
//     "embedding" [1, 256]: the unit vector of the voice with the largest
//     weighted amplitude (zeros when none sounds), optionally spread.
//   "PldaRho": "embeddings" [n, 256] -> "rho" [n, 128]: a fixed linear map
//     under which VBx with the kit's psi keeps the voices apart.
namespace test_support::diarizer {

class SyntheticOfflineDiarizer {
 public:
  static constexpr std::int64_t kWindow = 160000;
  static constexpr std::int64_t kFrames = 589;
  static constexpr std::int64_t kEmbedding = 256;
  static constexpr std::int64_t kRho = 128;
  // rho[j] = kRhoScale x (embedding[2j] + embedding[2j + 1]).
  static constexpr float kRhoScale = 30.0f;

  struct Options {
    std::vector<double> voices = {300.0, 500.0, 700.0, 900.0};
    // Relative size of a deterministic perturbation of every embedding, so
    // that clusters are not points (0: exact voice vectors).
    double spread = 0.0;
  };

  SyntheticOfflineDiarizer() : SyntheticOfflineDiarizer(Options{}) {}
  explicit SyntheticOfflineDiarizer(Options options);
  ~SyntheticOfflineDiarizer();
  SyntheticOfflineDiarizer(const SyntheticOfflineDiarizer&) = delete;
  SyntheticOfflineDiarizer& operator=(const SyntheticOfflineDiarizer&) = delete;

  test_support::ml::ProgrammaticModel& segmentation() const { return *segmentation_; }
  test_support::ml::ProgrammaticModel& fbank() const { return *fbank_; }
  test_support::ml::ProgrammaticModel& embedding() const { return *embedding_; }
  test_support::ml::ProgrammaticModel& pldaRho() const { return *pldaRho_; }
  const std::vector<double>& voices() const { return voices_; }
  // The psi the kit writes: 128 values.
  static std::vector<double> psi();

  // Segmentation knobs, each kept until changed.
  void setSegmentationClasses(std::int64_t classes);  // 7 by default
  void setTwoDimensionalSegmentation(bool on);        // [frames, classes]
  void setSegmentationWindowShortfall(std::int64_t windows);  // that many fewer windows than sent
  void setShortSegmentation(bool on);                 // one value fewer than the shape
  // PldaRho answers with this many rows fewer than it was sent.
  void setPldaRowShortfall(std::int64_t rows);
  // Every prediction of every model takes at least this long.
  void setCost(std::chrono::microseconds cost);
  // Whether the models record their calls (and input values).
  void setRecordCalls(bool record);
  // Processor time the predicting threads spent inside the kit's
  // predictions so far, in seconds (a prediction's own waiting, such as the
  // cost knob's, is not counted).
  double modelCpuSeconds() const;

  // "plda-parameters.json" holding `psi` as little-endian floats in Base64
  // with line breaks every 76 characters.
  static std::string pldaParametersJson(const std::vector<double>& psi);
  // Writes the four bundles and "plda-parameters.json" into `folder`
  // (created when missing) and returns it: the "speaker-diarization" folder
  // of a models directory, or the repository a fixture hub serves.
  std::filesystem::path install(const std::filesystem::path& folder) const;

 private:
  struct Knobs {
    std::mutex mutex;
    std::int64_t classes = 7;
    bool twoDimensional = false;
    std::int64_t windowShortfall = 0;
    bool shortOutput = false;
    std::int64_t pldaShortfall = 0;
    std::atomic<std::int64_t> modelCpuNanoseconds{0};
  };
  std::vector<double> voices_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::vector<std::string> names_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> segmentation_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> fbank_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> embedding_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> pldaRho_;
};

}  // namespace test_support::diarizer
