// Per-frame greedy decoding on the fused and the bare step models, and the
// record of every emitted token.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_detail.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/dsp/half.h"
#include "platform/dsp/vector_ops.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

constexpr int kMaxTokensPerFrame = 10;
constexpr double kFrameSeconds = 0.08;

enum class StepPath { b3, b2, b1, bare };

// A model's stored prediction options, else the defaults.
const ml::PredictionOptions& optionsOr(const std::optional<ml::PredictionOptions>& stored) {
  static const ml::PredictionOptions defaults;
  return stored ? *stored : defaults;
}

// Element 0 of B2's "token_id", read as what the array holds; a value that
// is no 32-bit id fails the step.
std::int64_t tokenIdOf(const ml::MultiArray& tokenId, const char* failure) {
  if (tokenId.count() < 1) throw ASRError::processingFailed(failure);
  const double value = tokenId.value(0);
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) throw ASRError::processingFailed(failure);
  return static_cast<std::int64_t>(value);
}

// B2 decides inside the model, so its token id tells nothing of a state
// gone NaN, which would decide every later step: the states it hands on are
// checked instead.
void requireFiniteStates(const ml::MultiArray& h, const ml::MultiArray& c) {
  requireFiniteOutput(h, "Nemotron decoder_joint_argmax output h_out", ASRError::processingFailed);
  requireFiniteOutput(c, "Nemotron decoder_joint_argmax output c_out", ASRError::processingFailed);
}

}  // namespace

template <typename Score>
std::int64_t StreamingNemotronMultilingualAsrManager::applyBias(std::int64_t plain, std::int64_t count,
                                                                const Score& score) {
  if (!vocabularyBias_) return plain;
  const std::vector<NemotronVocabularyBias::Candidate>& candidates = vocabularyBias_->candidates();
  if (candidates.empty()) return plain;
  float best = score(plain);
  std::int64_t picked = plain;
  for (const NemotronVocabularyBias::Candidate& candidate : candidates) {
    if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
    const float biased = score(candidate.tokenId) + candidate.boost;
    if (best < biased) {
      best = biased;
      picked = candidate.tokenId;
    }
  }
  if (picked != plain) traceBiasFlip(plain, picked, score(plain), score(picked));
  return picked;
}

std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const ml::MultiArray& logits,
                                                                  std::string_view output) {
  const std::int64_t plain = LogitsArgmax::argmax(logits, output);
  return applyBias(plain, logits.count(),
                   [&](std::int64_t id) { return static_cast<float>(logits.value(id)); });
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(std::int64_t token, std::int64_t frameInChunk) {
  if (vocabularyBias_) vocabularyBias_->observe(token);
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
  const auto choosePath = [&](bool projectionStep) {
    if (decoderJointNoEncProj_ && projectionStep) return StepPath::b3;
    // B2 answers a token id, which a bias cannot act on: a model that gives
    // scores serves while a bias is set.
    if (decoderJointArgmax_) {
      if (!vocabularyBias_) return StepPath::b2;
      if (decoderJoint_) return StepPath::b1;
      if (decoder_ && joint_) return StepPath::bare;
      return StepPath::b2;
    }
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
              decoderJointNoEncProj_->prediction(inputs, optionsOr(decoderJointNoEncProjPredictionOptions_));
          const ml::MultiArray logits = requiredOutput(out, "logits", processingFailure(failure));
          h = requiredOutput(out, "h_out", processingFailure(failure));
          c = requiredOutput(out, "c_out", processingFailure(failure));
          chosen = selectToken(logits, "Nemotron decoder_joint_noencproj output logits");
          break;
        }
        case StepPath::b2: {
          constexpr const char* failure = "Triple-fused decoder_joint_argmax failed";
          inputs.set("encoder", encoderStep);
          const ml::DictionaryFeatureProvider out =
              decoderJointArgmax_->prediction(inputs, optionsOr(decoderJointArgmaxPredictionOptions_));
          const ml::MultiArray tokenId = requiredOutput(out, "token_id", processingFailure(failure));
          h = requiredOutput(out, "h_out", processingFailure(failure));
          c = requiredOutput(out, "c_out", processingFailure(failure));
          chosen = tokenIdOf(tokenId, failure);
          requireFiniteStates(h, c);
          break;
        }
        case StepPath::b1: {
          constexpr const char* failure = "Fused decoder_joint failed";
          inputs.set("encoder", encoderStep);
          const ml::DictionaryFeatureProvider out =
              decoderJoint_->prediction(inputs, optionsOr(decoderJointPredictionOptions_));
          const ml::MultiArray logits = requiredOutput(out, "logits", processingFailure(failure));
          h = requiredOutput(out, "h_out", processingFailure(failure));
          c = requiredOutput(out, "c_out", processingFailure(failure));
          chosen = selectToken(logits, "Nemotron decoder_joint output logits");
          break;
        }
        case StepPath::bare: {
          const ml::DictionaryFeatureProvider predicted = decoder_->prediction(inputs, optionsOr(decoderPredictionOptions_));
          const ml::MultiArray decoderOut = requiredOutput(predicted, "decoder_out", processingFailure("Decoder failed"));
          h = requiredOutput(predicted, "h_out", processingFailure("Decoder failed"));
          c = requiredOutput(predicted, "c_out", processingFailure("Decoder failed"));
          const ml::DictionaryFeatureProvider jointInputs{{"encoder", encoderStep},
                                                          {"decoder", sliceDecoderOutput(decoderOut)}};
          const ml::DictionaryFeatureProvider out = joint_->prediction(jointInputs, optionsOr(jointPredictionOptions_));
          chosen = selectToken(requiredOutput(out, "logits", processingFailure("Joint failed")),
                               "Nemotron joint output logits");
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

// ---- speculative blank decoding ----

namespace {

// Reads one row of a batched joint's scores, [1, K, 1, V] at row k, through
// its strides and element type; `first` is the logical index of its value 0.
struct ScoreRow {
  const ml::MultiArray& logits;
  std::int64_t base;
  std::int64_t stride;
  std::int64_t count;
  std::int64_t first;

  float operator()(std::int64_t v) const { return floatAt(logits, base + v * stride); }

  // The row's arg-max, the lowest index among equal maxima. A NaN or
  // +infinity fails the window rather than pass for a blank.
  std::int64_t argmax(std::int64_t blank) const {
    const auto refuse = [&](std::int64_t v) {
      throw ASRError::processingFailed(nonFiniteOutputText("Nemotron joint_noencproj_batched output logits", first + v));
    };
    if (logits.dataType() == ml::DataType::float32 && stride == 1) {
      const std::span<const float> row(logits.dataAs<const float>() + base, static_cast<std::size_t>(count));
      if (const auto bad = firstInvalidScore(row)) refuse(static_cast<std::int64_t>(*bad));
      return static_cast<std::int64_t>(platform::dsp::maxWithIndex(row.data(), row.size()).index);
    }
    std::int64_t best = blank;
    float bestValue = std::numeric_limits<float>::lowest();
    for (std::int64_t v = 0; v < count; ++v) {
      const float value = (*this)(v);
      if (!isValidScore(value)) refuse(v);
      if (value > bestValue) {
        bestValue = value;
        best = v;
      }
    }
    return best;
  }
};

// Row `frame` of the projection [1, T, 640] into `out`, 640 floats.
void copyProjectionRow(const ml::MultiArray& projection, std::int64_t frame, float* out) {
  readFloats(projection, frame * projection.strides()[1], projection.strides()[2],
             multilingual_detail::kProjectionWidth, out);
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(const ml::MultiArray& encoded,
                                                                          const ml::MultiArray& encoderProj,
                                                                          std::int64_t frames, DecoderState& state,
                                                                          std::vector<std::int64_t>& newTokens) {
  constexpr std::int64_t width = multilingual_detail::kProjectionWidth;
  const std::int64_t windowSize = jointNoEncProjBatchedK_;
  if (!encProjBatchReusable_ || encProjBatchReusable_.shape().size() != 3 ||
      encProjBatchReusable_.shape()[1] != windowSize) {
    encProjBatchReusable_ = ml::MultiArray::make({1, windowSize, width}, ml::DataType::float32);
  }
  if (encoderProj.shape().size() != 3 || encoderProj.shape()[2] != width || encoderProj.shape()[1] < frames) {
    throw ASRError::processingFailed("Speculative decoding needs a 640-wide encoder projection");
  }
  if (frames < 1) return;

  std::int64_t start = 0;
  while (start < frames) {
    const std::int64_t length = std::min(frames - start, windowSize);
    const std::optional<std::int64_t> hit = speculateWindow(encoderProj, start, length, state, newTokens);
    if (!hit) {
      start += length;
      continue;
    }
    drainSpeculativeHit(encoded, encoderProj, *hit, state, newTokens);
    start = *hit + 1;
  }
}

ml::DictionaryFeatureProvider StreamingNemotronMultilingualAsrManager::speculativeTokenInputs(std::int32_t token,
                                                                                            const ml::MultiArray& h,
                                                                                            const ml::MultiArray& c) {
  ml::MultiArray tokenArray;
  if (tokenInputBuf_) {
    tokenInputBuf_.setValue(0, token);
    tokenArray = tokenInputBuf_;
  } else {
    tokenArray = int32Array({1, 1}, token);
  }
  return ml::DictionaryFeatureProvider{{"token", tokenArray},
                                       {"token_length", tokenLenBuf_ ? tokenLenBuf_ : int32Array({1}, 1)},
                                       {"h_in", h},
                                       {"c_in", c}};
}

std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::speculateWindow(
    const ml::MultiArray& encoderProj, std::int64_t start, std::int64_t length, DecoderState& state,
    std::vector<std::int64_t>& newTokens) {
  constexpr std::int64_t width = multilingual_detail::kProjectionWidth;
  const std::int64_t windowSize = jointNoEncProjBatchedK_;
  const std::int64_t blank = config_.blankIdx;
  float* batch = encProjBatchReusable_.dataAs<float>();
  const ml::DictionaryFeatureProvider window = decoder_->prediction(
      speculativeTokenInputs(state.token, state.h, state.c), optionsOr(decoderPredictionOptions_));
  const auto decoderFailed = processingFailure("Speculative decoder failed");
  const ml::MultiArray decoderOut = requiredOutput(window, "decoder_out", decoderFailed);
  const ml::MultiArray windowH = requiredOutput(window, "h_out", decoderFailed);
  const ml::MultiArray windowC = requiredOutput(window, "c_out", decoderFailed);
  const ml::MultiArray decoderStep = sliceDecoderOutput(decoderOut);

  for (std::int64_t k = 0; k < windowSize; ++k) {
    float* row = batch + k * width;
    if (k < length) {
      copyProjectionRow(encoderProj, start + k, row);
    } else {
      std::fill(row, row + width, 0.0f);
    }
  }
  const ml::DictionaryFeatureProvider scored = jointNoEncProjBatched_->prediction(
      ml::DictionaryFeatureProvider{{"encoder_proj", encProjBatchReusable_}, {"decoder", decoderStep}},
      optionsOr(jointNoEncProjBatchedPredictionOptions_));
  const ml::MultiArray logits =
      requiredOutput(scored, "logits", processingFailure("Speculative joint_noencproj_batched failed"));
  if (logits.shape().size() != 4 || logits.shape()[1] < length || logits.shape()[3] < 1) {
    throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
  }
  const std::int64_t vocabulary = logits.shape()[3];

  std::optional<std::int64_t> hitFrame;
  std::int64_t hitToken = blank;
  for (std::int64_t k = 0; k < length; ++k) {
    const ScoreRow row{logits, k * logits.strides()[1], logits.strides()[3], vocabulary,
                       k * logits.shape()[2] * vocabulary};
    const std::int64_t token = applyBias(row.argmax(blank), vocabulary, row);
    if (token != blank) {
      hitFrame = start + k;
      hitToken = token;
      break;
    }
  }
  ++specWindowsTotal_;
  if (!hitFrame) {
    ++specWindowsAllBlank_;
    return std::nullopt;
  }
  ++specWindowsHitNonBlank_;
  emitToken(hitToken, *hitFrame, newTokens);
  state.token = static_cast<std::int32_t>(hitToken);
  state.h = windowH;
  state.c = windowC;
  return hitFrame;
}

// Drains the hit frame one symbol at a time.
void StreamingNemotronMultilingualAsrManager::drainSpeculativeHit(const ml::MultiArray& encoded,
                                                                  const ml::MultiArray& encoderProj,
                                                                  std::int64_t frame, DecoderState& state,
                                                                  std::vector<std::int64_t>& newTokens) {
  constexpr std::int64_t width = multilingual_detail::kProjectionWidth;
  const std::int64_t blank = config_.blankIdx;
  const ml::PredictionOptions defaults;
  ml::MultiArray encoderStep;
  if (encoderStepBuf_ && encoderStepBuf_.count() >= encoded.shape()[1]) {
    fillEncoderStep(encoderStepBuf_, encoded, frame);
    encoderStep = encoderStepBuf_;
  } else {
    encoderStep = extractEncoderStep(encoded, frame);
  }
  ml::MultiArray projectionStep;
  if (decoderJointNoEncProj_) {
    if (encoderProjStepBuf_ && encoderProjStepBuf_.count() >= width) {
      fillEncoderProjStep(encoderProjStepBuf_, encoderProj, frame);
      projectionStep = encoderProjStepBuf_;
    } else {
      projectionStep = extractEncoderProjStep(encoderProj, frame);
    }
  }
  for (int drained = 0; drained < kMaxTokensPerFrame - 1; ++drained) {
    StepPath path = StepPath::b2;
    if (decoderJointNoEncProj_ && projectionStep) {
      path = StepPath::b3;
    } else if (!decoderJointArgmax_) {
      path = decoderJoint_ ? StepPath::b1 : StepPath::bare;
    } else if (vocabularyBias_) {
      path = decoderJoint_ ? StepPath::b1 : (decoder_ && joint_) ? StepPath::bare : StepPath::b2;
    }
    ml::DictionaryFeatureProvider inputs = speculativeTokenInputs(state.token, state.h, state.c);
    std::int64_t token = blank;
    ml::MultiArray h;
    ml::MultiArray c;
    switch (path) {
      case StepPath::b3: {
        inputs.set("encoder_proj", projectionStep);
        const ml::DictionaryFeatureProvider out =
            decoderJointNoEncProj_->prediction(inputs, optionsOr(decoderJointNoEncProjPredictionOptions_));
        const ml::MultiArray stepLogits = requiredOutput(out, "logits", processingFailure("Drain B3+B1 failed"));
        h = requiredOutput(out, "h_out", processingFailure("Drain B3+B1 failed"));
        c = requiredOutput(out, "c_out", processingFailure("Drain B3+B1 failed"));
        token = selectToken(stepLogits, "Nemotron decoder_joint_noencproj output logits");
        break;
      }
      case StepPath::b2: {
        inputs.set("encoder", encoderStep);
        const ml::DictionaryFeatureProvider out =
            decoderJointArgmax_->prediction(inputs, optionsOr(decoderJointArgmaxPredictionOptions_));
        const ml::MultiArray tokenId = requiredOutput(out, "token_id", processingFailure("Drain B2 failed"));
        h = requiredOutput(out, "h_out", processingFailure("Drain B2 failed"));
        c = requiredOutput(out, "c_out", processingFailure("Drain B2 failed"));
        token = tokenIdOf(tokenId, "Drain B2 failed");
        requireFiniteStates(h, c);
        break;
      }
      case StepPath::b1: {
        inputs.set("encoder", encoderStep);
        const ml::DictionaryFeatureProvider out =
            decoderJoint_->prediction(inputs, optionsOr(decoderJointPredictionOptions_));
        const ml::MultiArray stepLogits = requiredOutput(out, "logits", processingFailure("Drain B1 failed"));
        h = requiredOutput(out, "h_out", processingFailure("Drain B1 failed"));
        c = requiredOutput(out, "c_out", processingFailure("Drain B1 failed"));
        token = selectToken(stepLogits, "Nemotron decoder_joint output logits");
        break;
      }
      case StepPath::bare: {
        if (!joint_) {
          throw ASRError::processingFailed(
              "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
        }
        const ml::DictionaryFeatureProvider predicted = decoder_->prediction(inputs, defaults);
        const ml::MultiArray drainOut = requiredOutput(predicted, "decoder_out", processingFailure("Drain decoder failed"));
        h = requiredOutput(predicted, "h_out", processingFailure("Drain decoder failed"));
        c = requiredOutput(predicted, "c_out", processingFailure("Drain decoder failed"));
        const ml::DictionaryFeatureProvider out = joint_->prediction(
            ml::DictionaryFeatureProvider{{"encoder", encoderStep}, {"decoder", sliceDecoderOutput(drainOut)}},
            defaults);
        token = selectToken(requiredOutput(out, "logits", processingFailure("Drain joint failed")),
                            "Nemotron joint output logits");
        break;
      }
    }
    if (token == blank) break;
    emitToken(token, frame, newTokens);
    state.token = static_cast<std::int32_t>(token);
    state.h = std::move(h);
    state.c = std::move(c);
  }
}

}  // namespace kestrelvox
