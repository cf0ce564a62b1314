#include "kestrelvox/diarizer/offline/utils/offline_reconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "test_support/base/capture_log.h"

namespace kestrelvox {
namespace {

struct ClusterTurn {
  std::int64_t cluster;
  double start, end;
};

using Clusters = std::vector<std::vector<std::int64_t>>;
using Centroids = std::vector<std::vector<double>>;

// Windows of `frames` frames of `fd` seconds every `step` seconds over
// `duration`, weights 1 where a turn sounds; local speakers numbered by
// first appearance in the window, mapped to their turn's cluster.
std::pair<SegmentationOutput, Clusters> scripted(const std::vector<ClusterTurn>& turns, double duration, double window,
                                                 double step, std::int64_t frames) {
  SegmentationOutput output;
  Clusters clusters;
  const double fd = window / static_cast<double>(frames);
  for (double offset = 0; offset < duration; offset += step) {
    FlatMatrix<float> weights(static_cast<std::size_t>(frames), 3, 0.0f);
    std::vector<std::int64_t> locals;
    for (std::int64_t f = 0; f < frames; ++f) {
      const double t = offset + (static_cast<double>(f) + 0.5) * fd;
      for (const ClusterTurn& turn : turns) {
        if (t < turn.start || t >= turn.end) continue;
        auto it = std::find(locals.begin(), locals.end(), turn.cluster);
        if (it == locals.end()) {
          if (locals.size() == 3) continue;
          locals.push_back(turn.cluster);
          it = locals.end() - 1;
        }
        weights(static_cast<std::size_t>(f), static_cast<std::size_t>(it - locals.begin())) = 1.0f;
      }
    }
    locals.resize(3, -2);
    output.speakerWeights.push_back(std::move(weights));
    output.logProbs.emplace_back();
    output.chunkOffsets.push_back(offset);
    clusters.push_back(locals);
  }
  output.numChunks = static_cast<std::int64_t>(output.chunkOffsets.size());
  output.numFrames = frames;
  output.numSpeakers = 3;
  output.frameDuration = fd;
  return {output, clusters};
}

// One window holding the whole script, 10 ms frames.
std::pair<SegmentationOutput, Clusters> single(const std::vector<ClusterTurn>& turns, double duration) {
  return scripted(turns, duration, duration, duration, static_cast<std::int64_t>(std::llround(duration * 100)));
}

OfflineDiarizerConfig permissive() {
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 0;
  config.postProcessing.minGapDurationSeconds = 0;
  config.postProcessing.exclusiveSegments = false;
  return config;
}

struct ExpectedSegment {
  std::string speaker;
  double start, end;
};

void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<ExpectedSegment>& expected,
                    double tolerance) {
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].speakerId(), expected[i].speaker);
    EXPECT_NEAR(segments[i].startTimeSeconds(), expected[i].start, tolerance);
    EXPECT_NEAR(segments[i].endTimeSeconds(), expected[i].end, tolerance);
  }
}

TEST(OfflineReconstructionTest, SpeakerCountsRoundHalfToEvenAndPickTheMostActiveClusters) {
  // Pairs of one-frame windows (1 s frames) on the same global frame.
  SegmentationOutput segmentation;
  const std::vector<std::vector<float>> frames{{1, 1, 0}, {1, 0, 0},   // 1.5 -> 2
                                               {1, 1, 1}, {1, 1, 0},   // 2.5 -> 2
                                               {1, 0, 0}, {0, 0, 0}};  // 0.5 -> 0
  for (std::size_t w = 0; w < frames.size(); ++w) {
    segmentation.speakerWeights.push_back(FlatMatrix<float>::fromRows({frames[w]}));
    segmentation.chunkOffsets.push_back(static_cast<double>(w / 2));
  }
  segmentation.numChunks = 6;
  segmentation.numFrames = 1;
  segmentation.numSpeakers = 3;
  segmentation.frameDuration = 1.0;
  const Clusters clusters(6, {0, 1, 2});
  const Centroids centroids{{1, 0}, {0, 1}, {1, 1}};
  const auto segments = OfflineReconstruction(permissive()).buildSegments(segmentation, clusters, centroids);
  expectSegments(segments, {{"S1", 0, 2}, {"S2", 0, 2}}, 1e-6);
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{1, 0}));
}

TEST(OfflineReconstructionTest, UnvotedClustersFillTheCountLowestFirst) {
  SegmentationOutput segmentation;
  segmentation.speakerWeights.push_back(FlatMatrix<float>::fromRows({{1, 1, 0}, {1, 1, 0}}));
  segmentation.chunkOffsets = {0};
  segmentation.numChunks = 1;
  segmentation.numFrames = 2;
  segmentation.numSpeakers = 3;
  segmentation.frameDuration = 1.0;
  const auto segments = OfflineReconstruction(permissive())
                            .buildSegments(segmentation, {{3, -2, -2}}, Centroids(4, std::vector<double>{1.0}));
  expectSegments(segments, {{"S1", 0, 2}, {"S4", 0, 2}}, 1e-6);
  EXPECT_EQ(segments[0].qualityScore(), 0.0f);
  EXPECT_EQ(segments[1].qualityScore(), 1.0f);
}

TEST(OfflineReconstructionTest, TimelineCoversTheLastWindow) {
  const auto [segmentation, clusters] = scripted({{0, 0, 12}}, 3, 10, 2, 589);
  const auto segments = OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(segmentation, clusters, {{1.0}});
  expectSegments(segments, {{"S1", 0, 12}}, 10.0 / 589);
}

TEST(OfflineReconstructionTest, TurnsAreMergedFilteredAndMadeExclusive) {
  struct Case {
    const char* name;
    std::vector<ClusterTurn> turns;
    std::vector<ExpectedSegment> expected;
  };
  const std::vector<Case> cases = {
      {"gap of 0.05 s merges", {{0, 0, 1.5}, {0, 1.55, 3}}, {{"S1", 0, 3}}},
      {"gap of 0.2 s does not", {{0, 0, 1.5}, {0, 1.7, 3}}, {{"S1", 0, 1.5}, {"S1", 1.7, 3}}},
      {"another speaker between stops the merge",
       {{0, 0, 1.5}, {1, 1.52, 2.8}, {0, 1.55, 3}},
       {{"S1", 0, 1.5}, {"S2", 1.52, 2.8}}},
      {"0.99 s is dropped", {{0, 0, 0.99}, {1, 2, 3.5}}, {{"S2", 2, 3.5}}},
      {"trimmed below the minimum is dropped", {{0, 0, 2}, {1, 1.4, 2.9}}, {{"S1", 0, 2}}},
      {"open runs close at the end", {{0, 0, 1.2}, {1, 1.5, 4}}, {{"S1", 0, 1.2}, {"S2", 1.5, 4}}},
  };
  const Centroids centroids{{1, 0}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [segmentation, clusters] = single(c.turns, 4);
    expectSegments(OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(segmentation, clusters, centroids),
                   c.expected, 0.011);
  }
}

TEST(OfflineReconstructionTest, TrimmedHeadsScaleQuality) {
  const auto [segmentation, clusters] = single({{0, 0, 2}, {1, 1.5, 4}}, 4);
  const auto segments =
      OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(segmentation, clusters, {{1, 0}, {0, 1}});
  expectSegments(segments, {{"S1", 0, 2}, {"S2", 2, 4}}, 0.011);
  EXPECT_NEAR(segments[1].qualityScore(), 0.8, 0.01);
  EXPECT_EQ(segments[0].qualityScore(), 1.0f);
}

TEST(OfflineReconstructionTest, NoCentroidsGiveS1WithoutEmbedding) {
  auto [segmentation, clusters] = single({{0, 0, 2}}, 3);
  for (auto& row : clusters) row.assign(3, -2);
  const auto segments = OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(segmentation, clusters, {});
  expectSegments(segments, {{"S1", 0, 2}}, 0.011);
  EXPECT_TRUE(segments[0].embedding().empty());
  EXPECT_EQ(segments[0].qualityScore(), 0.0f);
  EXPECT_TRUE(OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(SegmentationOutput{}, {}, {}).empty());
}

TEST(OfflineReconstructionTest, SpeakerDatabaseHoldsEachClustersCentroid) {
  const auto [segmentation, clusters] = single({{0, 0, 1.5}, {1, 2, 3.5}, {0, 4, 6}}, 6);
  const Centroids centroids{{0.5, 0.25}, {0.1, 0.2}};
  const auto database = OfflineReconstruction::buildSpeakerDatabase(
      OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(segmentation, clusters, centroids));
  ASSERT_EQ(database.size(), 2u);
  EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{0.1f, 0.2f}));
}

TEST(OfflineReconstructionTest, ZeroVoteStretchesAreReembedded) {
  // Frames 1-3 s hold one speaker whose local slot has no cluster.
  // Not a structured binding: the lambdas below capture both.
  SegmentationOutput segmentation;
  Clusters clusters;
  std::tie(segmentation, clusters) = single({{0, 0, 1.5}, {5, 1.5, 3}}, 3);
  for (auto& row : clusters) {
    for (auto& id : row) id = id == 5 ? -2 : id;
  }
  OfflineDiarizerConfig config;
  config.zeroVoteReembed.enabled = true;
  const Centroids centroids{{1, 0}, {0, 1}};
  std::vector<std::pair<double, double>> spans;
  const SpanEmbedder towardSecond = [&](double start, double end) {
    spans.emplace_back(start, end);
    return std::optional<std::vector<float>>(std::vector<float>{0.1f, 0.9f});
  };
  std::vector<TimedSpeakerSegment> segments;
  std::string log = test_support::captureLog(
      [&] { segments = OfflineReconstruction(config).buildSegments(segmentation, clusters, centroids, towardSecond); });
  expectSegments(segments, {{"S1", 0, 1.5}, {"S2", 1.5, 3}}, 0.011);
  EXPECT_EQ(segments[1].qualityScore(), 0.0f);  // re-assigned frames carry no votes
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_NEAR(spans[0].first, 1.5, 0.011);
  EXPECT_NE(log.find("Zero-vote re-embed [1.50s\u20133.00s]: assigned S2 (cosines [0.110, 0.994])"), std::string::npos)
      << log;

  const SpanEmbedder failing = [](double, double) { return std::optional<std::vector<float>>(); };
  log = test_support::captureLog(
      [&] { segments = OfflineReconstruction(config).buildSegments(segmentation, clusters, centroids, failing); });
  expectSegments(segments, {{"S1", 0, 3}}, 0.011);  // the tie-break cluster
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(
      log, "Zero-vote re-embed [1.50s\u20133.00s]: embedding failed; keeping tie-break assignment"))
      << log;
}

TEST(OfflineReconstructionTest, ScriptRoundTripsThroughSlidingWindows) {
  const std::vector<ClusterTurn> script{{0, 0.0, 3.2},  {1, 3.3, 7.0},   {2, 7.6, 9.1},  {0, 9.1, 14.5},
                                 {1, 15.0, 15.7}, {2, 16.0, 21.0}, {0, 21.05, 25.0}, {0, 25.08, 27.0}};
  const auto [segmentation, clusters] = scripted(script, 27, 10, 2, 589);
  const auto segments = OfflineReconstruction(OfflineDiarizerConfig{})
                            .buildSegments(segmentation, clusters, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  expectSegments(segments,
                 {{"S1", 0, 3.2}, {"S2", 3.3, 7.0}, {"S3", 7.6, 9.1}, {"S1", 9.1, 14.5}, {"S3", 16, 21},
                  {"S1", 21.05, 27}},
                 10.0 / 589 + 1e-6);
}

}  // namespace
}  // namespace kestrelvox
