#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrelvox/asr/canary/canary_models.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic Canary model set for tests, with the real feature names and
// shapes, over audio carrying one code per 1280-sample frame
// (test_support/audio/frame_codes.h). A token is a run of equal non-zero
// codes; the code is the token id.
//   preprocessor  "audio_signal" [1, 240000], "audio_length" -> "processed"
//                 [1, 128, 1501] whose every bin of mel frame m holds the code
//                 of sample 160 m (0 past "audio_length"), "processed_length"
//                 = audio_length / 160 + 1
//   encoder       "features", "features_length" -> "encoder" [1, 1024, 188]
//                  (hidden before frame) whose frame t holds the code of mel
//                 frame 8 t + 4 (mid-frame, away from resampling ringing),
//                 "encoder_length" = ceil((features_length - 1) / 8)
//   decoder       "input_ids" [1, L], "decoder_mask", "encoder_embeddings"
//                 [1, 188, 1024], "encoder_mask" -> "decoder" [1, L, 1024]:
//                 row r holds the token that follows the sequence up to r (the
//                 next run among the valid encoder frames, or 3 when none is
//                 left); rows not yet filled hold 1. It checks that the ids
//                 written after the prompt are the runs so far.
//   projection    "hidden" [1, 1024] -> "logits" [1, 1024] peaking at the
//                 hidden state's value
namespace test_support::offline_asr {

struct SyntheticCanaryOptions {
  int promptLength = 10;
  // The declared "input_ids" shape; empty for none.
  platform::ml::Shape inputIdsShape{1, 128};
  // The last dimension of "input_ids" declared as a range.
  bool flexibleLength = false;
  // Whether the encoder has an "encoder_length" output.
  bool encoderLengthOutput = true;
};

class SyntheticCanary {
 public:
  static constexpr int kUnfilledRowToken = 1;
  static constexpr int kVocabularySize = 1024;

  SyntheticCanary(std::map<std::int64_t, std::string> pieces, SyntheticCanaryOptions options = {});
  ~SyntheticCanary();
  SyntheticCanary(const SyntheticCanary&) = delete;
  SyntheticCanary& operator=(const SyntheticCanary&) = delete;

  // Knobs, applied from the next prediction on.
  void setEndOfSequenceAtOnce(bool atOnce);
  void setProcessedLength(std::optional<float> value);
  void setEncoderLength(std::optional<float> value);
  // "encoder" as [1, hidden, frames] / "decoder" with this many rows.
  void setEncoderShape(std::optional<std::pair<std::int64_t, std::int64_t>> hiddenAndFrames);
  void setDecoderRows(std::optional<std::int64_t> rows);

  // What the models saw last.
  int lastFeaturesLength() const;
  int lastValidFrames() const;

  test_support::ml::ProgrammaticModel& preprocessorProgram() const { return *preprocessor_; }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoder_; }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *decoder_; }
  test_support::ml::ProgrammaticModel& projectionProgram() const { return *projection_; }

  kestrelvox::CanaryModels models() const;

  struct Knobs {
    mutable std::mutex mutex;
    int promptLength = 10;
    bool eosAtOnce = false;
    std::optional<float> processedLength;
    std::optional<float> encoderLength;
    std::optional<std::pair<std::int64_t, std::int64_t>> encoderShape;
    std::optional<std::int64_t> decoderRows;
    int featuresLength = -1;
    int validFrames = -1;
  };

 private:
  std::map<std::int64_t, std::string> pieces_;
  std::string prefix_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> preprocessor_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoder_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> decoder_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> projection_;
  test_support::TemporaryDirectory bundles_;
};

}  // namespace test_support::offline_asr
