#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic Silero-like voice activity model for tests, with the real
// feature names and shapes:
//   inputs   "audio_input" [1, 4160] (64 context samples, then the chunk),
//            "hidden_state" [1, 128], "cell_state" [1, 128]
//   outputs  "vad_output" [1, 1]: gain × the RMS of the chunk's 4096 samples
//            (positions 64...4159 of "audio_input"), capped at 1;
//            "new_hidden_state" [1, 128] = hidden_state + 1, so it counts the
//            chunks since the state was zero;
//            "new_cell_state" [1, 128] = cell_state.
// With the default gain of 1 a chunk holding the constant v in [0, 1] reads
// exactly v, so tests script probabilities with constant chunks. Every call
// is recorded by the programmatic model (see program().calls()).
namespace test_support::vad {

namespace pml = platform::ml;

inline constexpr int kChunkSamples = 4096;
inline constexpr int kContextSamples = 64;
inline constexpr int kStateSize = 128;

// Samples whose i-th 4096-sample chunk holds probabilities[i] throughout.
std::vector<float> constantChunks(const std::vector<float>& probabilities);

class SyntheticSileroVad {
 public:
  // `probabilityOutputName` renames the probability output (for example
  // "Silero_VAD_OUTPUT_0").
  explicit SyntheticSileroVad(std::string probabilityOutputName = "vad_output");
  ~SyntheticSileroVad();
  SyntheticSileroVad(const SyntheticSileroVad&) = delete;
  SyntheticSileroVad& operator=(const SyntheticSileroVad&) = delete;

  const std::string& probabilityOutputName() const { return probabilityOutputName_; }

  // Knobs, applied from the next prediction on.
  void setGain(float gain);
  // The output comes back as [1, count] holding its first `count` values.
  void shortenOutput(const std::string& name, std::int64_t count);
  // The output is left out.
  void omitOutput(const std::string& name) { program_->omitOutput(name); }
  // Every prediction takes at least `cost`.
  void setCost(std::chrono::microseconds cost) { program_->setCost(cost); }

  // The implementation: recorded calls, call counts, injected faults.
  test_support::ml::ProgrammaticModel& program() const { return *program_; }

  // A model loaded from a bundle in this object's own folder.
  pml::Model model(pml::ComputeUnits computeUnits = pml::ComputeUnits::cpuOnly) const;

  // Writes the bundle "silero-vad-unified-256ms-v6.2.1.mlmodelc" into
  // `<modelsRoot>/silero-vad` and returns that folder.
  std::filesystem::path install(const std::filesystem::path& modelsRoot) const;

 private:
  struct Knobs {
    std::mutex mutex;
    float gain = 1.0f;
    std::map<std::string, std::int64_t> shortened;
  };

  std::string probabilityOutputName_;
  std::string registeredName_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> program_;
  test_support::TemporaryDirectory bundles_;
};

}  // namespace test_support::vad
