#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrelvox/asr/paraformer/paraformer_manager.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace paraformer_timestamps_test {

namespace ml = platform::ml;

const TokenVocabulary kVocabulary = {{0, "<blank>"}, {1, "<s>"},  {2, "</s>"}, {3, "▁a"},  {4, "▁b"}, {5, "▁c"},
                                     {6, "ab@@"},    {7, "cd@@"}, {8, "ef"},   {9, "x@@"}, {10, "▁"}, {11, ""}};
constexpr int kVocabularySize = 13;

// Logits [1, K, V] whose position k peaks at ids[k].
ml::MultiArray logitsOf(const std::vector<int>& ids) {
  ml::MultiArray logits =
      ml::MultiArray::make({1, static_cast<std::int64_t>(ids.size()), kVocabularySize}, ml::DataType::float32);
  for (std::size_t k = 0; k < ids.size(); ++k) logits.dataAs<float>()[k * kVocabularySize + ids[k]] = 1.0f;
  return logits;
}

std::vector<TimestampedSegment> timestamps(const std::vector<int>& ids, const std::vector<float>& alphas,
                                           const std::vector<float>& audio) {
  return ParaformerManager::decodeWithTimestamps(logitsOf(ids), static_cast<int>(ids.size()), alphas, audio,
                                                 kVocabulary);
}

// Weights whose fine grid fires at 2, 5, 8, ...: one fire per weight of 0.34
// (three repeats reach 1.02), so n weights give n fires and the tail none.
std::vector<float> firing(int n) { return std::vector<float>(static_cast<std::size_t>(n), 0.34f); }

// Audio of `hops` 10 ms hops, loud (0.5) on the given ones.
std::vector<float> hopsLoudAt(std::int64_t hops, const std::vector<std::int64_t>& loud) {
  std::vector<float> audio(static_cast<std::size_t>(hops * 160), 0.0f);
  for (const std::int64_t hop : loud) {
    std::fill(audio.begin() + hop * 160, audio.begin() + (hop + 1) * 160, 0.5f);
  }
  return audio;
}

void expectSegments(const std::vector<TimestampedSegment>& actual, const std::vector<TimestampedSegment>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].text, expected[i].text) << i;
    EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-6) << i;
    EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-6) << i;
  }
}

TEST(ParaformerTimestamps, NothingWithoutKeptPiecesOrFires) {
  const std::vector<float> audio(16000, 0.0f);
  // Special ids, an id without a piece and an empty piece.
  EXPECT_TRUE(timestamps({0, 1, 2, 12, 11}, firing(6), audio).empty());
  // All-zero weights: the rescaled weight sits on the tail alone, one fire.
  EXPECT_TRUE(timestamps({3}, {0.0f, 0.0f, 0.0f}, audio).empty());
}

TEST(ParaformerTimestamps, WithoutLoudRunsTokensAreLaidEndToEnd) {
  // Fires at 0.04, 0.16 and 0.28 s (two tokens, their gap 0.12 s).
  const std::vector<float> weights = {0.34f, 0.0f, 0.34f, 0.0f, 0.34f};
  // One second of silence: no loud run; each token lasts its gap, the last
  // max(2 × median gap, 0.4) = 0.4 s.
  expectSegments(timestamps({3, 4}, weights, std::vector<float>(16000, 0.0f)), {{0, 0.12, "a"}, {0.12, 0.52, "b"}});
  // 160 samples have no envelope; every end is capped at D = 0.01 s.
  expectSegments(timestamps({3, 4}, weights, std::vector<float>(160, 0.5f)), {{0, 0.01, "a"}, {0.01, 0.01, "b"}});
}

TEST(ParaformerTimestamps, ATokenTakesTheLoudRunNearestItsFireTime) {
  // Ten silent frames, then two firing ones: the token fires at 0.64 s.
  std::vector<float> weights(10, 0.0f);
  weights.insert(weights.end(), {0.34f, 0.34f});
  const auto centre = 2 * static_cast<std::int64_t>((32 * 0.02) / 0.01);
  // Smoothing widens a loud stretch of raw hops [p, q] to [p - 1, q + 1].
  const auto runAt = [](std::int64_t sum) {  // five envelope frames whose a + b is `sum`
    const std::int64_t a = (sum - 4) / 2;
    return std::vector<std::int64_t>{a + 1, a + 2, a + 3};
  };
  const auto join = [](std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The later run is nearer.
  std::vector<std::int64_t> loud = join(runAt(centre - 40), runAt(centre + 10));
  double a = static_cast<double>((centre + 10 - 4) / 2);
  expectSegments(timestamps({3}, weights, hopsLoudAt(200, loud)), {{a * 0.01, (a + 4) * 0.01, "a"}});
  // Equally near: the earlier run.
  loud = join(runAt(centre - 20), runAt(centre + 20));
  a = static_cast<double>((centre - 20 - 4) / 2);
  expectSegments(timestamps({3}, weights, hopsLoudAt(200, loud)), {{a * 0.01, (a + 4) * 0.01, "a"}});
  // A stretch of two envelope frames (the first hop, smoothed) is no run.
  expectSegments(timestamps({3}, weights, hopsLoudAt(200, {0})), {{0, 0.6, "a"}});
}

TEST(ParaformerTimestamps, ContinuedPiecesJoinAndBareBoundariesOnlyMoveTheCursor) {
  const std::vector<float> silence(16000, 0.0f);
  // Fires every 0.06 s: each token lasts 0.1 s, the last 0.4 s.
  expectSegments(timestamps({6, 7, 8}, firing(4), silence), {{0, 0.6, "abcdef"}});
  expectSegments(timestamps({3, 9}, firing(3), silence), {{0, 0.1, "a"}, {0.1, 0.5, "x"}});
  expectSegments(timestamps({3, 10, 4}, firing(4), silence), {{0, 0.1, "a"}, {0.2, 0.6, "b"}});
}

TEST(ParaformerTimestamps, Helpers) {
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3, 2}, 0.5f), 2.0f);
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3}, 0.5f), 3.0f);
  EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{4, 1, 3}, 2.0f), 4.0f);
  EXPECT_EQ(ParaformerManager::percentile({}, 0.5f), 0.0f);

  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0, 0, 6}, 3), (std::vector<float>{1.5f, 1, 2, 3}));
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0, 6}, 3), (std::vector<float>{3, 0, 6}));
  EXPECT_EQ(ParaformerManager::smooth(std::vector<float>{3, 0, 6}, 1), (std::vector<float>{3, 0, 6}));

  std::vector<float> audio(400, 0.5f);
  std::fill(audio.begin() + 160, audio.end(), -0.25f);
  EXPECT_EQ(ParaformerManager::energyEnvelope(audio, 16000, 0.01), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 0.5f), 16000, 0.01).empty());

  // The sum loses 1, not the threshold, at each fire.
  const std::vector<float> weights = {0.6f, 0.6f, 0.6f, 0.6f};
  EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(weights, 1.0f), (std::vector<int>{1, 3}));
  EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(weights, 0.5f), (std::vector<int>{0, 2}));
}

}  // namespace paraformer_timestamps_test
}  // namespace kestrelvox
