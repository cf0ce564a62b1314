#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/vad/fsmn_vad_models.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic FSMN model pair for tests, with the real feature names and
// shapes:
//   preprocessor  "waveform" [1, N] -> "features" [1, N / hop, 400]: every
//                 value of frame f is gain × the mean absolute sample of hop
//                 f (after undoing the × 32768), capped at 1
//   scorer        "feats" [1, B, 400] -> "scores" [1, B, 2]: [0, i, 0] is the
//                 silence probability 1 − (the frame's value), [0, i, 1] the
//                 value itself
// With the default gain of 1 a hop of constant 0.9 scores 0.1 (speech) and a
// silent hop 1.0. The scorer checks that the first and last values of each
// frame agree, so features copied out of order fail loudly.
namespace test_support::vad {

class SyntheticFsmnVad {
 public:
  SyntheticFsmnVad();
  ~SyntheticFsmnVad();
  SyntheticFsmnVad(const SyntheticFsmnVad&) = delete;
  SyntheticFsmnVad& operator=(const SyntheticFsmnVad&) = delete;

  // Knobs, applied from the next prediction on.
  void setGain(float gain);
  // Samples per frame of the preprocessor (160 by default).
  void setHop(std::int64_t hop);
  // The preprocessor answers at most this many frames per chunk.
  void limitFrames(std::optional<std::int64_t> frames);
  // The scorer answers only this many frames ([1, frames, 2]).
  void limitScoredFrames(std::optional<std::int64_t> frames);

  // Recorded calls, output omission and the other runtime knobs.
  test_support::ml::ProgrammaticModel& preprocessorProgram() const { return *preprocessor_; }
  test_support::ml::ProgrammaticModel& scorerProgram() const { return *scorer_; }

  // The loaded pair (the preprocessor for the CPU only, as the real load).
  kestrelvox::FsmnVadModels models() const;
  // Writes both bundles into `<modelsRoot>/fsmn-vad` and returns that folder.
  std::filesystem::path install(const std::filesystem::path& modelsRoot) const;

  struct Knobs {
    std::mutex mutex;
    float gain = 1.0f;
    std::int64_t hop = 160;
    std::optional<std::int64_t> frames;
    std::optional<std::int64_t> scoredFrames;
  };

 private:
  std::string prefix_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> preprocessor_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> scorer_;
  test_support::TemporaryDirectory bundles_;
};

// Samples whose consecutive 160-sample hops hold the given constants.
std::vector<float> constantHops(const std::vector<std::pair<float, std::size_t>>& runs);

}  // namespace test_support::vad
