#include "kestrelvox/asr/parakeet/tdt_model_inference.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/ml_error.h"
#include "platform/dsp/blas.h"

namespace kestrelvox {

namespace ml = platform::ml;

using platform::dsp::fitsInt32;

namespace {

ml::MultiArray requiredScalar(const ml::FeatureProvider& output, std::string_view name) {
  return requiredOutput(output, name, [name] {
    return ASRError::processingFailed("Joint decision output missing " + std::string(name));
  });
}

// Reads an optional array output as a flat list into `into`; false when absent.
template <typename T>
bool extractArray(const ml::FeatureProvider& output, std::string_view key, ml::DataType expected,
                  const char* expectedName, std::vector<T>& into) {
  const auto value = output.featureValue(key);
  if (!value) return false;
  const ml::MultiArray array = value->multiArrayValue();
  if (!array) return false;
  if (array.dataType() != expected) {
    throw ASRError::processingFailed(std::string("Expected ") + expectedName + " for " + std::string(key) + ", got " +
                                     std::to_string(ml::rawValue(array.dataType())));
  }
  const std::int64_t n = array.count();
  into.resize(static_cast<std::size_t>(n));
  if (array.isContiguous()) {
    if constexpr (std::is_same_v<T, int>) {
      const std::int32_t* source = array.dataAs<const std::int32_t>();
      for (std::int64_t i = 0; i < n; ++i) into[static_cast<std::size_t>(i)] = source[i];
    } else {
      const float* source = array.dataAs<const float>();
      for (std::int64_t i = 0; i < n; ++i) into[static_cast<std::size_t>(i)] = source[i];
    }
  } else {
    // Padded outputs are read in logical order rather than past their rows.
    for (std::int64_t i = 0; i < n; ++i) into[static_cast<std::size_t>(i)] = static_cast<T>(array.value(i));
  }
  return true;
}

// A joint output that stands for an integer (a token id, a duration bin),
// read from any element type; NaN or a value beyond int's range fails the
// window instead of becoming an arbitrary integer.
int integerOutput(const ml::MultiArray& array, std::string_view name) {
  if (const auto value = array.int32Value(0)) return *value;
  throw ASRError::processingFailed("Joint decision output " + std::string(name) +
                                   " is not a valid integer: " + formatDouble(array.value(0)));
}

}  // namespace

std::optional<ml::FeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
  if (name == "encoder_step") return ml::FeatureValue(encoderStep_);
  if (name == "decoder_step") return ml::FeatureValue(decoderStep_);
  return std::nullopt;
}

void TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                         const ml::MultiArray& /*preparedDecoderStep*/, const ml::Model& model,
                                         const ml::MultiArray& /*encoderStep*/, float* encoderDestPtr,
                                         std::int64_t encoderDestStride,
                                         const ReusableJointInputProvider& inputProvider,
                                         const ml::MultiArray& tokenIdBacking, const ml::MultiArray& tokenProbBacking,
                                         const ml::MultiArray& durationBacking, bool needsTopK,
                                         TdtJointDecision& decision, std::stop_token stop) {
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);

  // The backings stay in place between steps; they are only set again when
  // another prediction replaced them, so a step allocates nothing here.
  auto& backings = predictionOptions.outputBackings();
  const auto sameBacking = [&](const char* name, const ml::MultiArray& array) {
    const auto found = backings.find(name);
    return found != backings.end() && found->second == array;
  };
  if (backings.size() != 3 || !sameBacking("token_id", tokenIdBacking) ||
      !sameBacking("token_prob", tokenProbBacking) || !sameBacking("duration", durationBacking)) {
    predictionOptions.setOutputBackings(
        {{"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}});
  }

  const ml::DictionaryFeatureProvider output = [&] {
    try {
      return model.prediction(inputProvider, predictionOptions, stop);
    } catch (const ml::MLError& error) {
      // An output its backing cannot hold, such as a token id that is no
      // integer, fails the window like any malformed decision.
      if (error.code() != ml::MLError::Code::featureType) throw;
      throw ASRError::processingFailed(std::string("Joint decision output invalid: ") + error.what());
    }
  }();

  const ml::MultiArray token = requiredScalar(output, "token_id");
  const ml::MultiArray probability = requiredScalar(output, "token_prob");
  const ml::MultiArray duration = requiredScalar(output, "duration");
  if (token.count() != 1 || probability.count() != 1 || duration.count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }
  // Element types are honoured rather than assumed: a model that answers in
  // another type is read as that type.
  decision.token =
      token.dataType() == ml::DataType::int32 ? *token.dataAs<const std::int32_t>() : integerOutput(token, "token_id");
  decision.probability = probability.dataType() == ml::DataType::float32 ? *probability.dataAs<const float>()
                                                                         : static_cast<float>(probability.value(0));
  decision.durationBin = duration.dataType() == ml::DataType::int32 ? *duration.dataAs<const std::int32_t>()
                                                                    : integerOutput(duration, "duration");
  // The token is chosen inside the model, so its probability is what shows
  // a joint gone NaN; scored as 0 it would pass for an unlikely token.
  requireFiniteOutput(std::span<const float>(&decision.probability, 1), "Joint decision output token_prob",
                      ASRError::processingFailed);

  if (!needsTopK) {
    decision.topKIds.reset();
    decision.topKLogits.reset();
    return;
  }
  if (!decision.topKIds) decision.topKIds.emplace();
  if (!decision.topKLogits) decision.topKLogits.emplace();
  const bool hasIds = extractArray(output, "top_k_ids", ml::DataType::int32, "Int32", *decision.topKIds);
  const bool hasLogits = extractArray(output, "top_k_logits", ml::DataType::float32, "Float32", *decision.topKLogits);
  if (hasIds != hasLogits) {
    throw ASRError::processingFailed(
        "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  }
  if (!hasIds) {
    decision.topKIds.reset();
    decision.topKLogits.reset();
    return;
  }
  if (decision.topKIds->size() != decision.topKLogits->size()) {
    throw ASRError::processingFailed(
        "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) + " vs " +
        std::to_string(decision.topKLogits->size()));
  }
  // The language filter picks among these; -infinity is a token ruled out.
  requireValidScores(std::span<const float>(*decision.topKLogits), "Joint decision output top_k_logits",
                     ASRError::processingFailed);
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, const ml::MultiArray& preparedDecoderStep,
    const ml::Model& model, const ml::MultiArray& encoderStep, float* encoderDestPtr, std::int64_t encoderDestStride,
    const ReusableJointInputProvider& inputProvider, const ml::MultiArray& tokenIdBacking,
    const ml::MultiArray& tokenProbBacking, const ml::MultiArray& durationBacking, bool needsTopK,
    std::stop_token stop) {
  TdtJointDecision decision;
  runJointPrepared(encoderFrames, timeIndex, preparedDecoderStep, model, encoderStep, encoderDestPtr, encoderDestStride,
                   inputProvider, tokenIdBacking, tokenProbBacking, durationBacking, needsTopK, decision, stop);
  return decision;
}

ml::MultiArray TdtModelInference::normalizeDecoderProjection(const ml::MultiArray& projection,
                                                             const std::optional<ml::MultiArray>& destination) {
  constexpr int hidden = ASRConstants::decoderHiddenSize;
  const ml::Shape& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + ml::formatShape(shape));
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  }
  if (projection.dataType() != ml::DataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(ml::toString(projection.dataType())));
  }
  int hiddenAxis = 0;
  int timeAxis = 0;
  if (shape[2] == hidden) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == hidden) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + ml::formatShape(shape));
  }
  if (shape[static_cast<std::size_t>(timeAxis)] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + ml::formatShape(shape));
  }

  ml::MultiArray target;
  if (destination) {
    target = *destination;
    const ml::Shape& targetShape = target.shape();
    if (target.dataType() != ml::DataType::float32 || targetShape != ml::Shape{1, hidden, 1}) {
      std::string dims;
      for (std::size_t i = 0; i < targetShape.size(); ++i) {
        if (i > 0) dims += 'x';
        dims += std::to_string(targetShape[i]);
      }
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
    }
  } else {
    target = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, ml::DataType::float32, true);
  }

  const std::int64_t sourceStride = projection.strides()[static_cast<std::size_t>(hiddenAxis)];
  const std::int64_t destinationStride = target.strides()[1];
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  if (!fitsInt32(destinationStride)) {
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  }
  if (sourceStride < 0 || (hidden - 1) * sourceStride >= projection.storageCount()) {
    throw ASRError::processingFailed("Decoder projection strides exceed its storage: " +
                                     ml::formatShape(projection.strides()));
  }
  const float* source = projection.dataAs<const float>();
  float* destinationValues = target.dataAs<float>();
  for (std::int64_t k = 0; k < hidden; ++k) {
    const float value = source[k * sourceStride];
    // The joint decides on this step inside the model; its token id would
    // not show a NaN here. The other axes are 1, so k is the logical index.
    if (!std::isfinite(value)) throw ASRError::processingFailed(nonFiniteOutputText("Decoder output decoder", k));
    destinationValues[k * destinationStride] = value;
  }
  return target;
}

}  // namespace kestrelvox
