#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/asr/streaming/unified/unified_config.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

// Greedy transducer decoding of the unified model's encoder output: the
// prediction network and the single-step joint decision, which picks one
// token per call.
//
// The prediction network's LSTM state and the last emitted token carry over
// from one call to the next, so a stream decoded window by window continues
// without a seam. The stored state is the one from before the last token was
// fed: feeding (lastToken, hState, cState) to the prediction network gives
// the output the next joint decision needs, and no token is fed twice.
//
// Not thread-safe: one decoder belongs to one recognizer, which serialises
// the calls.
namespace kestrelvox {

class UnifiedRnntDecoder {
 public:
  struct Emission {
    std::int64_t token = 0;
    // The frame's index in the encoder output plus the caller's offset.
    std::int64_t frame = 0;
    // The joint decision's "token_prob", 0 when it gives none.
    float prob = 0;

    bool operator==(const Emission&) const = default;
  };

  // Half-open range of encoder frames [lower, upper).
  struct FrameRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
  };

  // Zero state, the blank as the last token. Throws std::invalid_argument
  // when the blank does not fit in 32 bits or maxSymbolsPerFrame is
  // negative, and platform::ml::MLError when the state cannot be made.
  UnifiedRnntDecoder(platform::ml::Model decoderModel, platform::ml::Model jointDecisionModel, UnifiedConfig config);

  // Back to the start of a stream: zero state, the blank as the last token.
  void reset();

  // Decodes `frameRange` of `encoded` (the encoder's "encoder" output
  // [1, D, T], any element type and strides) and returns the emissions in
  // order. Each frame takes up to maxSymbolsPerFrame tokens; the blank moves
  // on to the next frame. The prediction network runs once even for an
  // empty range.
  //
  // Throws ASRError (processingFailed) for an encoder output or frame range
  // it cannot read, "Unified decoder failed" for a prediction-network output
  // that is missing, "Unified joint decision missing token_id" for a missing
  // token, and the runtime's own errors unchanged. The state is written only
  // when the whole range has been decoded, so after a failure it is the one
  // from before the call (and the emissions found so far are lost).
  std::vector<Emission> decode(const platform::ml::MultiArray& encoded, FrameRange frameRange,
                               std::int64_t globalFrameOffset);

  const platform::ml::Model& decoderModel() const { return decoderModel_; }
  const platform::ml::Model& jointDecisionModel() const { return jointDecisionModel_; }
  const UnifiedConfig& config() const { return config_; }
  // LSTM state [decoderLayers, 1, decoderHidden], float32, from before
  // lastToken() was fed.
  const platform::ml::MultiArray& hState() const { return hState_; }
  const platform::ml::MultiArray& cState() const { return cState_; }
  std::int32_t lastToken() const { return lastToken_; }

 private:
  struct DecoderStep {
    platform::ml::MultiArray decoderOutput;
    platform::ml::MultiArray hOut;
    platform::ml::MultiArray cOut;
  };

  DecoderStep runDecoder(std::int32_t token, const platform::ml::MultiArray& h,
                         const platform::ml::MultiArray& c) const;
  static platform::ml::MultiArray zeroState(const UnifiedConfig& config);
  static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, std::int64_t timeIndex);

  platform::ml::Model decoderModel_;
  platform::ml::Model jointDecisionModel_;
  UnifiedConfig config_;
  platform::ml::MultiArray hState_;
  platform::ml::MultiArray cState_;
  std::int32_t lastToken_;
};

}  // namespace kestrelvox
