#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/audio_validation.h"
#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

const std::string kShort = "Audio too short (minimum 1 second)";
const std::string kEmpty = "No audio data";
const std::string kQuiet = "Audio too quiet or silent";

TEST(AudioValidation, AudioIssuesInOrder) {
  std::vector<float> withNaN = test_support::audio::sine(300, 16000, 16000);
  withNaN[500] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    std::vector<float> samples;
    float duration;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.0f, {kShort, kEmpty, kQuiet}},
      {"one second of tone", test_support::audio::sine(300, 16000, 16000, 0.5), 1.0f, {}},
      {"one sample short", std::vector<float>(15999, 0.8f), 15999.0f / 16000.0f, {kShort}},
      {"quiet", std::vector<float>(32000, 0.009f), 2.0f, {kQuiet}},
      // A NaN level is not below the limit.
      {"NaN sample", withNaN, 1.0f, {}},
  };
  const AudioValidation validation;
  for (const Case& test : cases) {
    const AudioValidationResult result = validation.validateAudio(test.samples);
    EXPECT_FLOAT_EQ(result.durationSeconds, test.duration) << test.label;
    EXPECT_EQ(result.issues, test.issues) << test.label;
    EXPECT_EQ(result.isValid, test.issues.empty()) << test.label;
  }
}

TEST(AudioValidation, EmbeddingNeedsFiniteValuesAndSomeMagnitude) {
  const auto withFirst = [](float value) {
    std::vector<float> embedding(256, 0.0f);
    embedding[0] = value;
    return embedding;
  };
  std::vector<float> infinite(256, 0.5f);
  infinite[7] = std::numeric_limits<float>::infinity();
  const AudioValidation validation;
  EXPECT_FALSE(validation.validateEmbedding({}));
  EXPECT_FALSE(validation.validateEmbedding(std::vector<float>(256, 0.0f)));
  EXPECT_FALSE(validation.validateEmbedding(withFirst(0.1f)));
  EXPECT_TRUE(validation.validateEmbedding(withFirst(0.11f)));
  EXPECT_FALSE(validation.validateEmbedding(infinite));
  EXPECT_FALSE(validation.validateEmbedding(withFirst(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace kestrelvox
