#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_pipeline.h"
#include "platform/ml/data_type.h"
#include "platform/ml/multi_array.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic Cohere model set for tests, with the real feature names and
// shapes:
//   encoder  "input_features" [1, 128, 3500] float32, "feature_length" [1]
//            int32 -> "hidden_states" [1, 438, 1280] float32 whose frame j
//            carries (in its first value) the token 100 + the mel row with
//            the largest mean over mel frames 8j ... 8j + 7 (the first row
//            among equal means), so tones of distinct frequencies give
//            distinct tokens.
//   decoder  the 21 inputs of the cache-external decoder -> "logits"
//            [1, 1, 16384] float32 (10 at the chosen id, 0 elsewhere) and the
//            16 cache outputs. It writes the fed id into "k_cache_0_out" at
//            its position and reads the ids before it back from "k_cache_0",
//            so it decides from what the caller fed back: during the
//            ten-id prompt it chooses 3 (which the caller must discard); after
//            it, the next run of equal frame tokens among the encoder frames
//            the cross mask leaves open, then 3. A caller that does not feed
//            the caches back therefore gets the wrong ids. The other cache
//            outputs are the input arrays themselves.
// The decoder refuses (MLError predictionFailed) inputs of the wrong element
// type or shape and self masks that do not fit its variant and step.
namespace test_support::offline_asr {

class SyntheticCohere {
 public:
  static constexpr int kTokenBase = 100;
  static constexpr float kChosenScore = 10.0f;

  struct Options {
    kestrelvox::CoherePipeline::DecoderVariant variant = kestrelvox::CoherePipeline::DecoderVariant::v2;
    platform::ml::DataType cacheType = platform::ml::DataType::float16;
    // Without it the decoder declares no "k_cache_0" input (and cannot run).
    bool declareKeyCache0 = true;
  };

  SyntheticCohere();
  explicit SyntheticCohere(Options options);
  ~SyntheticCohere();
  SyntheticCohere(const SyntheticCohere&) = delete;
  SyntheticCohere& operator=(const SyntheticCohere&) = delete;

  const Options& options() const { return options_; }

  // Recorded calls (values are not recorded unless turned on) and faults:
  // omitOutput("logits"), omitOutput("v_cache_3_out"), ...
  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoder_; }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *decoder_; }

  // The "k_cache_0_out" arrays the decoder produced, in call order (kept
  // until reset with the decoder's recordings).
  std::vector<platform::ml::MultiArray> producedKeyCaches() const;
  void clearProducedKeyCaches();

  // Pieces for the frame tokens ("▁r<row>" for 100 + row) and tag pieces
  // ("<|...|>") for the prompt ids.
  static kestrelvox::CoherePipeline::Vocabulary defaultVocabulary();

  struct Folders {
    std::filesystem::path encoder;
    std::filesystem::path decoder;
    std::filesystem::path vocab;
  };
  // Writes the encoder into `<root>/encoder`, the decoder (under its
  // variant's file name) into `<root>/decoder` and "vocab.json" (string keys,
  // default vocabulary) into `<root>/vocab`.
  Folders install(const std::filesystem::path& root) const;
  // The models loaded through CoherePipeline::loadModels from `install`.
  kestrelvox::CoherePipeline::LoadedModels load(const std::filesystem::path& root) const;

  // The token of every encoder frame for a padded [128][3500] mel, as the
  // encoder computes it.
  static std::vector<int> frameTokens(const std::vector<std::vector<float>>& mel);
  // An encoder output [1, frames, 1280] carrying `tokens` (frames past them
  // carry 0).
  static platform::ml::MultiArray encoderOutput(const std::vector<int>& tokens, std::int64_t frames = 438);

  struct State {
    std::mutex mutex;
    std::vector<platform::ml::MultiArray> produced;
  };

 private:
  Options options_;
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoder_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> decoder_;
};

}  // namespace test_support::offline_asr
