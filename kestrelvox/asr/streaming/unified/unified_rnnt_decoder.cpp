#include "kestrelvox/asr/streaming/unified/unified_rnnt_decoder.h"

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"
#include "kestrelvox/shared/ml/model_arrays.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// A state output as the float32 array the next step takes.
ml::MultiArray asFloat32(ml::MultiArray array) {
  return array.dataType() == ml::DataType::float32 ? array : array.converted(ml::DataType::float32);
}

// Element 0 of "token_id", read through its element type: a token id must be
// a whole number within 32 bits.
std::int32_t tokenOf(const ml::DictionaryFeatureProvider& outputs) {
  const ml::MultiArray tokenId = outputs.multiArray("token_id");
  if (!tokenId || tokenId.count() < 1) {
    throw ASRError::processingFailed("Unified joint decision missing token_id");
  }
  const double value = tokenId.value(0);
  if (!std::isfinite(value) || value != std::trunc(value) ||
      value < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      value > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw ASRError::processingFailed("Unified joint decision token_id holds no token id");
  }
  return static_cast<std::int32_t>(value);
}

// The emission's confidence: a NaN or infinity would pass for one.
float probabilityOf(const ml::DictionaryFeatureProvider& outputs) {
  const ml::MultiArray tokenProb = outputs.multiArray("token_prob");
  if (!tokenProb || tokenProb.count() < 1) return 0.0f;
  const auto probability = static_cast<float>(tokenProb.value(0));
  requireFiniteOutput(std::span<const float>(&probability, 1), "Unified joint decision output token_prob",
                      ASRError::processingFailed);
  return probability;
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(ml::Model decoderModel, ml::Model jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config) {
  if (config_.blankIdx < std::numeric_limits<std::int32_t>::min() ||
      config_.blankIdx > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("Unified decoder blank " + std::to_string(config_.blankIdx) +
                                " does not fit in 32 bits");
  }
  if (config_.maxSymbolsPerFrame < 0) {
    throw std::invalid_argument("Unified decoder maxSymbolsPerFrame " + std::to_string(config_.maxSymbolsPerFrame) +
                                " is negative");
  }
  hState_ = zeroState(config_);
  cState_ = zeroState(config_);
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

ml::MultiArray UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
  return ml::MultiArray::make({config.decoderLayers, 1, config.decoderHidden}, ml::DataType::float32);
}

void UnifiedRnntDecoder::reset() {
  ml::MultiArray h = zeroState(config_);
  ml::MultiArray c = zeroState(config_);
  hState_ = std::move(h);
  cState_ = std::move(c);
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const ml::MultiArray& h,
                                                               const ml::MultiArray& c) const {
  const UnifiedDecoderFeatureProvider inputs(h, c, int32Array({1, 1}, token), int32Array({1}, 1));
  const ml::DictionaryFeatureProvider outputs = decoderModel_.prediction(inputs);
  ml::MultiArray decoder = outputs.multiArray("decoder");
  ml::MultiArray hOut = outputs.multiArray("h_out");
  ml::MultiArray cOut = outputs.multiArray("c_out");
  if (!decoder || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
  // The joint decides on it inside the model, so its token id would not
  // show a NaN here.
  requireFiniteOutput(decoder, "Unified decoder output decoder", ASRError::processingFailed);
  return {std::move(decoder), asFloat32(std::move(hOut)), asFloat32(std::move(cOut))};
}

ml::MultiArray UnifiedRnntDecoder::extractEncoderStep(const ml::MultiArray& encoded, std::int64_t timeIndex) {
  // Read through the output's element type and strides: encoders may answer
  // in float16 or with padded rows.
  return timeStep(encoded, timeIndex);
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const ml::MultiArray& encoded,
                                                                     FrameRange frameRange,
                                                                     std::int64_t globalFrameOffset) {
  if (!encoded || encoded.shape().size() != 3 || encoded.shape()[0] < 1) {
    throw ASRError::processingFailed("Unified decoder expects an encoder output [1, D, T], got " +
                                     (encoded ? encoded.debugDescription() : std::string("none")));
  }
  const std::int64_t frames = encoded.shape()[2];
  if (frameRange.lower > frameRange.upper ||
      (frameRange.lower < frameRange.upper && (frameRange.lower < 0 || frameRange.upper > frames))) {
    throw ASRError::processingFailed("Unified decoder cannot decode frames [" + std::to_string(frameRange.lower) +
                                     ", " + std::to_string(frameRange.upper) + ") of an encoder output of " +
                                     std::to_string(frames) + " frames");
  }

  // Works on copies: the stored state changes only once the whole range is
  // decoded.
  DecoderStep step = runDecoder(lastToken_, hState_, cState_);
  std::int32_t token = lastToken_;
  ml::MultiArray h = hState_;
  ml::MultiArray c = cState_;
  std::vector<Emission> emissions;
  const auto blank = static_cast<std::int32_t>(config_.blankIdx);
  for (std::int64_t t = frameRange.lower; t < frameRange.upper; ++t) {
    const ml::MultiArray encoderStep = extractEncoderStep(encoded, t);
    for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
      const UnifiedJointDecisionFeatureProvider jointInputs(encoderStep, step.decoderOutput);
      const ml::DictionaryFeatureProvider joint = jointDecisionModel_.prediction(jointInputs);
      const std::int32_t k = tokenOf(joint);
      if (k == blank) break;
      emissions.push_back({k, globalFrameOffset + t, probabilityOf(joint)});
      // The step's output state is the one after the previous token: the
      // state k is fed with, which is what stays stored beside k.
      h = std::move(step.hOut);
      c = std::move(step.cOut);
      token = k;
      step = runDecoder(k, h, c);
    }
  }
  lastToken_ = token;
  hState_ = std::move(h);
  cState_ = std::move(c);
  return emissions;
}

}  // namespace kestrelvox
