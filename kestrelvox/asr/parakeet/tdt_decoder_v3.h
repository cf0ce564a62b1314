#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/asr/parakeet/tdt_model_inference.h"
#include "kestrelvox/asr/parakeet/token_language_filter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

// The per-window arguments of a decoding call besides the models and arrays.
struct TdtDecodeOptions {
  // Shifts the start frame when no override is given.
  int contextFrameAdjustment = 0;
  // Runs the last-window flush and clears the state's time jump.
  bool isLastChunk = false;
  // Added to every frame index to give the recorded timestamps.
  int globalFrameOffset = 0;
  // Enables the top-K outputs and the script constraint.
  std::optional<Language> language{};
  // Token pieces for the script constraint; not owned, may be null.
  const TokenVocabulary* vocabulary = nullptr;
  // Tokens whose global frame is below this are decoded but not recorded; a
  // token exactly at this frame is recorded.
  std::optional<int> emitTokensAfterGlobalFrame{};
  // Start frame, overriding the rule built on the state's time jump.
  std::optional<int> initialTimeIndexOverride{};
};

// Greedy token-and-duration decoding of one window's encoder output.
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config, AppLogger logger = AppLogger("TDT"));

  const ASRConfig& config() const { return config_; }

  // Decodes the window and hands the predictor state on through
  // `decoderState`. When the call fails or is cancelled part-way, the state is
  // reset (zeroed, no last token) before the error is rethrown, so the next
  // call starts fresh instead of from a half-advanced predictor.
  TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::ml::Model& decoderModel,
                                  const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                  const TdtDecodeOptions& options = {}, std::stop_token stop = {});

  // Script constraint on one decision: an off-script chosen token is replaced
  // by the best on-script top-K candidate.
  static void tokenLanguageFilter(int& label, float& score, const std::vector<int>* topKIds,
                                  const std::vector<float>* topKLogits, std::optional<Language> language,
                                  const TokenVocabulary* vocabulary, int blankId);
  // For a French hint: a blocklisted chosen token is replaced by the best
  // Latin-script candidate that is neither blank nor blocklisted.
  static void applyEnglishBlocklist(int& label, float& score, std::span<const int> topKIds,
                                    std::span<const float> topKLogits, const TokenVocabulary& vocabulary, int blankId);
  static const std::unordered_set<int>& englishBlocklistIds();

 private:
  ASRConfig config_;
  AppLogger logger_;
  TdtModelInference modelInference_;
  // The predictor's backings ("h_out", "c_out") live in options of their own so
  // neither model's backings are rebuilt on every step.
  platform::ml::PredictionOptions predictorOptions_;
};

// Decoding for the model versions whose blank id is 1024: the same greedy
// decoding with that blank id, without language hint or vocabulary.
class TdtDecoderV2 {
 public:
  explicit TdtDecoderV2(ASRConfig config);

  const ASRConfig& config() const { return config_; }

  TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::ml::Model& decoderModel,
                                  const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                  TdtDecodeOptions options = {}, std::stop_token stop = {});

 private:
  ASRConfig config_;
};

}  // namespace kestrelvox
