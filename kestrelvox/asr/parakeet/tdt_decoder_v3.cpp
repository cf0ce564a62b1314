#include "kestrelvox/asr/parakeet/tdt_decoder_v3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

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

// Where the decoding of a window starts: the caller's frame when given; on a
// fresh start the context adjustment; after a window that ended exactly on
// its last frame with no adjustment, the standard overlap; else the frame
// the previous window's decoding jumped to, moved by the adjustment.
int startFrame(const TdtDecodeOptions& options, const TdtDecoderState& state) {
  if (options.initialTimeIndexOverride) return *options.initialTimeIndexOverride;
  if (!state.timeJump) return options.contextFrameAdjustment;
  if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) return ASRConstants::standardOverlapFrames;
  return std::max(0, *state.timeJump + options.contextFrameAdjustment);
}

// The greedy decoding of one window: the frames of `view` up to `frames`,
// the tokens they give into `hypothesis`, and the predictor state they
// advance. `state` is the caller's state; `working` shares its arrays and
// keeps its optional fields until the hand-over.
class WindowDecoding {
 public:
  WindowDecoding(const TdtConfig& tdt, const TdtDecodeOptions& options, const EncoderFrameView& view, int frames,
                 DecodingSession& session, TdtDecoderState& state, TdtHypothesis& hypothesis, AppLogger& logger,
                 const std::stop_token& stop)
      : tdt_(tdt),
        options_(options),
        view_(view),
        session_(session),
        state_(state),
        working_(state),
        hypothesis_(hypothesis),
        logger_(logger),
        stop_(stop),
        blank_(tdt.blankId),
        maxSymbols_(tdt.maxSymbolsPerStep),
        frames_(frames),
        lastFrame_(frames - 1),
        needsTopK_(options.language.has_value()) {}

  // Room for what this window can emit, not for the configured limits: a
  // caller may lift the token limit to the largest int.
  void reserve() {
    const std::int64_t limit =
        static_cast<std::int64_t>(std::max(0, tdt_.maxTokensPerChunk)) + std::max(0, maxSymbols_);
    const auto capacity = static_cast<std::size_t>(std::min<std::int64_t>(limit, 2 * static_cast<std::int64_t>(frames_)));
    hypothesis_.ySequence.reserve(capacity);
    hypothesis_.timestamps.reserve(capacity);
    hypothesis_.tokenDurations.reserve(capacity);
    hypothesis_.tokenConfidences.reserve(capacity);
  }

  // The predictor's output for the incoming state: after a fresh start the
  // state is zeroed and the predictor fed the blank.
  void primePredictor() {
    TdtDecoderState& S = state_;
    if (!S.lastToken && !S.predictorOutput) {
      S.hiddenState.fill(0.0);
      S.cellState.fill(0.0);
      working_.lastToken.reset();
      working_.predictorOutput.reset();
      working_.timeJump.reset();
      cached_ = session_.runPredictor(blank_, working_);
      S.predictorOutput = cached_;
    } else {
      cached_ = S.predictorOutput;
    }
    runningLast_ = S.lastToken;
  }

  // Decodes from frame t0 to the window's end or its token limit; returns
  // the frame decoding stopped at.
  int decodeFrames(int t0) {
    TdtDecoderState& S = state_;
    const TdtConfig& tdt = tdt_;
    const int blank = blank_;
    const int maxSymbols = maxSymbols_;
    const int E = frames_;
    const int lastFrame = lastFrame_;
    int t = t0;
    int safeTime = std::min(t0, lastFrame);
    int emittedTokens = 0;
    int symbolsAtFrame = 0;
    int lastEmissionFrame = -1;

    while (t < E) {
      checkCancellation(stop_);
      if (cached_) {
        session_.prepareDecoderStep(*cached_);
      } else {
        session_.prepareDecoderStep(session_.runPredictor(runningLast_.value_or(blank), working_));
      }
      int label = 0;
      float score = 0;
      std::tie(label, score) = decide(safeTime);
      int duration = TdtDurationMapping::mapDurationBin(session_.decision.durationBin, tdt.durationBins);
      if (label != blank && duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) duration = 1;
      int advance = label == blank ? (duration >= 2 ? duration : 1) : duration;
      int tNext = t + advance;
      safeTime = std::min(tNext, lastFrame);

      while (tNext < E && label == blank) {
        checkCancellation(stop_);
        t = tNext;
        std::tie(label, score) = decide(safeTime);
        duration = TdtDurationMapping::mapDurationBin(session_.decision.durationBin, tdt.durationBins);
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

      record(label, score, t + options_.globalFrameOffset, advance);

      hypothesis_.lastToken = label;
      runningLast_ = label;
      cached_ = session_.runPredictor(label, working_);
      S.predictorOutput = cached_;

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
    return t;
  }

  // At the end of a stream: the tokens still held back, up to one frame's
  // symbols or the run of blanks that ends them, from frame t on; the
  // predictor output is not handed on.
  void flushLastChunk(int t) {
    TdtDecoderState& S = state_;
    const TdtConfig& tdt = tdt_;
    const int blank = blank_;
    const int E = frames_;
    const int lastFrame = lastFrame_;
    int flushToken = runningLast_.value_or(blank);
    int tf = t;
    int consecutiveBlanks = 0;
    const int C = view_.count;
    for (int k = 0; k < maxSymbols_ && consecutiveBlanks < tdt.consecutiveBlankLimit; ++k) {
      checkCancellation(stop_);
      if (cached_) {
        session_.prepareDecoderStep(*cached_);
      } else {
        session_.prepareDecoderStep(session_.runPredictor(flushToken, working_));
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
      session_.joint(view_, frame, needsTopK_);
      const int label = session_.decision.token;
      const float score = clampedScore(session_.decision.probability);
      const int duration = TdtDurationMapping::mapDurationBin(session_.decision.durationBin, tdt.durationBins);
      if (label == blank) {
        ++consecutiveBlanks;
      } else {
        record(label, score, std::min(tf, lastFrame) + options_.globalFrameOffset, duration);
        hypothesis_.lastToken = label;
        runningLast_ = label;
        flushToken = label;
        cached_ = session_.runPredictor(label, working_);
        S.predictorOutput = cached_;
        consecutiveBlanks = 0;
      }
      tf = std::min(tf + std::max(1, duration), E);
    }
    cached_.reset();
    S.predictorOutput.reset();
  }

  // The state the next window starts from, decoding having stopped at
  // frame t.
  void handOver(int t) {
    TdtDecoderState& S = state_;
    hypothesis_.decState = working_;
    S.hiddenState = working_.hiddenState;
    S.cellState = working_.cellState;
    S.predictorOutput = working_.predictorOutput;
    S.lastToken = runningLast_;
    if (S.lastToken && ASRConstants::isPunctuationToken(*S.lastToken)) S.predictorOutput.reset();
    if (options_.isLastChunk) {
      S.timeJump.reset();
    } else {
      S.timeJump = t - frames_;
    }
  }

 private:
  void record(int label, float score, int globalFrame, int duration) {
    if (options_.emitTokensAfterGlobalFrame && globalFrame < *options_.emitTokensAfterGlobalFrame) return;
    hypothesis_.ySequence.push_back(label);
    hypothesis_.score += score;
    hypothesis_.timestamps.push_back(globalFrame);
    hypothesis_.tokenConfidences.push_back(score);
    hypothesis_.tokenDurations.push_back(duration);
  }

  // The joint's choice at `frame`, held to the language hint's script and,
  // for French, off the English blocklist.
  std::pair<int, float> decide(int frame) {
    session_.joint(view_, frame, needsTopK_);
    int label = session_.decision.token;
    float score = clampedScore(session_.decision.probability);
    const auto& ids = session_.decision.topKIds;
    const auto& logits = session_.decision.topKLogits;
    TdtDecoderV3::tokenLanguageFilter(label, score, ids ? &*ids : nullptr, logits ? &*logits : nullptr,
                                      options_.language, options_.vocabulary, blank_);
    if (options_.language == Language::french && ids && logits && options_.vocabulary) {
      TdtDecoderV3::applyEnglishBlocklist(label, score, *ids, *logits, *options_.vocabulary, blank_);
    }
    return std::pair{label, score};
  }

  const TdtConfig& tdt_;
  const TdtDecodeOptions& options_;
  const EncoderFrameView& view_;
  DecodingSession& session_;
  TdtDecoderState& state_;
  TdtDecoderState working_;
  TdtHypothesis& hypothesis_;
  AppLogger& logger_;
  const std::stop_token& stop_;
  const int blank_;
  const int maxSymbols_;
  const int frames_;
  const int lastFrame_;
  const bool needsTopK_;
  std::optional<ml::MultiArray> cached_;
  std::optional<int> runningLast_;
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
  TdtHypothesis hypothesis;
  if (encoderSequenceLength < 2) {
    hypothesis.decState = decoderState;
    return hypothesis;
  }

  try {
    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    const int t0 = startFrame(options, decoderState);
    const int frames = std::min(encoderSequenceLength, actualAudioFrames);
    if (t0 >= frames) {
      hypothesis.decState = decoderState;
      return hypothesis;
    }

    DecodingSession session(decoderModel, jointModel, modelInference_, predictorOptions_, stop,
                            config_.encoderHiddenSize);
    WindowDecoding window(config_.tdtConfig, options, view, frames, session, decoderState, hypothesis, logger_, stop);
    window.reserve();
    window.primePredictor();
    const int t = window.decodeFrames(t0);
    if (options.isLastChunk && config_.tdtConfig.maxSymbolsPerStep >= 1) window.flushLastChunk(t);
    window.handOver(t);
    return hypothesis;
  } catch (...) {
    decoderState.reset();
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
