#include "kestrelvox/asr/streaming/rnnt_decoder.h"

#include <cmath>
#include <limits>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/ml/model_arrays.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

ml::MultiArray zeroState() {
  return ml::MultiArray::make({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, ml::DataType::float32);
}

// `count` values of `source`, `stride` elements apart from `offset`, into a
// new float32 array of `shape` (dense, `count` elements). The view is checked
// against the source's storage, so a short or padded array is never read past
// its end.
ml::MultiArray floatColumn(const ml::MultiArray& source, std::int64_t offset, std::int64_t stride, std::int64_t count,
                           const ml::Shape& shape) {
  ml::MultiArray column = ml::MultiArray::make(shape, ml::DataType::float32);
  ml::MultiArray::view(column, 0, {count}, {1}).copyValuesFrom(ml::MultiArray::view(source, offset, {count}, {stride}));
  return column;
}

// A state output as the float32 array the next step takes. The joint (or
// the fused model) decides inside the model, so its token id says nothing of
// a state gone NaN, which would decide every later step: refused here.
ml::MultiArray stateOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name) {
  ml::MultiArray array = requiredOutput(outputs, name, [&name] { return RnntDecoderError::missingOutput(name); });
  requireFiniteOutput(array, "RNNT decoder output " + name, ASRError::processingFailed);
  return array.dataType() == ml::DataType::float32 ? array : array.converted(ml::DataType::float32);
}

std::int32_t tokenOutput(const ml::DictionaryFeatureProvider& outputs) {
  const ml::MultiArray array =
      requiredOutput(outputs, "token_id", [] { return RnntDecoderError::missingOutput("token_id"); });
  if (array.count() < 1) throw RnntDecoderError::missingOutput("token_id");
  const double value = array.value(0);
  if (!std::isfinite(value) || value != std::trunc(value) ||
      value < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      value > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw ASRError::processingFailed("RNNT decoder output token_id holds no token id");
  }
  return static_cast<std::int32_t>(value);
}

// The joint network takes one decoder time step: the last of "decoder"
// [1, H', U] when U is 2 or more, the output unchanged otherwise. The step
// is what the joint decides on, so a NaN in it is refused.
ml::MultiArray decoderStep(const ml::MultiArray& decoder) {
  const ml::Shape& shape = decoder.shape();
  if (shape.size() != 3 || shape[2] < 2 || shape[0] < 1) {
    requireFiniteOutput(decoder, "RNNT decoder output decoder", ASRError::processingFailed);
    return decoder;
  }
  const std::int64_t width = shape[1];
  const std::int64_t offset = decoder.offsetOf(std::vector<std::int64_t>{0, 0, shape[2] - 1});
  ml::MultiArray step = floatColumn(decoder, offset, decoder.strides()[1], width, {1, width, 1});
  if (const auto bad = firstNonFinite(step)) {
    // Named by its place in the whole output: element [0, i, U - 1].
    throw ASRError::processingFailed(nonFiniteOutputText("RNNT decoder output decoder", *bad * shape[2] + shape[2] - 1));
  }
  return step;
}

}  // namespace

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
  return RnntDecoderError(Kind::missingOutput, name, "RNNT decoder missing expected output: " + name);
}

RnntDecoder::RnntDecoder(ml::Model decoderModel, ml::Model jointModel, std::optional<ml::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      hState_(zeroState()),
      cState_(zeroState()) {}

void RnntDecoder::resetState() {
  hState_ = zeroState();
  cState_ = zeroState();
  lastToken_ = blankId;
}

RnntDecoder::Step RnntDecoder::runReferenceStep(const ml::MultiArray& encoderStep, const State& state) const {
  const ml::DictionaryFeatureProvider predictorInputs{{"targets", int32Array({1, 1}, state.lastToken)},
                                                      {"target_length", int32Array({1}, 1)},
                                                      {"h_in", state.h},
                                                      {"c_in", state.c}};
  const ml::DictionaryFeatureProvider predictor = decoderModel_.prediction(predictorInputs);
  const ml::MultiArray decoder =
      requiredOutput(predictor, "decoder", [] { return RnntDecoderError::missingOutput("decoder"); });
  ml::MultiArray h = stateOutput(predictor, "h_out");
  ml::MultiArray c = stateOutput(predictor, "c_out");
  const ml::DictionaryFeatureProvider jointInputs{{"encoder_step", encoderStep},
                                                  {"decoder_step", decoderStep(decoder)}};
  return {tokenOutput(jointModel_.prediction(jointInputs)), std::move(h), std::move(c)};
}

RnntDecoder::Step RnntDecoder::runFusedStep(const ml::MultiArray& encoderStep, const State& state) const {
  const ml::DictionaryFeatureProvider inputs{{"targets", int32Array({1, 1}, state.lastToken)},
                                             {"h_in", state.h},
                                             {"c_in", state.c},
                                             {"encoder_step", encoderStep}};
  const ml::DictionaryFeatureProvider outputs = fusedModel_->prediction(inputs);
  const std::int32_t token = tokenOutput(outputs);
  return {token, stateOutput(outputs, "h_out"), stateOutput(outputs, "c_out")};
}

RnntDecoder::Step RnntDecoder::runStep(const ml::MultiArray& encoderStep, const State& state) const {
  return fusedModel_ ? runFusedStep(encoderStep, state) : runReferenceStep(encoderStep, state);
}

DecodeResult RnntDecoder::decodeWithEOU(const ml::MultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                        std::optional<int> validOutLen) {
  if (!encoderOutput || encoderOutput.shape().size() != 3 || encoderOutput.shape()[0] < 1) {
    throw ASRError::processingFailed("RNNT decoder expects an encoder output [1, H, T], got " +
                                     (encoderOutput ? encoderOutput.debugDescription() : std::string("none")));
  }
  const std::int64_t hidden = encoderOutput.shape()[1];
  const std::int64_t frames = encoderOutput.shape()[2];
  if (frames > std::numeric_limits<int>::max()) {
    throw ASRError::processingFailed("RNNT decoder encoder output has too many frames: " +
                                     encoderOutput.debugDescription());
  }
  const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;
  const std::int64_t hiddenStride = encoderOutput.strides()[1];

  // The call works on a copy of the state and stores it only when it returns
  // a result, so a failure part-way leaves the state of the last good call.
  State state{hState_, cState_, lastToken_};
  DecodeResult result;
  const auto commit = [&] {
    hState_ = std::move(state.h);
    cState_ = std::move(state.c);
    lastToken_ = state.lastToken;
  };
  for (std::int64_t t = std::max(0, skipFrames); t < end; ++t) {
    const std::int64_t offset = encoderOutput.offsetOf(std::vector<std::int64_t>{0, 0, t});
    const ml::MultiArray encoderStep = floatColumn(encoderOutput, offset, hiddenStride, hidden, {1, hidden, 1});
    for (int emitted = 0; emitted < maxSymbolsPerStep;) {
      Step step = runStep(encoderStep, state);
      if (step.token == eouId) {
        result.eouDetected = true;
        commit();
        return result;
      }
      if (step.token == blankId) break;
      result.tokenIds.push_back(step.token);
      result.tokenFrames.push_back(static_cast<int>(t));
      state = {std::move(step.h), std::move(step.c), step.token};
      ++emitted;
    }
  }
  commit();
  return result;
}

}  // namespace kestrelvox
