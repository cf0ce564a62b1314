#include "kestrelvox/asr/parakeet/asr_token_processing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox::asr_token_processing {
namespace {

const AppLogger& logger() {
  static const AppLogger value("TDT");
  return value;
}

std::string stderrOf(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST(CalculateConfidence, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int count;
    bool isEmpty;
    std::vector<float> confidences;
    float expected;
    bool warns;
  };
  const Case cases[] = {
      {"empty transcription", 3, true, {0.9f, 0.9f, 0.9f}, 0.1f, false},
      {"mean", 2, false, {0.9f, 0.7f}, 0.8f, false},
      {"floor", 2, false, {0.01f, 0.02f}, 0.1f, false},
      {"ceiling", 1, false, {3.0f}, 1.0f, false},
      {"count mismatch", 3, false, {0.9f, 0.7f}, 0.5f, true},
      {"no confidences", 2, false, {}, 0.5f, true},
      {"NaN mean is not full confidence", 2, false, {nan, 0.9f}, 0.1f, false},
  };
  for (const Case& c : cases) {
    float value = 0;
    const std::string err = stderrOf([&] { value = calculateConfidence(c.count, c.isEmpty, c.confidences, logger()); });
    EXPECT_NEAR(value, c.expected, 1e-6) << c.name;
    EXPECT_EQ(err.find("Expected token confidences but got none - this should not happen") != std::string::npos,
              c.warns)
        << c.name;
  }
}

class CreateTokenTimings : public testing::Test {
 protected:
  void TearDown() override { unsetenv("TDT_EMISSION_DELAY_FRAMES"); }
  const TokenVocabulary vocabulary{{5, "\xE2\x96\x81hi"}, {6, "x\xE2\x96\x81y"}};
};

TEST_F(CreateTokenTimings, StartsEndsAndPieces) {
  unsetenv("TDT_EMISSION_DELAY_FRAMES");
  struct Case {
    const char* name;
    std::vector<int> ids, frames;
    std::vector<float> confidences;
    std::vector<int> durations;
    std::vector<TokenTiming> expected;
  };
  const Case cases[] = {
      {"single at frame 0", {5}, {0}, {0.9f}, {}, {{" hi", 5, 0.0, 0.08, 0.9f}}},
      {"next token's start ends the previous",
       {5, 6},
       {10, 20},
       {1, 1},
       {},
       {{" hi", 5, 0.72, 1.52, 1}, {"x y", 6, 1.52, 1.6, 1}}},
      {"durations", {5, 6}, {10, 20}, {1, 1}, {3, 0}, {{" hi", 5, 0.72, 0.96, 1}, {"x y", 6, 1.52, 1.6, 1}}},
      {"one-frame duration", {5}, {10}, {1}, {1}, {{" hi", 5, 0.72, 0.8, 1}}},
      {"same frame without durations",
       {5, 6},
       {10, 10},
       {1, 1},
       {},
       {{" hi", 5, 0.72, 0.8, 1}, {"x y", 6, 0.72, 0.8, 1}}},
      {"sorted by frame, stable",
       {7, 5, 6},
       {20, 10, 10},
       {0.1f, 0.2f, 0.3f},
       {},
       {{" hi", 5, 0.72, 0.8, 0.2f}, {"x y", 6, 0.72, 1.52, 0.3f}, {"token_7", 7, 1.52, 1.6, 0.1f}}},
      {"mismatched frames", {5, 6}, {10}, {1, 1}, {}, {}},
      {"durations truncate", {5, 6}, {10, 20}, {1, 1}, {2}, {{" hi", 5, 0.72, 0.88, 1}}},
  };
  for (const Case& c : cases) {
    const auto timings = createTokenTimings(c.ids, c.frames, c.confidences, c.durations, vocabulary);
    ASSERT_EQ(timings.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_EQ(timings[i].token, c.expected[i].token) << c.name;
      EXPECT_EQ(timings[i].tokenId, c.expected[i].tokenId) << c.name;
      EXPECT_NEAR(timings[i].startTime, c.expected[i].startTime, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(timings[i].endTime, c.expected[i].endTime, 1e-9) << c.name << " " << i;
      EXPECT_EQ(timings[i].confidence, c.expected[i].confidence) << c.name;
    }
  }
}

TEST_F(CreateTokenTimings, EmissionDelayFromEnvironment) {
  const std::pair<const char*, double> cases[] = {{"0", 0.8}, {"abc", 0.72}, {"3", 0.56}, {"-2", 0.96}, {"2x", 0.72}};
  for (auto [value, start] : cases) {
    setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
    const int ids[] = {5};
    const int frames[] = {10};
    const float confidences[] = {1};
    const auto timings = createTokenTimings(ids, frames, confidences, {}, vocabulary);
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_NEAR(timings[0].startTime, start, 1e-9) << value;
  }
}

TEST(RemoveDuplicateTokenSequence, Cases) {
  struct Case {
    const char* name;
    std::vector<int> previous, current;
    std::optional<std::vector<int>> previousFrames, currentFrames;
    DeduplicatedTokens expected;
  };
  const Case cases[] = {
      {"exact seam", {7, 8, 9}, {8, 9, 10}, {}, {}, {{10}, 2}},
      {"bounded search drops the lead-in", {7, 8, 9}, {4, 8, 9, 10}, {}, {}, {{10}, 3}},
      {"punctuation repeat alone", {1, 7883}, {7883, 2, 3}, {}, {}, {{2, 3}, 1}},
      {"punctuation repeat then seam", {8, 9, 7883}, {7883, 8, 9, 4}, {}, {}, {{4}, 3}},
      {"single-token overlap stays", {7, 8, 9}, {9, 10}, {}, {}, {{9, 10}, 0}},
      {"frames too far apart",
       {7, 8, 9},
       {8, 9, 10},
       std::vector<int>{10, 20, 30},
       std::vector<int>{80, 90, 100},
       {{8, 9, 10}, 0}},
      {"frames within tolerance",
       {7, 8, 9},
       {8, 9, 10},
       std::vector<int>{10, 20, 30},
       std::vector<int>{40, 50, 60},
       {{10}, 2}},
      {"frame list of wrong length is ignored",
       {7, 8, 9},
       {8, 9, 10},
       std::vector<int>{10},
       std::vector<int>{90},
       {{10}, 2}},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const int>> previousFrames;
    std::optional<std::span<const int>> currentFrames;
    if (c.previousFrames) previousFrames = std::span<const int>(*c.previousFrames);
    if (c.currentFrames) currentFrames = std::span<const int>(*c.currentFrames);
    EXPECT_EQ(removeDuplicateTokenSequence(c.previous, c.current, 12, previousFrames, currentFrames, 25, 20, logger()),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace kestrelvox::asr_token_processing
