#include "kestrelvox/asr/parakeet/tdt_decoder_v3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/encoder_frame_view.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "kestrelvox/shared/base/cancellation.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

float clampedScore(float probability) {
  if (!std::isfinite(probability)) return 0.0f;
  return std::clamp(probability, 0.0f, 1.0f);
}

bool blocklisted(int token) { return TdtDecoderV3::englishBlocklistIds().count(token) != 0; }

// The working objects of one decoding call, created once and reused by every step.
struct DecodingSession {
  const ml::Model& decoderModel;
  const ml::Model& jointModel;
  TdtModelInference& inference;
  ml::PredictionOptions& predictorOptions;
  std::stop_token stop;

  ml::MultiArray targets = ml::MultiArray::make({1, 1}, ml::DataType::int32);
  ml::MultiArray targetLength = ml::MultiArray::make({1}, ml::DataType::int32);
  ml::MultiArray encoderStep;
  ml::MultiArray decoderStep;
  ml::MultiArray tokenBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::int32, true);
  ml::MultiArray probabilityBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::float32, true);
  ml::MultiArray durationBacking = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::int32, true);
  ReusableJointInputProvider jointInputs;
  ml::DictionaryFeatureProvider predictorInputs;
  TdtJointDecision decision;

  DecodingSession(const ml::Model& decoder, const ml::Model& joint, TdtModelInference& modelInference,
                  ml::PredictionOptions& options, std::stop_token stopToken, int encoderHiddenSize)
      : decoderModel(decoder),
        jointModel(joint),
        inference(modelInference),
        predictorOptions(options),
        stop(std::move(stopToken)),
        // Dense, so that a frame lands in it as one contiguous copy.
        encoderStep(ml::MultiArray::make({1, encoderHiddenSize, 1}, ml::DataType::float32)),
        decoderStep(
            ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, ml::DataType::float32, true)),
        jointInputs(encoderStep, decoderStep) {
    *targetLength.dataAs<std::int32_t>() = 1;
    predictorInputs.set("targets", targets);
    predictorInputs.set("target_length", targetLength);
  }

  // Feeds `target` to the predictor; the new LSTM state lands in the working
  // state's own arrays. Returns the projection.
  ml::MultiArray runPredictor(int target, TdtDecoderState& working) {
    *targets.dataAs<std::int32_t>() = target;
    predictorInputs.set("h_in", working.hiddenState);
    predictorInputs.set("c_in", working.cellState);
    auto& backings = predictorOptions.outputBackings();
    const auto hOut = backings.find("h_out");
    const auto cOut = backings.find("c_out");
    if (backings.size() != 2 || hOut == backings.end() || !(hOut->second == working.hiddenState) ||
        cOut == backings.end() || !(cOut->second == working.cellState)) {
      predictorOptions.setOutputBackings({{"h_out", working.hiddenState}, {"c_out", working.cellState}});
    }
    const ml::DictionaryFeatureProvider output = decoderModel.prediction(predictorInputs, predictorOptions, stop);
    working.update(output);
    ml::MultiArray projection = output.multiArray("decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return projection;
  }

  void prepareDecoderStep(const ml::MultiArray& projection) {
    TdtModelInference::normalizeDecoderProjection(projection, decoderStep);
  }

  void joint(const EncoderFrameView& view, int frame, bool needsTopK) {
    inference.runJointPrepared(view, frame, decoderStep, jointModel, encoderStep, encoderStep.dataAs<float>(),
                               encoderStep.strides()[1], jointInputs, tokenBacking, probabilityBacking, durationBacking,
                               needsTopK, decision, stop);
  }
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
  static const std::unordered_set<int> ids{506,  547,  575,  750,  924,  1050, 1103, 1180, 1491, 1502, 1535,
                                           1647, 1714, 1842, 1868, 1960, 1974, 1976, 2336, 2530, 2681, 2783,
                                           3109, 3247, 3285, 3357, 3470, 3592, 3629, 4020, 4223, 4250, 4333,
                                           4384, 4396, 4421, 4611, 4908, 4980, 5726, 5831, 6167, 6843, 7603};
  return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::vector<int>* topKIds,
                                       const std::vector<float>* topKLogits, std::optional<Language> language,
                                       const TokenVocabulary* vocabulary, int blankId) {
  if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
  if (topKIds->empty() || vocabulary->empty()) return;
  const auto piece = vocabulary->find(label);
  if (piece == vocabulary->end()) return;
  const Script script = scriptOf(*language);
  if (TokenLanguageFilter::matchesPiece(piece->second, script)) return;
  if (const auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script)) {
    label = candidate->tokenId;
    score = clampedScore(candidate->probability);
  }
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, std::span<const int> topKIds,
                                         std::span<const float> topKLogits, const TokenVocabulary& vocabulary,
                                         int blankId) {
  if (label == blankId || !blocklisted(label)) return;
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return;
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < n; ++j) {
    const int id = topKIds[j];
    if (id == blankId || blocklisted(id) || vocabulary.empty()) continue;
    const auto piece = vocabulary.find(id);
    if (piece == vocabulary.end() || !TokenLanguageFilter::matchesPiece(piece->second, Script::latin)) continue;
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return;
  label = topKIds[*best];
  float maxLogit = topKLogits[0];
  for (float logit : topKLogits) maxLogit = std::max(maxLogit, logit);
  float sum = 0;
  for (float logit : topKLogits) sum += std::exp(logit - maxLogit);
  const float probability = sum > 0 ? std::exp(topKLogits[*best] - maxLogit) / sum : 0.0f;
  // Tested before use: a NaN or infinite logit must not come out as a score.
  score = std::isnan(probability) ? 0.0f : probability;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              const TdtDecodeOptions& options, std::stop_token stop) {
  TdtDecoderState& S = decoderState;
  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;
  const int maxSymbols = tdt.maxSymbolsPerStep;

  TdtHypothesis hypothesis;
  if (encoderSequenceLength < 2) {
    hypothesis.decState = S;
    return hypothesis;
  }

  try {
    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

    int t0 = 0;
    if (options.initialTimeIndexOverride) {
      t0 = *options.initialTimeIndexOverride;
    } else if (!S.timeJump) {
      t0 = options.contextFrameAdjustment;
    } else if (*S.timeJump == 0 && options.contextFrameAdjustment == 0) {
      t0 = ASRConstants::standardOverlapFrames;
    } else {
      t0 = std::max(0, *S.timeJump + options.contextFrameAdjustment);
    }
    const int E = std::min(encoderSequenceLength, actualAudioFrames);
    const int lastFrame = E - 1;
    if (t0 >= E) {
      hypothesis.decState = S;
      return hypothesis;
    }

    DecodingSession session(decoderModel, jointModel, modelInference_, predictorOptions_, stop,
                            config_.encoderHiddenSize);
    const bool needsTopK = options.language.has_value();
    // Sized for what this window can emit, not for the configured limits: a
    // caller may lift the token limit to the largest int.
    const std::int64_t limit = static_cast<std::int64_t>(std::max(0, tdt.maxTokensPerChunk)) + std::max(0, maxSymbols);
    const auto capacity = static_cast<std::size_t>(std::min<std::int64_t>(limit, 2 * static_cast<std::int64_t>(E)));
    hypothesis.ySequence.reserve(capacity);
    hypothesis.timestamps.reserve(capacity);
    hypothesis.tokenDurations.reserve(capacity);
    hypothesis.tokenConfidences.reserve(capacity);

    auto record = [&](int label, float score, int globalFrame, int duration) {
      if (options.emitTokensAfterGlobalFrame && globalFrame < *options.emitTokensAfterGlobalFrame) return;
      hypothesis.ySequence.push_back(label);
      hypothesis.score += score;
      hypothesis.timestamps.push_back(globalFrame);
      hypothesis.tokenConfidences.push_back(score);
      hypothesis.tokenDurations.push_back(duration);
    };

    // The working state shares S's arrays; its optional fields stay those of
    // the incoming state (none after a fresh start).
    TdtDecoderState working = S;
    std::optional<ml::MultiArray> cached;
    if (!S.lastToken && !S.predictorOutput) {
      S.hiddenState.fill(0.0);
      S.cellState.fill(0.0);
      working.lastToken.reset();
      working.predictorOutput.reset();
      working.timeJump.reset();
      cached = session.runPredictor(blank, working);
      S.predictorOutput = cached;
    } else {
      cached = S.predictorOutput;
    }

    std::optional<int> runningLast = S.lastToken;
    int t = t0;
    int safeTime = std::min(t0, lastFrame);
    int emittedTokens = 0;
    int symbolsAtFrame = 0;
    int lastEmissionFrame = -1;

    auto decide = [&](int frame) {
      session.joint(view, frame, needsTopK);
      int label = session.decision.token;
      float score = clampedScore(session.decision.probability);
      const auto& ids = session.decision.topKIds;
      const auto& logits = session.decision.topKLogits;
      tokenLanguageFilter(label, score, ids ? &*ids : nullptr, logits ? &*logits : nullptr, options.language,
                          options.vocabulary, blank);
      if (options.language == Language::french && ids && logits && options.vocabulary) {
        applyEnglishBlocklist(label, score, *ids, *logits, *options.vocabulary, blank);
      }
      return std::pair{label, score};
    };

    while (t < E) {
      checkCancellation(stop);
      if (cached) {
        session.prepareDecoderStep(*cached);
      } else {
        session.prepareDecoderStep(session.runPredictor(runningLast.value_or(blank), working));
      }
      int label = 0;
      float score = 0;
      std::tie(label, score) = decide(safeTime);
      int duration = TdtDurationMapping::mapDurationBin(session.decision.durationBin, tdt.durationBins);
      if (label != blank && duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) duration = 1;
      int advance = label == blank ? (duration >= 2 ? duration : 1) : duration;
      int tNext = t + advance;
      safeTime = std::min(tNext, lastFrame);

      while (tNext < E && label == blank) {
        checkCancellation(stop);
        t = tNext;
        std::tie(label, score) = decide(safeTime);
        duration = TdtDurationMapping::mapDurationBin(session.decision.durationBin, tdt.durationBins);
        advance = label == blank ? (duration >= 2 ? duration : 1) : duration;
        tNext = t + advance;
        safeTime = std::min(tNext, lastFrame);
      }

      if (label == blank || tNext >= E) {
        t = tNext;
        break;
      }

      if (++emittedTokens > tdt.maxTokensPerChunk) {
        logger_.warning("Token limit of " + std::to_string(tdt.maxTokensPerChunk) + " reached at frame " +
                        std::to_string(t) + " of " + std::to_string(E) +
                        "; the rest of this window is not decoded in this call");
        t = tNext;
        break;
      }

      record(label, score, t + options.globalFrameOffset, advance);

      hypothesis.lastToken = label;
      runningLast = label;
      cached = session.runPredictor(label, working);
      S.predictorOutput = cached;

      bool forceAdvance = false;
      if (t == lastEmissionFrame) {
        if (++symbolsAtFrame >= maxSymbols) forceAdvance = true;
      } else if (maxSymbols > 1) {
        symbolsAtFrame = 1;
        lastEmissionFrame = t;
      } else {
        forceAdvance = true;
      }
      if (forceAdvance) {
        tNext = std::min(tNext + 1, lastFrame);
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
        safeTime = tNext;
      }
      t = tNext;
    }

    if (options.isLastChunk && maxSymbols >= 1) {
      int flushToken = runningLast.value_or(blank);
      int tf = t;
      int consecutiveBlanks = 0;
      const int C = view.count;
      for (int k = 0; k < maxSymbols && consecutiveBlanks < tdt.consecutiveBlankLimit; ++k) {
        checkCancellation(stop);
        if (cached) {
          session.prepareDecoderStep(*cached);
        } else {
          session.prepareDecoderStep(session.runPredictor(flushToken, working));
        }
        int frame = 0;
        switch (k % 3) {
          case 0:
            frame = std::min(tf, C - 1);
            break;
          case 1:
            frame = std::min(lastFrame, C - 1);
            break;
          default:
            frame = std::min(std::max(0, E - 2), C - 1);
            break;
        }
        session.joint(view, frame, needsTopK);
        const int label = session.decision.token;
        const float score = clampedScore(session.decision.probability);
        const int duration = TdtDurationMapping::mapDurationBin(session.decision.durationBin, tdt.durationBins);
        if (label == blank) {
          ++consecutiveBlanks;
        } else {
          record(label, score, std::min(tf, lastFrame) + options.globalFrameOffset, duration);
          hypothesis.lastToken = label;
          runningLast = label;
          flushToken = label;
          cached = session.runPredictor(label, working);
          S.predictorOutput = cached;
          consecutiveBlanks = 0;
        }
        tf = std::min(tf + std::max(1, duration), E);
      }
      cached.reset();
      S.predictorOutput.reset();
    }

    hypothesis.decState = working;
    S.hiddenState = working.hiddenState;
    S.cellState = working.cellState;
    S.predictorOutput = working.predictorOutput;
    S.lastToken = runningLast;
    if (S.lastToken && ASRConstants::isPunctuationToken(*S.lastToken)) S.predictorOutput.reset();
    if (options.isLastChunk) {
      S.timeJump.reset();
    } else {
      S.timeJump = t - E;
    }
    return hypothesis;
  } catch (...) {
    S.reset();
    throw;
  }
}

namespace {

ASRConfig withBlankId1024(ASRConfig config) {
  config.tdtConfig.blankId = 1024;
  return config;
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config_(withBlankId1024(std::move(config))) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              TdtDecodeOptions options, std::stop_token stop) {
  options.language.reset();
  options.vocabulary = nullptr;
  TdtDecoderV3 decoder(config_);
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                   decoderState, options, std::move(stop));
}

}  // namespace kestrelvox
