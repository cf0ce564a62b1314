#include "kestrelvox/diarizer/sortformer/sortformer_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"

namespace kestrelvox {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// A score for ordering: a NaN (from a NaN prediction) ranks as −∞.
float rank(float score) { return std::isnan(score) ? kNegInf : score; }

// trunc(rate × budget) as a count.
std::int64_t budgetCount(float rate, float budget, const char* field) {
  const float value = std::trunc(rate * budget);
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) {
    throw SortformerError::configurationError(std::string(field) + " " + std::to_string(rate) +
                                              " gives no usable frame count");
  }
  return static_cast<std::int64_t>(value);
}

std::string countsText(std::int64_t required, std::size_t available) {
  return std::to_string(required) + " > " + std::to_string(available);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return out;
}

SortformerStateUpdater::CompressionBudget SortformerStateUpdater::compressionBudget() const {
  const float t = config_.predScoreThreshold;
  if (!(t >= 0.0f && t <= 1.0f)) {
    throw SortformerError::configurationError("predScoreThreshold " + std::to_string(t) + " is outside [0, 1]");
  }
  CompressionBudget budget;
  budget.perSpeaker = static_cast<float>(config_.spkcacheLen / SortformerConfig::numSpeakers -
                                         config_.spkcacheSilFramesPerSpk);
  budget.strong = budgetCount(config_.strongBoostRate, budget.perSpeaker, "strongBoostRate");
  budget.weak = budgetCount(config_.weakBoostRate, budget.perSpeaker, "weakBoostRate");
  budget.minPositive = budgetCount(config_.minPosScoresRate, budget.perSpeaker, "minPosScoresRate");
  return budget;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  validateSortformerSizes(config_);
  compressionBudget();
  if (leftContext < 0 || rightContext < 0) {
    throw SortformerError::configurationError("context of " + std::to_string(leftContext) + " and " +
                                              std::to_string(rightContext) + " frames");
  }
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  constexpr std::int64_t D = SortformerConfig::preEncoderDims;
  const std::int64_t Ls = state.spkcacheLength;
  const std::int64_t Lf = state.fifoLength;
  const std::int64_t lc = leftContext;
  const std::int64_t rc = rightContext;
  const auto P = preds.size();
  const auto predsUpTo = [&](std::int64_t rows) { return static_cast<std::size_t>(rows * S); };

  if (Lf > 0) {
    if (predsUpTo(Ls + Lf) > P) {
      throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                     countsText((Ls + Lf) * S, P));
    }
    state.fifoPreds.emplace(preds.begin() + Ls * S, preds.begin() + (Ls + Lf) * S);
  }

  const std::int64_t rows = static_cast<std::int64_t>(chunk.size()) / D;
  if (rows < lc + rc) {
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   countsText((lc + rc) * D, chunk.size()));
  }
  const std::int64_t C = rows - lc - rc;
  const std::int64_t B = Ls + Lf + lc;
  if (predsUpTo(B + C + rc) > P) {
    if (predsUpTo(B + C) <= P) {
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " + countsText((B + C + rc) * S, P));
    }
    throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                   countsText((B + C) * S, P));
  }

  StreamingUpdateResult result;
  result.numSpeakers = S;
  result.confirmed.assign(preds.begin() + B * S, preds.begin() + (B + C) * S);
  result.tentative.assign(preds.begin() + (B + C) * S, preds.begin() + (B + C + rc) * S);

  state.fifo.insert(state.fifo.end(), chunk.begin() + lc * D, chunk.begin() + (lc + C) * D);
  state.fifoLength = Lf + C;
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    const std::int64_t total = state.fifoLength;
    const std::int64_t K = std::min(std::max(config_.spkcacheUpdatePeriod, total - config_.fifoLen), total);
    const auto poppedEmbs = std::span<const float>(state.fifo).first(static_cast<std::size_t>(K * D));
    const std::size_t poppedPredCount = std::min(state.fifoPreds->size(), static_cast<std::size_t>(K * S));
    const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + poppedPredCount);
    updateSilenceProfile(state, poppedEmbs, poppedPreds, K);

    state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + K * D);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(poppedPredCount));
    state.fifoLength -= K;
    state.spkcacheLength = Ls + K;
    if (state.spkcachePreds) {
      state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    }
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        std::vector<float> cachePreds(preds.begin(), preds.begin() + Ls * S);
        cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
        state.spkcachePreds = std::move(cachePreds);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  constexpr std::int64_t D = SortformerConfig::preEncoderDims;
  auto& mean = state.meanSilenceEmbedding;
  mean.resize(static_cast<std::size_t>(D), 0.0f);
  for (std::int64_t i = 0; i < frameCount; ++i) {
    float sum = 0;
    for (std::int64_t s = 0; s < S; ++s) {
      const auto index = static_cast<std::size_t>(i * S + s);
      if (index < preds.size()) sum += preds[index];
    }
    if (!(config_.silenceThreshold > sum)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    const float* row = embs.data() + i * D;
    for (std::int64_t j = 0; j < D; ++j) mean[static_cast<std::size_t>(j)] = (mean[static_cast<std::size_t>(j)] * n + row[j]) / (n + 1.0f);
    state.silenceFrameCount += 1;
  }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  const float t = config_.predScoreThreshold;
  const float largest = std::numeric_limits<float>::max();
  std::vector<float> scores(static_cast<std::size_t>(frameCount * S));
  float c[S];
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* row = preds.data() + f * S;
    float sumC = 0;
    for (std::int64_t s = 0; s < S; ++s) {
      c[s] = std::log1p(-std::clamp(row[s], 0.0f, 1.0f - t));
      sumC += c[s];
    }
    for (std::int64_t s = 0; s < S; ++s) {
      const float a = std::log(std::clamp(row[s], t, largest));
      scores[static_cast<std::size_t>(f * S + s)] = a - c[s] + kLn2 + sumC;
    }
  }
  return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  std::int64_t positive[S] = {};
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (std::int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<std::size_t>(f * S + s);
      if (preds[i] > 0.5f && scores[i] > 0.0f) ++positive[s];
    }
  }
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (std::int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<std::size_t>(f * S + s);
      // A NaN prediction is no speech either.
      if (!(preds[i] > 0.5f)) {
        scores[i] = kNegInf;
      } else if (!(scores[i] > 0.0f) && positive[s] >= minPosScores) {
        scores[i] = kNegInf;
      }
    }
  }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  std::vector<std::int64_t> frames;
  frames.reserve(static_cast<std::size_t>(frameCount));
  for (std::int64_t s = 0; s < S; ++s) {
    frames.clear();
    for (std::int64_t f = 0; f < frameCount; ++f) {
      if (rank(scores[static_cast<std::size_t>(f * S + s)]) != kNegInf) frames.push_back(f);
    }
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size())));
    // Higher scores first; on equal scores the earlier frame.
    std::partial_sort(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(take), frames.end(),
                      [&](std::int64_t a, std::int64_t b) {
                        const float sa = scores[static_cast<std::size_t>(a * S + s)];
                        const float sb = scores[static_cast<std::size_t>(b * S + s)];
                        return sa != sb ? sa > sb : a < b;
                      });
    for (std::size_t i = 0; i < take; ++i) scores[static_cast<std::size_t>(frames[i] * S + s)] += scaleFactor;
  }
}

SortformerStateUpdater::CacheSelection SortformerStateUpdater::getTopKIndices(const std::vector<float>& scores,
                                                                            std::int64_t frameCount,
                                                                            std::int64_t k) const {
  // `scores` holds frameCount real rows followed by the silence placeholders.
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  const std::int64_t F = static_cast<std::int64_t>(scores.size()) / S;
  const std::int64_t total = F * S;
  // An unfilled entry sorts after every real one.
  const std::int64_t unfilled = std::max(SortformerConfig::maxIndex, total);
  const auto score = [&](std::int64_t flat) { return rank(scores[static_cast<std::size_t>((flat % F) * S + flat / F)]); };

  std::vector<std::int64_t> order(static_cast<std::size_t>(total));
  std::iota(order.begin(), order.end(), 0);
  const std::int64_t selected = std::min(k, total);
  std::partial_sort(order.begin(), order.begin() + selected, order.end(), [&](std::int64_t a, std::int64_t b) {
    const float sa = score(a);
    const float sb = score(b);
    return sa != sb ? sa > sb : a < b;
  });
  std::vector<std::int64_t> entries(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)), unfilled);
  for (std::int64_t i = 0; i < selected; ++i) {
    const std::int64_t flat = order[static_cast<std::size_t>(i)];
    entries[static_cast<std::size_t>(i)] = score(flat) == kNegInf ? unfilled : flat;
  }
  std::sort(entries.begin(), entries.end());

  CacheSelection selection;
  selection.sourceFrames.resize(entries.size(), 0);
  selection.disabled.resize(entries.size(), true);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == unfilled) continue;
    const std::int64_t frame = entries[i] % F;
    if (frame >= frameCount) continue;
    selection.sourceFrames[i] = frame;
    selection.disabled[i] = false;
  }
  return selection;
}

SortformerStateUpdater::CacheSelection SortformerStateUpdater::selectCacheFrames(std::span<const float> preds,
                                                                                std::int64_t frameCount) const {
  const CompressionBudget budget = compressionBudget();
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  if (frameCount < 0 || preds.size() != static_cast<std::size_t>(frameCount * S)) {
    throw SortformerError::invalidState("the speaker cache holds " + std::to_string(frameCount) + " rows but " +
                                        std::to_string(preds.size()) + " predictions");
  }
  const std::int64_t N = frameCount;
  const std::int64_t G = config_.spkcacheSilFramesPerSpk;
  const std::int64_t strong = budget.strong;
  const std::int64_t weak = budget.weak;
  const std::int64_t minPositive = budget.minPositive;

  std::vector<float> scores = getLogPredScores(preds, N);
  disableLowScores(preds, scores, N, minPositive);
  for (std::int64_t f = std::max<std::int64_t>(config_.spkcacheLen, 0); f < N; ++f) {
    for (std::int64_t s = 0; s < S; ++s) scores[static_cast<std::size_t>(f * S + s)] += config_.scoresBoostLatest;
  }
  if (N >= 1) {
    if (strong >= 1) boostTopKScores(scores, N, std::min(strong, N), kLn4);
    if (weak >= 1) boostTopKScores(scores, N, std::min(weak, N), kLn2);
  }
  scores.resize(static_cast<std::size_t>((N + G) * S), kPosInf);
  return getTopKIndices(scores, N, config_.spkcacheLen);
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  constexpr std::int64_t S = SortformerConfig::numSpeakers;
  constexpr std::int64_t D = SortformerConfig::preEncoderDims;
  const CacheSelection selection = selectCacheFrames(*state.spkcachePreds, state.spkcacheLength);
  const std::int64_t rows = config_.spkcacheLen;
  std::vector<float> cache(static_cast<std::size_t>(rows * D), 0.0f);
  std::vector<float> cachePreds(static_cast<std::size_t>(rows * S), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) {
    float* embedding = cache.data() + r * D;
    if (selection.disabled[static_cast<std::size_t>(r)]) {
      std::copy_n(state.meanSilenceEmbedding.begin(), std::min<std::size_t>(state.meanSilenceEmbedding.size(), D),
                  embedding);
      continue;
    }
    const std::int64_t source = selection.sourceFrames[static_cast<std::size_t>(r)];
    std::copy_n(state.spkcache.begin() + source * D, D, embedding);
    std::copy_n(state.spkcachePreds->begin() + source * S, S, cachePreds.begin() + r * S);
  }
  // Swap into the old buffers' places so their reserved room stays.
  state.spkcache.assign(cache.begin(), cache.end());
  state.spkcachePreds = std::move(cachePreds);
  state.spkcacheLength = rows;
}

}  // namespace kestrelvox
