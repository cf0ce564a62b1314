#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/paraformer/paraformer_models.h"
#include "platform/ml/data_type.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/offline_asr/coded_audio.h"

// A synthetic Paraformer model set for tests, with the real feature names
// and shapes, over coded audio (coded_audio.h):
//   preprocessor  "waveform" [1, N] -> "features" [1, N / 960, 560] carrying
//                 each frame's code
//   encoder       "speech" [1, B, 560], "speech_lengths" -> "enc_out"
//                 [1, B, 512], every value of row i the code of frame i
//   CIF alphas    "enc_out" -> "alphas" [1, B]: per run of frames with one
//                 non-zero code, 1.0 on its first frame (or 0.5 on each of
//                 its first two frames); 0 elsewhere
//   decoder       "enc" [1, 512, 512], "elen", "ac" [1, 128, 512], "tn" ->
//                 "logits" [1, 128, V]: position k peaks at the code "ac" row
//                 k carries (rounded), the blank 0 past "tn"
// A frame code is the token id it stands for. The vocabulary holds "<blank>",
// "<s>" and "</s>" at ids 0-2 and the pieces the test gives; V is one past
// the largest id.
namespace test_support::offline_asr {

class SyntheticParaformer {
 public:
  enum class AlphaScript { firstFrame, twoHalves };

  // `pieces`: id (3 or more) -> piece.
  explicit SyntheticParaformer(std::map<int, std::string> pieces);
  ~SyntheticParaformer();
  SyntheticParaformer(const SyntheticParaformer&) = delete;
  SyntheticParaformer& operator=(const SyntheticParaformer&) = delete;

  // Knobs, applied from the next prediction on.
  void setAlphaScript(AlphaScript script);
  // "alphas" holds these values (then zeros) instead of the script's.
  void setAlphas(std::optional<std::vector<float>> alphas);
  // The preprocessor answers this many frames, whatever the audio's length.
  void setFeatureFrames(std::optional<std::int64_t> frames);
  // "enc_out" comes back with this element type.
  void setEncoderOutputType(platform::ml::DataType type);
  // The named output ("enc_out", "alphas" or "logits") keeps only its first
  // `frames` entries along dimension 1.
  void shortenOutput(const std::string& name, std::int64_t frames);

  // Recorded calls, output omission, float16 and strided outputs.
  test_support::ml::ProgrammaticModel& preprocessorProgram() const { return *programs_[0]; }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return *programs_[1]; }
  test_support::ml::ProgrammaticModel& cifProgram() const { return *programs_[2]; }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *programs_[3]; }

  const std::map<int, std::string>& vocabulary() const { return vocabulary_; }
  kestrelvox::ParaformerModels models() const;

  struct Knobs {
    std::mutex mutex;
    AlphaScript script = AlphaScript::firstFrame;
    std::optional<std::vector<float>> alphas;
    std::optional<std::int64_t> frames;
    platform::ml::DataType encoderType = platform::ml::DataType::float32;
    std::map<std::string, std::int64_t> shortened;
  };

 private:
  std::map<int, std::string> vocabulary_;
  std::string prefix_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> programs_[4];
  test_support::TemporaryDirectory bundles_;
};

}  // namespace test_support::offline_asr
