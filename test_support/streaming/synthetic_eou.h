#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/hub/fixture_hub.h"
#include "test_support/streaming/streaming_model_kit.h"
#include "test_support/streaming/streaming_script.h"

// The synthetic end-of-utterance family: a cache-aware streaming encoder, a
// prediction network, a joint network with the arg-max inside, and the fused
// prediction-and-joint model, with the real feature names and shapes.
//
//   streaming_encoder  "audio_signal" [1, 128, n] log-mel (as the recognizer's
//                      front end computes it per chunk) -> "encoded_output"
//                      [1, H, T], T = ceil(n * 160 / frameSamples), frame f
//                      holding the tone code the mel carries in samples
//                      [f * frameSamples, (f + 1) * frameSamples) of the chunk
//                      in every value; the caches come back changed: each
//                      "new_..." output is its input with 1 added to its first
//                      element, so they count the chunks they went through
//   decoder            "targets", "h_in", "c_in" -> "decoder" [1, 640, U]
//                      (the target in the last time step, NaN in the others)
//                      or [1, 640] when rank2Decoder, "h_out" counting the
//                      predictor's runs, "c_out" holding the target
//   joint_decision     "encoder_step", "decoder_step" -> "token_id" [1, 1, 1],
//                      the script's decision for (frame code, last token)
//   decoder_joint_decision_fused  both in one model
namespace test_support::streaming {

// The family's blank and end-of-utterance tokens.
inline constexpr int kEouBlank = 1026;
inline constexpr int kEouToken = 1024;
// The hub repository that holds one folder per chunk size ("160ms", ...),
// and the folder the models root keeps each chunk size in.
inline constexpr const char* kEouHubRepository = "Kestrelworks/parakeet-realtime-eou-120m-coreml";
inline constexpr const char* kEouLocalFolder = "parakeet-eou-streaming";

struct EouLayout {
  // Samples per encoder frame: 640 for the 160 ms chunks, 1280 otherwise.
  int frameSamples = 640;
  // Frames of the mel pre-cache.
  int preCacheFrames = 16;
  int encoderHidden = 512;
  // Time steps U of the prediction network's "decoder" output.
  int decoderSteps = 1;
  // "decoder" as [1, 640] instead of [1, 640, U].
  bool rank2Decoder = false;

  // The geometry of the 160, 320 and 1280 ms chunk sizes.
  static EouLayout ms160() { return {640, 16}; }
  static EouLayout ms320() { return {1280, 9}; }
  static EouLayout ms1280() { return {1280, 16}; }
};

class SyntheticEouModels : public StreamingModelKit {
 public:
  static inline const std::string encoderRole = "streaming_encoder";
  static inline const std::string decoderRole = "decoder";
  static inline const std::string jointRole = "joint_decision";
  static inline const std::string fusedRole = "decoder_joint_decision_fused";

  explicit SyntheticEouModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary = {},
                              EouLayout layout = {});

  const EouLayout& layout() const { return layout_; }
  const StreamingScript& script() const { return *script_; }
  const std::map<std::int64_t, std::string>& vocabulary() const { return vocabulary_; }

  const pml::Model& encoder() const { return model(encoderRole); }
  const pml::Model& decoder() const { return model(decoderRole); }
  const pml::Model& joint() const { return model(jointRole); }
  const pml::Model& fused() const { return model(fusedRole); }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return program(encoderRole); }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return program(decoderRole); }
  test_support::ml::ProgrammaticModel& jointProgram() const { return program(jointRole); }
  test_support::ml::ProgrammaticModel& fusedProgram() const { return program(fusedRole); }

  // The encoder output the streaming encoder gives for `codes` over `frames`
  // frames, [1, H, frames].
  pml::MultiArray encoderOutput(const std::vector<int>& codes, std::int64_t frames, bool padded = false) const;

  // Writes the bundles ("streaming_encoder.mlmodelc", "decoder.mlmodelc",
  // "joint_decision.mlmodelc" and, when asked,
  // "decoder_joint_decision_fused.mlmodelc") and "vocab.json" into `folder`,
  // creating it; returns it.
  std::filesystem::path install(const std::filesystem::path& folder, bool withFused = false) const;
  // install() into <modelsRoot>/parakeet-eou-streaming/<subdirectory>, where
  // a download from the hub puts a chunk size's files; returns that folder.
  std::filesystem::path installUnder(const std::filesystem::path& modelsRoot, const std::string& subdirectory,
                                     bool withFused = false) const;
  // The same files served by `hub` in the repository's folder
  // `subdirectory` ("160ms", "320ms" or "1280ms").
  void serve(test_support::FixtureHub& hub, const std::string& subdirectory, bool withFused = false) const;

 private:
  EouLayout layout_;
  std::shared_ptr<const StreamingScript> script_;
  std::map<std::int64_t, std::string> vocabulary_;
};

}  // namespace test_support::streaming
