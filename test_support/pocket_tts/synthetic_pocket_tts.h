#pragma once

#include <chrono>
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

// ---- Registered models ----

// Time spent in the kit's predict functions, over every kit model, since the
// last reset; `timed` adds a function's time to it.
ml::PredictFunction timed(ml::PredictFunction predict);
std::chrono::nanoseconds predictTime();
void resetPredictTime();

// A programmatic model registered under a name of its own and written as a
// bundle `bundleName` into `folder`; unregistered when it goes. The knobs
// (setFloat16Outputs, setStridedOutputs, omitOutput, replaceOutput,
// failOnCall, setCost) and the recorded calls are the programmatic model's.
class RegisteredModel {
 public:
  RegisteredModel(const fs::path& folder, const std::string& bundleName, pml::ModelDescription description,
                  ml::PredictFunction predict);
  ~RegisteredModel();
  RegisteredModel(const RegisteredModel&) = delete;
  RegisteredModel& operator=(const RegisteredModel&) = delete;

  const fs::path& bundle() const { return bundle_; }
  pml::Model load(const pml::ModelConfiguration& configuration = {}) const;
  ml::ProgrammaticModel& model() { return *model_; }
  const std::shared_ptr<ml::ProgrammaticModel>& shared() const { return model_; }
  // Writes the bundle again into another folder.
  fs::path writeBundle(const fs::path& folder, const std::string& bundleName) const;

 private:
  std::string name_;
  std::shared_ptr<ml::ProgrammaticModel> model_;
  fs::path bundle_;
};

// ---- The Mimi encoder of voice cloning ----

// "audio" [1, 1, 240000] → "conditioning" [1, 125, 1024]: value j of frame f
// is the mean of the frame's 1920 samples plus j / 1024.
class SyntheticMimiEncoder : public RegisteredModel {
 public:
  explicit SyntheticMimiEncoder(const fs::path& folder, const std::string& bundleName = "mimi_encoderv2.mlmodelc");

  // The frame values the encoder gives for `samples` (padded to 240000).
  static std::vector<float> expectedFrames(const std::vector<float>& samples, int frames);
};

// ---- The fused flow decoder ----

// How the flow decoder names its one output.
enum class FlowOutput { latentFinal, renamed, none };

// "transformer_out" [1, 1024], "latent_init" [1, 32] → "latent_final"
// [1, 32] = latent_init + transformer_out (first 32 values).
class SyntheticFlowDecoder : public RegisteredModel {
 public:
  explicit SyntheticFlowDecoder(const fs::path& folder, FlowOutput output = FlowOutput::latentFinal);
};

// ---- The Mimi decoder ----

// "latent" [1, 32] and the kit's state inputs → "audio_out" [1, 1, 1920],
// sample n = latent[0] · sin(2π · 440 · n / 24000) (a zero latent is
// silence), and every state output = its input + 1.
class SyntheticMimiDecoder : public RegisteredModel {
 public:
  explicit SyntheticMimiDecoder(const fs::path& folder, MimiOutputNames names = MimiOutputNames::renamed);
  static float expectedSample(float latent0, int n);
};

}  // namespace test_support::pocket_tts
