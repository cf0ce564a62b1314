#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

// Greedy transducer decoding for the end-of-utterance streaming model: turns
// the encoder output of one chunk into token ids and stops at the model's
// end-of-utterance token.
//
// The prediction network's LSTM state and the last emitted token live in the
// decoder and carry over from one chunk to the next, so one decoder belongs to
// one recognizer, which serialises the calls (the decoder itself is not
// thread-safe).
namespace kestrelvox {

class RnntDecoderError : public std::runtime_error {
 public:
  enum class Kind { missingOutput };

  // "RNNT decoder missing expected output: " followed by the name.
  static RnntDecoderError missingOutput(const std::string& name);

  Kind kind() const { return kind_; }
  const std::string& outputName() const { return outputName_; }

 private:
  RnntDecoderError(Kind kind, std::string outputName, const std::string& description)
      : std::runtime_error(description), kind_(kind), outputName_(std::move(outputName)) {}
  Kind kind_;
  std::string outputName_;
};

// The result of one decodeWithEOU call.
struct DecodeResult {
  // Emitted ordinary tokens, in order.
  std::vector<int> tokenIds;
  // For each token, the index of the encoder frame (of the given encoder
  // output) at which it was emitted.
  std::vector<int> tokenFrames;
  // Whether the end-of-utterance token was emitted in this call.
  bool eouDetected = false;

  bool operator==(const DecodeResult&) const = default;
};

class RnntDecoder {
 public:
  static constexpr std::int32_t blankId = 1026;
  static constexpr std::int32_t eouId = 1024;
  // Most tokens emitted for one encoder frame.
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  // Two ways to run a step: the prediction network then the joint network
  // (reference), or one model that does both (fused), used whenever given.
  // The state starts at zero with the blank as the last token.
  RnntDecoder(platform::ml::Model decoderModel, platform::ml::Model jointModel,
              std::optional<platform::ml::Model> fusedModel = std::nullopt);

  // Zero LSTM state and the blank as the last token.
  void resetState();

  // Decodes frames [skipFrames, end) of `encoderOutput` ([1, H, T], any
  // element type and strides; batch 0 is read), where end is T or, when
  // given, the smaller of T and `validOutLen`. Each frame runs at most
  // maxSymbolsPerStep steps; a blank moves to the next frame, an ordinary
  // token is emitted and advances the state, and the end-of-utterance token
  // returns at once with the tokens so far (the state as before that step,
  // the rest of the frames not decoded).
  //
  // `timeOffset` is not applied: token frames always index this encoder
  // output, and the caller adds its own base.
  //
  // Throws RnntDecoderError for a missing model output ("decoder",
  // "token_id", "h_out", "c_out"), ASRError::processingFailed for an encoder
  // output or token id it cannot read, and the model's own error for a failed
  // prediction. A call that throws leaves the state as it was before the
  // call, so a retried chunk continues from where the last good one ended.
  DecodeResult decodeWithEOU(const platform::ml::MultiArray& encoderOutput, int timeOffset = 0, int skipFrames = 0,
                             std::optional<int> validOutLen = std::nullopt);

  const platform::ml::Model& decoderModel() const { return decoderModel_; }
  const platform::ml::Model& jointModel() const { return jointModel_; }
  const std::optional<platform::ml::Model>& fusedModel() const { return fusedModel_; }
  // LSTM state [layers, 1, hiddenSize], float32.
  const platform::ml::MultiArray& hState() const { return hState_; }
  const platform::ml::MultiArray& cState() const { return cState_; }
  // The last emitted ordinary token: the prediction network's next input.
  std::int32_t lastToken() const { return lastToken_; }

 private:
  struct State {
    platform::ml::MultiArray h;
    platform::ml::MultiArray c;
    std::int32_t lastToken;
  };
  struct Step {
    std::int32_t token;
    platform::ml::MultiArray h;
    platform::ml::MultiArray c;
  };

  Step runStep(const platform::ml::MultiArray& encoderStep, const State& state) const;
  Step runReferenceStep(const platform::ml::MultiArray& encoderStep, const State& state) const;
  Step runFusedStep(const platform::ml::MultiArray& encoderStep, const State& state) const;

  platform::ml::Model decoderModel_;
  platform::ml::Model jointModel_;
  std::optional<platform::ml::Model> fusedModel_;
  platform::ml::MultiArray hState_;
  platform::ml::MultiArray cState_;
  std::int32_t lastToken_ = blankId;
};

}  // namespace kestrelvox
