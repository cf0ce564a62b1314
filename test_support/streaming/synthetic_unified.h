#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrelvox/download/unified_encoder_precision.h"
#include "platform/ml/data_type.h"
#include "test_support/streaming/streaming_model_kit.h"
#include "test_support/streaming/streaming_script.h"

// The synthetic unified family: the encoder, the prediction network and the
// single-step joint decision, with the real feature names and shapes.
//
//   encoder         "mel" [1, 128, n] normalised log-mel (as the unified front
//                   end computes it per window), "mel_length" [1] -> "encoder"
//                   [1, D, T] with T the three stride-2 subsamplings of n
//                   (769 mel frames give 97), frame f holding the tone code
//                   the mel carries in samples [f * frameSamples, (f + 1) *
//                   frameSamples) of the window in every value;
//                   "encoder_length" [1], the subsampled "mel_length" (768
//                   give 96)
//   decoder         "targets", "target_length", "h_in", "c_in" [layers, 1,
//                   hidden] -> "decoder" [1, 640, 1] holding the target,
//                   "h_out" counting the predictor's runs, "c_out" holding the
//                   target
//   joint_decision  "encoder_step" [1, D, 1], "decoder_step" -> "token_id"
//                   [1, 1, 1], the script's decision for (frame code, last
//                   token), and "token_prob" [1, 1, 1], tokenProbability() of
//                   it (a joint without it: UnifiedLayout::tokenProbOutput)
namespace test_support::streaming {

// The family's blank.
inline constexpr int kUnifiedBlank = 1024;

struct UnifiedLayout {
  int frameSamples = 1280;
  // Encoder width D.
  int encoderHidden = 1024;
  int decoderLayers = 2;
  int decoderHidden = 640;
  // Element type of "token_id": int32, or float32 as some conversions give.
  pml::DataType tokenIdType = pml::DataType::int32;
  // Whether the joint decision has a "token_prob" output.
  bool tokenProbOutput = true;
};

class SyntheticUnifiedModels : public StreamingModelKit {
 public:
  static inline const std::string encoderRole = "encoder";
  static inline const std::string decoderRole = "decoder";
  static inline const std::string jointRole = "joint_decision";

  // The context suffixes of the streaming encoders install() writes.
  static const std::vector<std::string>& contextSuffixes();

  explicit SyntheticUnifiedModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary = {},
                                  UnifiedLayout layout = {});

  const UnifiedLayout& layout() const { return layout_; }
  const StreamingScript& script() const { return *script_; }
  const std::map<std::int64_t, std::string>& vocabulary() const { return vocabulary_; }

  const pml::Model& encoder() const { return model(encoderRole); }
  const pml::Model& decoder() const { return model(decoderRole); }
  const pml::Model& joint() const { return model(jointRole); }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return program(encoderRole); }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return program(decoderRole); }
  test_support::ml::ProgrammaticModel& jointProgram() const { return program(jointRole); }

  // The "token_prob" the joint decision gives with `token`: distinct per
  // token, in (0, 1).
  static float tokenProbability(int token);
  // Encoder frames T of n mel frames (and valid frames of a "mel_length").
  static std::int64_t encoderFrames(std::int64_t melFrames);

  // The "encoder" output for `codes` over `frames` frames, [1, D, frames].
  pml::MultiArray encoderOutput(const std::vector<int>& codes, std::int64_t frames, bool padded = false) const;

  // Writes into `folder` (creating it) the streaming encoder of every
  // context suffix and the offline encoder, under their names for
  // `precision`, "parakeet_unified_decoder.mlmodelc",
  // "parakeet_unified_joint_decision_single_step.mlmodelc" and
  // "vocab.json"; returns the folder.
  std::filesystem::path install(
      const std::filesystem::path& folder,
      kestrelvox::UnifiedEncoderPrecision precision = kestrelvox::UnifiedEncoderPrecision::int8) const;

 private:
  UnifiedLayout layout_;
  std::shared_ptr<const StreamingScript> script_;
  std::map<std::int64_t, std::string> vocabulary_;
};

}  // namespace test_support::streaming
