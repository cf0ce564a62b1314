// Per-frame greedy decoding on the fused and the bare step models, and the
// record of every emitted token.

#include <cstdlib>

#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

constexpr int kMaxTokensPerFrame = 10;
constexpr double kFrameSeconds = 0.08;

enum class StepPath { b3, b2, b1, bare };

ml::MultiArray requiredOutput(const ml::DictionaryFeatureProvider& outputs, const char* name, const char* failure) {
  ml::MultiArray array = outputs.multiArray(name);
  if (!array) throw ASRError::processingFailed(failure);
  return array;
}

ml::MultiArray int32Array(const ml::Shape& shape, std::int64_t value) {
  ml::MultiArray array = ml::MultiArray::make(shape, ml::DataType::int32);
  array.setValue(0, static_cast<double>(value));
  return array;
}

}  // namespace

std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const ml::MultiArray& logits) {
  return LogitsArgmax::argmax(logits);
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(std::int64_t token, std::int64_t frameInChunk) {
  if (config_.langTagTokenIds.count(token) != 0) return;
  const std::string* piece = tokenizer_ ? tokenizer_->rawToken(token) : nullptr;
  const double start = static_cast<double>(absoluteFrameBase_ + frameInChunk) * kFrameSeconds;
  accumulatedTokenTimings_.push_back(
      {piece != nullptr ? *piece : std::string(), static_cast<int>(token), start, start + kFrameSeconds, 1.0f});
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(std::int64_t token) const {
  if (!tokenizer_) return std::nullopt;
  const std::int64_t ids[] = {token};
  NemotronMultilingualDecoded decoded = tokenizer_->decode(ids);
  if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
  if (!decoded.text.empty()) return std::move(decoded.text);
  return std::nullopt;
}

void StreamingNemotronMultilingualAsrManager::emitToken(std::int64_t token, std::int64_t frameInChunk,
                                                        std::vector<std::int64_t>& newTokens) {
  newTokens.push_back(token);
  accumulatedTokenIds_.push_back(token);
  appendTokenTiming(token, frameInChunk);
  if (firstDetectedLanguage_ || config_.langTagTokenIds.count(token) == 0) return;
  std::optional<std::string> piece = tokenizerPiece(token);
  if (!piece) return;
  if (piece->size() >= 2 && piece->front() == '<' && piece->back() == '>') {
    firstDetectedLanguage_ = piece->substr(1, piece->size() - 2);
  } else {
    firstDetectedLanguage_ = std::move(*piece);
  }
}

void StreamingNemotronMultilingualAsrManager::decodePerFrame(const ml::MultiArray& encoded,
                                                             const ml::MultiArray& encoderProj, std::int64_t frames,
                                                             DecoderState& state,
                                                             std::vector<std::int64_t>& newTokens) {
  const ml::PredictionOptions defaults;
  const auto options = [&](const std::optional<ml::PredictionOptions>& stored) -> const ml::PredictionOptions& {
    return stored ? *stored : defaults;
  };
  const auto choosePath = [&](bool projectionStep) {
    if (decoderJointNoEncProj_ && projectionStep) return StepPath::b3;
    if (decoderJointArgmax_) return StepPath::b2;
    if (decoderJoint_) return StepPath::b1;
    if (decoder_ && joint_) return StepPath::bare;
    throw ASRError::processingFailed(
        "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
  };

  for (std::int64_t t = 0; t < frames; ++t) {
    // A step buffer narrower than the model's frame would be overrun; such a
    // frame gets an array of its own.
    ml::MultiArray encoderStep;
    if (encoderStepBuf_ && encoderStepBuf_.count() >= encoded.shape()[1]) {
      fillEncoderStep(encoderStepBuf_, encoded, t);
      encoderStep = encoderStepBuf_;
    } else {
      encoderStep = extractEncoderStep(encoded, t);
    }
    ml::MultiArray projectionStep;
    if (encoderProj && decoderJointNoEncProj_) {
      if (encoderProjStepBuf_ && encoderProjStepBuf_.count() >= encoderProj.shape()[2]) {
        fillEncoderProjStep(encoderProjStepBuf_, encoderProj, t);
        projectionStep = encoderProjStepBuf_;
      } else {
        projectionStep = extractEncoderProjStep(encoderProj, t);
      }
    }
    const bool reuseTokenArrays = std::getenv("KESTRELVOX_DISABLE_TOKEN_PREALLOC") == nullptr;

    for (int emitted = 0; emitted < kMaxTokensPerFrame; ++emitted) {
      ml::MultiArray token;
      if (reuseTokenArrays && tokenInputBuf_) {
        tokenInputBuf_.setValue(0, state.token);
        token = tokenInputBuf_;
      } else {
        token = int32Array({1, 1}, state.token);
      }
      const ml::MultiArray tokenLength = reuseTokenArrays && tokenLenBuf_ ? tokenLenBuf_ : int32Array({1}, 1);
      ml::DictionaryFeatureProvider inputs{
          {"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}};

      std::int64_t chosen = 0;
      ml::MultiArray h;
      ml::MultiArray c;
      switch (choosePath(static_cast<bool>(projectionStep))) {
        case StepPath::b3: {
          constexpr const char* failure = "B3+B1 fused decoder_joint_noencproj failed";
          inputs.set("encoder_proj", projectionStep);
          const ml::DictionaryFeatureProvider out =
              decoderJointNoEncProj_->prediction(inputs, options(decoderJointNoEncProjPredictionOptions_));
          const ml::MultiArray logits = requiredOutput(out, "logits", failure);
          h = requiredOutput(out, "h_out", failure);
          c = requiredOutput(out, "c_out", failure);
          chosen = selectToken(logits);
          break;
        }
        case StepPath::b2: {
          constexpr const char* failure = "Triple-fused decoder_joint_argmax failed";
          inputs.set("encoder", encoderStep);
          const ml::DictionaryFeatureProvider out =
              decoderJointArgmax_->prediction(inputs, options(decoderJointArgmaxPredictionOptions_));
          const ml::MultiArray tokenId = requiredOutput(out, "token_id", failure);
          h = requiredOutput(out, "h_out", failure);
          c = requiredOutput(out, "c_out", failure);
          if (tokenId.count() < 1) throw ASRError::processingFailed(failure);
          // Read as what the array holds, then narrowed like a 32-bit id.
          chosen = static_cast<std::int32_t>(static_cast<std::int64_t>(tokenId.value(0)));
          break;
        }
        case StepPath::b1: {
          constexpr const char* failure = "Fused decoder_joint failed";
          inputs.set("encoder", encoderStep);
          const ml::DictionaryFeatureProvider out =
              decoderJoint_->prediction(inputs, options(decoderJointPredictionOptions_));
          const ml::MultiArray logits = requiredOutput(out, "logits", failure);
          h = requiredOutput(out, "h_out", failure);
          c = requiredOutput(out, "c_out", failure);
          chosen = selectToken(logits);
          break;
        }
        case StepPath::bare: {
          const ml::DictionaryFeatureProvider predicted = decoder_->prediction(inputs, options(decoderPredictionOptions_));
          const ml::MultiArray decoderOut = requiredOutput(predicted, "decoder_out", "Decoder failed");
          h = requiredOutput(predicted, "h_out", "Decoder failed");
          c = requiredOutput(predicted, "c_out", "Decoder failed");
          const ml::DictionaryFeatureProvider jointInputs{{"encoder", encoderStep},
                                                          {"decoder", sliceDecoderOutput(decoderOut)}};
          const ml::DictionaryFeatureProvider out = joint_->prediction(jointInputs, options(jointPredictionOptions_));
          chosen = selectToken(requiredOutput(out, "logits", "Joint failed"));
          break;
        }
      }
      if (chosen == config_.blankIdx) break;
      emitToken(chosen, t, newTokens);
      state.h = std::move(h);
      state.c = std::move(c);
      state.token = static_cast<std::int32_t>(chosen);
    }
  }
}

}  // namespace kestrelvox
