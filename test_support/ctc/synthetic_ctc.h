#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"
#include "platform/ml/data_type.h"
#include "platform/ml/model.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic auxiliary CTC model for tests, with the real feature names and
// shapes.
//
// Audio carries one frame code per 1280-sample frame (frame_codes.h). The
// models compute pure functions of their inputs:
//   MelSpectrogram  "audio" [1, 240000] or [240000] (float32 or float16),
//                   "audio_length" -> "melspectrogram_features" with 1501 mel
//                   frames, every bin of frame m holding the sample at
//                   m * 160; rank 3 [1, bins, frames] or rank 4
//                   [1, 1, frames, bins]; "mel_length" = valid / 160 + 1
//   AudioEncoder    "melspectrogram_features", "mel_length", "input_1" (must
//                   hold 1) -> "ctc_head_raw_output" and/or "ctc_head_output",
//                   [1, T, V] or [1, V, 1, T] with T = ceil(frames / 8); frame
//                   t carries the logits the script gives the code of mel
//                   frame 8t, which is the code of audio frame t
// So encoder frame t of a 15-second window reads audio frame t of that
// window. The encoder checks that the first and last bins of the mel frames
// agree, so features read with the wrong strides fail loudly.
namespace test_support::ctc {

namespace pml = platform::ml;

// The logits of each frame code: the blank (id V - 1) by default, or a token
// with a margin over the blank. Tokens not favoured sit far below the blank,
// so a keyword found nowhere scores well under any spotting threshold.
// Logits are small whole numbers, exact in half precision.
class CtcScript {
 public:
  // Token ids 0 ... vocabularySize - 2; the blank is vocabularySize - 1.
  explicit CtcScript(int vocabularySize);

  // Frames carrying `code` favour `token` by `margin` over the blank.
  CtcScript& on(int code, int token, float margin = 6.0f);

  int vocabularySize() const { return vocabularySize_; }
  int blankId() const { return vocabularySize_ - 1; }
  // The V logits of a frame carrying `code`.
  void logits(int code, float* out) const;

  static constexpr float kBlankLogit = 0.0f;
  static constexpr float kOtherLogit = -20.0f;

 private:
  int vocabularySize_;
  std::map<int, std::pair<int, float>> byCode_;
};

struct CtcKitLayout {
  // "audio" as [1, 240000]; [240000] otherwise.
  bool batchedAudio = true;
  pml::DataType audioType = pml::DataType::float32;
  int melBins = 2;
  // Mel features as [1, 1, frames, bins] instead of [1, bins, frames].
  bool melRank4 = false;
  // Whether the mel model has a "mel_length" output.
  bool melLengthOutput = true;
  // Which CTC outputs the encoder answers. "ctc_head_output", when both are
  // answered, says blank in every frame, so a reader of the wrong one
  // finds nothing.
  bool rawOutput = true;
  bool plainOutput = false;
  // CTC output as [1, V, 1, T] instead of [1, T, V].
  bool vocabularyMajor = false;
};

class SyntheticCtcModels {
 public:
  // `pieces` (id -> piece, "▁" marking a word start) go into "vocab.json"
  // and into a "tokenizer.json" whose merges spell every piece from its
  // characters, so words made of the pieces tokenize into them.
  SyntheticCtcModels(CtcScript script, std::map<std::int64_t, std::string> pieces, CtcKitLayout layout = {});
  ~SyntheticCtcModels();
  SyntheticCtcModels(const SyntheticCtcModels&) = delete;
  SyntheticCtcModels& operator=(const SyntheticCtcModels&) = delete;

  const CtcScript& script() const { return script_; }
  const CtcKitLayout& layout() const { return layout_; }
  int blankId() const { return script_.blankId(); }

  // The loaded set with the pieces as vocabulary.
  kestrelvox::CtcModels models(kestrelvox::CtcModelVariant variant = kestrelvox::CtcModelVariant::ctc110m) const;

  // Call counts, recorded calls and the runtime's fault knobs (omitOutput,
  // setFloat16Outputs, setStridedOutputs, failOnCall, failLoads, ...).
  test_support::ml::ProgrammaticModel& melProgram() const { return *melProgram_; }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoderProgram_; }

  // The CTC output as [T, V] (rank 2), which no reader accepts.
  void setRank2Output(bool rank2);
  // Encoder calls (1-based numbers) whose CTC output keeps only its first
  // `frames` frames (0: none); the key 0 stands for every call.
  void setFrameLimits(std::map<int, int> framesByCall);
  // "mel_length" reports this instead of the valid frame count.
  void setMelLengthOverride(std::optional<int> melLength);

  // Writes "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" (running these
  // models), "vocab.json" and "tokenizer.json" into
  // `<modelsRoot>/<the variant's repository folder>` and returns that folder,
  // ready to be served with FixtureHub::addFolder.
  std::filesystem::path install(const std::filesystem::path& modelsRoot, kestrelvox::CtcModelVariant variant) const;
  // The "tokenizer.json" text.
  std::string tokenizerJson() const;
  std::string vocabularyJson() const;

  struct Faults {
    std::mutex mutex;
    bool rank2 = false;
    std::map<int, int> frameLimits;
    std::optional<int> melLength;
  };

 private:
  CtcScript script_;
  std::map<std::int64_t, std::string> pieces_;
  CtcKitLayout layout_;
  std::string prefix_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  test_support::TemporaryDirectory bundles_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> melProgram_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoderProgram_;
  std::optional<pml::Model> mel_;
  std::optional<pml::Model> encoder_;
};

}  // namespace test_support::ctc
