#include "kestrelvox/diarizer/offline/utils/zero_vote_reembedder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrelvox {
namespace {

using Runs = std::vector<ZeroVoteReembedder::Run>;

TEST(ZeroVoteReembedderTest, DetectsLongEnoughRunsOfUnvotedSingleSpeakerFrames) {
  // 23 zero-vote frames, a voted frame, 24 zero-vote frames, a two-speaker
  // frame without votes, then one more zero-vote frame.
  std::vector<std::int64_t> counts;
  FlatMatrix<double> sums(50, 2, 0.0);
  for (int g = 0; g < 50; ++g) counts.push_back(g == 48 ? 2 : 1);
  sums(23, 1) = 0.5;
  EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.017, 0.4), (Runs{{24, 48}}));
  EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.017, 0.0), (Runs{{0, 23}, {24, 48}, {49, 50}}));
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, sums, 0.0, 0.4).empty());
  // Rows without entries count as unvoted; the last run is 0.1 s, below 0.4 s.
  EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, FlatMatrix<double>(50, 0), 0.1, 0.4), (Runs{{0, 48}}));
}

TEST(ZeroVoteReembedderTest, AssignsTheMostSimilarCentroid) {
  const std::vector<std::vector<double>> centroids{{1, 0}, {0, 1}};
  auto chosen = ZeroVoteReembedder::assignment({1, 1}, centroids);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 0);  // equal cosines: the lower index
  EXPECT_NEAR(chosen->cosines[1], std::sqrt(0.5), 1e-12);
  chosen = ZeroVoteReembedder::assignment({0.2, 1}, centroids);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 1);
  EXPECT_FALSE(ZeroVoteReembedder::assignment({NAN, 1}, centroids));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 1, 1}, centroids));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 0}}));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({}, centroids));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 1}, {}));
}

}  // namespace
}  // namespace kestrelvox
