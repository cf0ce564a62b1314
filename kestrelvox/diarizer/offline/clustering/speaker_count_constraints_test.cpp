#include "kestrelvox/diarizer/offline/clustering/speaker_count_constraints.h"

#include <gtest/gtest.h>

#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

TEST(SpeakerCountConstraintsTest, ResolvesRequestsToFeasibleBounds) {
  using Opt = std::optional<std::int64_t>;
  struct Case {
    std::int64_t embeddings;
    Opt num, min, max;
    SpeakerCountConstraints expected;
  };
  const std::vector<Case> cases = {
      {10, 4, {}, {}, {4, 4, 4}},
      {3, 4, {}, {}, {3, 3, 3}},
      {10, {}, 2, {}, {std::nullopt, 2, 10}},
      {10, {}, {}, 1, {1, 1, 1}},
      {10, {}, 0, {}, {std::nullopt, 1, 10}},
      {10, 2, 5, 8, {2, 2, 2}},  // the exact count beats the bounds
      {0, {}, 3, {}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.embeddings << " embeddings");
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.embeddings, c.num, c.min, c.max), c.expected);
  }
}

TEST(SpeakerCountConstraintsTest, MinimumAboveMaximumWarnsAndMeetsIt) {
  SpeakerCountConstraints resolved;
  const std::string log =
      test_support::captureStderr([&] { resolved = SpeakerCountConstraints::resolve(10, std::nullopt, 5, 3); });
  EXPECT_EQ(resolved, (SpeakerCountConstraints{3, 3, 3}));
  EXPECT_NE(log.find("minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrelvox
