#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/model.h"
#include "platform/ml/model_description.h"
#include "test_support/ml/programmatic_model.h"

// Synthetic PocketTTS models for tests: programmatic models with the real
// feature names and shapes of each build, computing simple functions of
// their inputs that tests can check.
namespace test_support::pocket_tts {

namespace fs = std::filesystem;
namespace pml = platform::ml;

// ---- Output descriptions ----

// A transformer model's outputs as the gpu builds name them: per layer i a
// cache "new_cache_<2i+1>_<...>" [2, 1, 512, 16, 64] and a position
// "new_offset_<2i+1>" [1]; a flow-LM step adds "transformer_out" [1, 1, 1024]
// and "eos_logit" [1, 1, 1]. Outputs are listed in an order shuffled by
// `seed` (0 keeps layer order).
std::vector<pml::FeatureDescription> gpuTransformerOutputs(int layers, bool flowLM, unsigned seed = 1);

// The Mimi decoder's state inputs in canonical order with the kit's small
// shapes (one of them, "res0_conv1_prev", has a zero dimension).
struct MimiState {
  std::string name;
  pml::Shape shape;
};
const std::vector<MimiState>& mimiStates();

// How the Mimi decoder's state outputs are named: like their inputs, or
// "var_<100 + canonical position>" (matched by shape and number).
enum class MimiOutputNames { sameAsInputs, renamed };

// "latent" [1, 32] and the state inputs; "audio_out" [1, 1, 1920] and one
// output per state input.
pml::ModelDescription mimiDecoderDescription(MimiOutputNames names);

// ---- The Mimi encoder of voice cloning ----

// "audio" [1, 1, 240000] → "conditioning" [1, 125, 1024]: value j of frame f
// is the mean of the frame's 1920 samples plus j / 1024. Its knobs
// (setFloat16Outputs, setStridedOutputs) are the programmatic model's.
class SyntheticMimiEncoder {
 public:
  explicit SyntheticMimiEncoder(const fs::path& folder);
  ~SyntheticMimiEncoder();
  SyntheticMimiEncoder(const SyntheticMimiEncoder&) = delete;
  SyntheticMimiEncoder& operator=(const SyntheticMimiEncoder&) = delete;

  const fs::path& bundle() const { return bundle_; }
  pml::Model load() const;
  ml::ProgrammaticModel& model() { return *model_; }

  // The frame values the encoder gives for `samples` (padded to 240000).
  static std::vector<float> expectedFrames(const std::vector<float>& samples, int frames);

 private:
  std::string name_;
  std::shared_ptr<ml::ProgrammaticModel> model_;
  fs::path bundle_;
};

}  // namespace test_support::pocket_tts
