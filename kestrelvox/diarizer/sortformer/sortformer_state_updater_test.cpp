#include "kestrelvox/diarizer/sortformer/sortformer_state_updater.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;

SortformerConfig sized(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period,
                       std::int64_t silenceFrames = 3) {
  return SortformerConfig(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, chunkLen, 1, 7, fifoLen,
                          spkcacheLen, period, 0.2f, silenceFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

// Embedding rows whose first value names the frame.
std::vector<float> embeddings(std::int64_t firstId, std::int64_t rows) {
  std::vector<float> out(static_cast<std::size_t>(rows * D), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) out[static_cast<std::size_t>(r * D)] = static_cast<float>(firstId + r);
  return out;
}
std::vector<float> rowIds(const std::vector<float>& matrix, std::int64_t rows) {
  std::vector<float> ids;
  for (std::int64_t r = 0; r < rows; ++r) ids.push_back(matrix[static_cast<std::size_t>(r * D)]);
  return ids;
}

// One update of `chunkRows` own rows (no context); every prediction `value`.
StreamingUpdateResult feed(const SortformerStateUpdater& updater, SortformerStreamingState& state,
                           std::int64_t firstId, std::int64_t chunkRows, float value = 0.9f) {
  const std::int64_t rows = state.spkcacheLength + state.fifoLength + chunkRows;
  return updater.streamingUpdate(state, embeddings(firstId, chunkRows),
                                 std::vector<float>(static_cast<std::size_t>(rows * S), value), 0, 0);
}

TEST(SortformerStateUpdater, PredictionRowsAreSplitByTheirPlaceInTheInput) {
  const SortformerStateUpdater updater(sized(2, 40, 188, 31));
  SortformerStreamingState state(updater.config());
  feed(updater, state, 0, 3);  // three FIFO rows
  // Input rows: 3 FIFO, 1 left context, 2 own, 2 right context.
  std::vector<float> preds;
  for (int row = 0; row < 8; ++row) preds.insert(preds.end(), S, static_cast<float>(row) / 10);
  const auto result = updater.streamingUpdate(state, embeddings(100, 5), preds, 1, 2);
  EXPECT_EQ(result.confirmed, (std::vector<float>{0.4f, 0.4f, 0.4f, 0.4f, 0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(result.confirmedFrameCount(), 2);
  EXPECT_EQ(result.tentativeFrameCount(), 2);
  EXPECT_FLOAT_EQ(result.tentative.back(), 0.7f);
  EXPECT_EQ(state.fifoLength, 5);
  EXPECT_EQ(rowIds(state.fifo, 5), (std::vector<float>{0, 1, 2, 101, 102}));
  // The FIFO's predictions were refreshed from the model, then the chunk's added.
  EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(5 * S));
  EXPECT_FLOAT_EQ((*state.fifoPreds)[0], 0.0f);
  EXPECT_FLOAT_EQ((*state.fifoPreds)[2 * S], 0.2f);
  EXPECT_FLOAT_EQ((*state.fifoPreds)[4 * S], 0.5f);
}

TEST(SortformerStateUpdater, OverflowingTheFifoPopsIntoTheCache) {
  const SortformerStateUpdater updater(sized(6, 12, 188, 8));
  SortformerStreamingState state(updater.config());
  feed(updater, state, 0, 6);
  feed(updater, state, 6, 6);
  EXPECT_EQ(state.fifoLength, 12);  // exactly full: nothing pops
  EXPECT_EQ(state.spkcacheLength, 0);
  feed(updater, state, 12, 6);  // one update period pops
  EXPECT_EQ(state.spkcacheLength, 8);
  EXPECT_EQ(state.fifoLength, 10);
  EXPECT_EQ(rowIds(state.spkcache, 8), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rowIds(state.fifo, 10).front(), 8);
  EXPECT_FALSE(state.spkcachePreds);
  feed(updater, state, 18, 20);  // a larger overflow pops more
  EXPECT_EQ(state.fifoLength, 12);
  EXPECT_EQ(state.spkcacheLength, 26);
  EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(12 * S));

  // Never more than the FIFO holds.
  const SortformerStateUpdater tiny(sized(6, 0, 188, 31));
  SortformerStreamingState small(tiny.config());
  feed(tiny, small, 0, 2);
  EXPECT_EQ(small.fifoLength, 0);
  EXPECT_EQ(small.spkcacheLength, 2);
}

TEST(SortformerStateUpdater, FirstCompressionFromThePoppedPredictionsAlone) {
  // An update period of 46 above a 16-row cache: one pop overflows the
  // empty cache, whose predictions are then the popped ones.
  const SortformerStateUpdater updater(sized(6, 40, 16, 100));
  ASSERT_EQ(updater.config().spkcacheUpdatePeriod, 46);
  SortformerStreamingState state(updater.config());
  for (int i = 0; i < 40; i += 4) {
    std::vector<float> preds(static_cast<std::size_t>((state.fifoLength + 4) * S), 0.0f);
    // Frames 0..39: speaker (frame % 4) speaks alone.
    for (int r = 0; r < 4; ++r) preds[static_cast<std::size_t>((state.fifoLength + r) * S + (i + r) % 4)] = 0.9f;
    updater.streamingUpdate(state, embeddings(i, 4), preds, 0, 0);
  }
  ASSERT_EQ(state.fifoLength, 40);
  std::vector<float> preds(static_cast<std::size_t>(46 * S), 0.0f);
  // The model's fresh view of the FIFO rows (what gets popped).
  for (int r = 0; r < 46; ++r) preds[static_cast<std::size_t>(r * S + r % 4)] = 0.9f;
  updater.streamingUpdate(state, embeddings(40, 6), preds, 0, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.spkcacheLength, 16);
  ASSERT_TRUE(state.spkcachePreds);
  // Budget 1 per speaker: frames 16 on entered the cache in this update and
  // score a little higher; of those the weak bonus goes to each speaker's
  // earliest. Each speaker keeps that frame and its three silence rows.
  std::vector<float> expected;
  for (int s = 0; s < 4; ++s) {
    expected.push_back(static_cast<float>(16 + s));
    for (int g = 0; g < 3; ++g) expected.push_back(0.0f);
  }
  EXPECT_EQ(rowIds(state.spkcache, 16), expected);
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[4 * S + 1], 0.9f);
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[5 * S + 1], 0.0f);
}

TEST(SortformerStateUpdater, SilenceProfileAndDisabledRows) {
  const SortformerStateUpdater updater(sized(6, 0, 16, 6));
  SortformerStreamingState state(updater.config());
  // Six frames: only frame 0 is speech (speaker 0); frames 1-5 sum to
  // 0.1 (silence) except frame 2, whose sum equals the threshold (speech).
  std::vector<float> preds(6 * S, 0.0f);
  preds[0] = 0.9f;
  for (int r = 1; r < 6; ++r) preds[static_cast<std::size_t>(r * S + 1)] = 0.1f;
  preds[2 * S + 1] = 0.2f;
  std::vector<float> embs = embeddings(0, 6);
  for (int r = 0; r < 6; ++r) embs[static_cast<std::size_t>(r * D + 1)] = static_cast<float>(r);
  updater.streamingUpdate(state, embs, preds, 0, 0);
  EXPECT_EQ(state.silenceFrameCount, 4);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[1], (1 + 3 + 4 + 5) / 4.0f);

  // A second pop overflows the cache, whose predictions come from this
  // call's cache rows: the only speech candidate is frame 0; the silence
  // placeholders and the unfilled rows take the mean silence embedding and
  // zero predictions.
  std::vector<float> next(18 * S, 0.1f);
  next[0] = 0.9f;
  next[1] = next[2] = next[3] = 0.0f;
  updater.streamingUpdate(state, embeddings(6, 12), next, 0, 0);
  ASSERT_EQ(state.spkcacheLength, 16);
  EXPECT_EQ(state.silenceFrameCount, 4);  // 0.1 × 4 = 0.4 is speech by the sum
  EXPECT_FLOAT_EQ(state.spkcache[1], 0.0f);
  EXPECT_FLOAT_EQ(state.spkcache[0], 0.0f);
  for (int r = 1; r < 16; ++r) {
    EXPECT_FLOAT_EQ(state.spkcache[static_cast<std::size_t>(r * D + 1)], 3.25f) << r;
    for (int s = 0; s < S; ++s) EXPECT_EQ((*state.spkcachePreds)[static_cast<std::size_t>(r * S + s)], 0.0f);
  }

  // No silent frame ever: the silence rows are zeros.
  const SortformerStateUpdater other(sized(6, 0, 16, 6));
  SortformerStreamingState loud(other.config());
  feed(other, loud, 0, 6, 0.9f);
  feed(other, loud, 6, 12, 0.9f);
  ASSERT_EQ(loud.spkcacheLength, 16);
  for (float v : loud.meanSilenceEmbedding) ASSERT_EQ(v, 0.0f);
}

TEST(SortformerStateUpdater, CompressionRules) {
  const SortformerStateUpdater defaults(SortformerConfig::defaults());
  const auto budget = defaults.compressionBudget();
  EXPECT_EQ(budget.perSpeaker, 44.0f);
  EXPECT_EQ(budget.strong, 33);
  EXPECT_EQ(budget.weak, 66);
  EXPECT_EQ(budget.minPositive, 22);

  // Speaker 0 alone in `solo` frames (positive scores), then 5 frames where it
  // is barely speech beside speaker 1 (non-positive scores, speaker 1 below
  // 0.5). The non-positive ones are dropped once 22 positive ones exist.
  const auto overlapRowsKept = [&](int solo) {
    std::vector<float> preds;
    for (int f = 0; f < solo; ++f) preds.insert(preds.end(), {0.9f, 0.0f, 0.0f, 0.0f});
    for (int f = 0; f < 5; ++f) preds.insert(preds.end(), {0.55f, 0.3f, 0.0f, 0.0f});
    const auto selection = defaults.selectCacheFrames(preds, solo + 5);
    int kept = 0;
    for (std::size_t r = 0; r < selection.sourceFrames.size(); ++r) {
      if (!selection.disabled[r] && selection.sourceFrames[r] >= solo) ++kept;
    }
    return kept;
  };
  EXPECT_EQ(overlapRowsKept(22), 0);
  EXPECT_EQ(overlapRowsKept(21), 5);

  // Exactly 0.5 is no speech.
  const auto half = defaults.selectCacheFrames(std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}, 1);
  for (bool disabled : half.disabled) EXPECT_TRUE(disabled);
  EXPECT_EQ(half.sourceFrames.size(), 188u);

  // Equal scores: the bonus goes to the earlier frame, the selection to the
  // lower flat index (speaker-major). Speakers 0 and 1 take turns with equal
  // scores; with a weak bonus of one frame and four real rows, speaker 0
  // keeps its boosted frame 0 and frames 2 and 4, speaker 1 its frame 1.
  const SortformerStateUpdater small(sized(6, 40, 16, 31));
  std::vector<float> preds;
  for (int f = 0; f < 10; ++f) {
    preds.insert(preds.end(), {f % 2 ? 0.0f : 0.9f, f % 2 ? 0.9f : 0.0f, 0.0f, 0.0f});
  }
  const auto ties = small.selectCacheFrames(preds, 10);
  EXPECT_EQ(ties.sourceFrames, (std::vector<std::int64_t>{0, 2, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ties.disabled, (std::vector<bool>{false, false, false, true, true, true, false, true, true, true, true,
                                              true, true, true, true, true}));
}

TEST(SortformerStateUpdater, FailuresNameTheirCounts) {
  const SortformerStateUpdater updater(sized(2, 40, 188, 31));
  SortformerStreamingState state(updater.config());
  feed(updater, state, 0, 3);
  const auto before = state;
  const auto message = [&](std::int64_t chunkRows, std::size_t predCount, std::int64_t lc, std::int64_t rc) {
    try {
      updater.streamingUpdate(state, embeddings(0, chunkRows), std::vector<float>(predCount, 0.5f), lc, rc);
    } catch (const SortformerError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(2, 11, 0, 0), "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 > 11");
  EXPECT_EQ(state.fifoPreds, before.fifoPreds);
  EXPECT_EQ(state.fifo, before.fifo);
  EXPECT_EQ(message(2, 100, 1, 2),
            "Insufficient chunk length: Not enough chunk embeddings for streaming update: 1536 > 1024");
  EXPECT_EQ(message(4, 19, 1, 1), "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 19");
  EXPECT_EQ(message(4, 24, 1, 1),
            "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 28 > 24");
  EXPECT_EQ(state.fifoLength, 3);
  EXPECT_EQ(state.spkcacheLength, 0);

  auto bad = sized(2, 40, 188, 31);
  bad.predScoreThreshold = 1.5f;
  EXPECT_THROW(SortformerStateUpdater(bad).compressionBudget(), SortformerError);
}

TEST(SortformerStateUpdater, Sigmoid) {
  const auto out = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 2.0f, -2.0f});
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 1.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_FLOAT_EQ(out[1] + out[2], 1.0f);
  EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

// Our choice of cache frames for each of the oracle's problems
// (sortformer_compression_oracle.py): the source frame of every new cache
// row on one line, which rows are disabled on the next.
void compressionOracleAnswers(std::istream& in, std::ostream& out) {
  std::string command;
  while (in >> command) {
    if (command != "select") {
      ADD_FAILURE() << "unknown oracle problem " << command;
      break;
    }
    std::int64_t spkcacheLen = 0, silence = 0, frames = 0;
    in >> spkcacheLen >> silence >> frames;
    std::vector<float> preds(static_cast<std::size_t>(frames * S));
    for (auto& value : preds) {
      // Bit patterns, so that both sides score exactly the same floats.
      std::uint32_t bits = 0;
      in >> bits;
      value = std::bit_cast<float>(bits);
    }
    const SortformerStateUpdater updater(sized(6, 40, spkcacheLen, 31, silence));
    const auto selection = updater.selectCacheFrames(preds, frames);
    for (std::size_t i = 0; i < selection.sourceFrames.size(); ++i) out << (i ? " " : "") << selection.sourceFrames[i];
    out << '\n';
    for (std::size_t i = 0; i < selection.disabled.size(); ++i) {
      out << (i ? " " : "") << (selection.disabled[i] ? 1 : 0);
    }
    out << '\n';
  }
}

// The cache compression against a numpy model of its rule, on random
// predictions with repeated rows and values that force ties.
TEST(SortformerStateUpdater, NumpyOracle) {
  const auto verdict = test_support::process::askPythonOracle(KV_COMPRESSION_ORACLE, compressionOracleAnswers);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
}

}  // namespace
}  // namespace kestrelvox
