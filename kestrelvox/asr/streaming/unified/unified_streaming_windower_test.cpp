#include "kestrelvox/asr/streaming/unified/unified_streaming_windower.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrelvox {
namespace {

using Plan = UnifiedStreamingWindower::WindowPlan;

UnifiedConfig config(std::int64_t chunk, std::int64_t right) {
  return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10};
}

struct Call {
  std::int64_t totalSamples;
  bool isFinal;
  std::optional<Plan> plan;
};

TEST(UnifiedStreamingWindower, PlansWindowsAndOneFinalFlush) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  const Plan first{0, 33280, 0, 13};
  const Plan second{0, 49920, 0, 13};
  const std::vector<Case> cases = {
      {"first window", {{33279, false, std::nullopt}, {33280, false, first}, {49919, false, std::nullopt}}},
      {"final after two windows",
       {{49920, false, first}, {49920, false, second}, {50000, true, Plan{0, 50000, 0, 0}}, {50000, true, {}}}},
      {"final holds only the held-back frames",
       {{49920, false, first}, {49920, false, second}, {49920, true, Plan{0, 49920, 0, 0}}, {49920, true, {}}}},
      {"more audio than the next end",
       {{40000, true, first}, {40000, true, Plan{0, 40000, 0, 0}}, {40000, true, {}}, {90000, true, {}}}},
      {"final before a whole first window", {{20000, true, Plan{0, 20000, 0, 0}}, {20000, true, {}}}},
  };
  for (const Case& c : cases) {
    UnifiedStreamingWindower windower(config(13, 13));
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      EXPECT_EQ(windower.nextWindow(call.totalSamples, call.isFinal), call.plan) << c.name << ", call " << i;
    }
    EXPECT_TRUE(windower.finalFlushEmitted || !c.calls.back().isFinal) << c.name;
  }

  // Nothing to flush: no window, and the flush is still to come.
  UnifiedStreamingWindower empty(config(13, 13));
  EXPECT_EQ(empty.nextWindow(0, true), std::nullopt);
  EXPECT_FALSE(empty.finalFlushEmitted);
  EXPECT_EQ(empty.nextWindow(33280, false), first);
}

TEST(UnifiedStreamingWindower, TheFinalWindowStartsOnTheNextFrameBoundary) {
  UnifiedStreamingWindower windower(config(13, 13));
  std::vector<Plan> plans;
  while (const auto plan = windower.nextWindow(200000, true)) plans.push_back(*plan);
  ASSERT_EQ(plans.size(), 12u);
  // Windows every chunk up to 199680, then the flush of the last 320
  // samples: 200000 - 122880 = 77120 rounded up to 78080.
  EXPECT_EQ(plans[10], (Plan{76800, 199680, 60, 13}));
  EXPECT_EQ(plans[11], (Plan{78080, 200000, 61, 0}));
  EXPECT_EQ(plans[11].endSample - plans[11].startSample, 121920);
  for (const Plan& plan : plans) EXPECT_LE(plan.endSample - plan.startSample, 122880);
}

TEST(UnifiedStreamingWindower, ShortLookAhead) {
  UnifiedStreamingWindower windower(config(7, 1));
  std::int64_t end = 10240;
  for (int k = 0; k < 14; ++k, end += 8960) {
    EXPECT_EQ(windower.nextWindow(end - 1, false), std::nullopt) << "within a chunk";
    const std::int64_t start = std::max<std::int64_t>(0, end - 99840);
    EXPECT_EQ(windower.nextWindow(end + 1, false), (Plan{start, end, start / 1280, 1})) << k;
  }
}

TEST(UnifiedStreamingWindower, TheLeftContextGrowsToSeventyFrames) {
  // The recognizer's side: with full audio the encoder reports every frame
  // of the window valid, and the window's new frames are decoded.
  UnifiedStreamingWindower windower(config(13, 13));
  struct Row {
    std::int64_t endFrame, startFrame, firstDecoded, lastDecoded;
  };
  std::vector<Row> expected = {{26, 0, 0, 12},  {39, 0, 13, 25}, {52, 0, 26, 38}, {65, 0, 39, 51},
                               {78, 0, 52, 64}, {91, 0, 65, 77}, {104, 8, 78, 90}};
  for (std::int64_t k = 8; k <= 12; ++k) expected.push_back({13 * k + 13, 13 * k - 83, 13 * k - 13, 13 * k - 1});
  std::int64_t total = 0;
  for (const Row& row : expected) {
    total += row.endFrame == 26 ? 33280 : 16640;
    const auto plan = windower.nextWindow(total, false);
    ASSERT_TRUE(plan.has_value()) << row.endFrame;
    const std::int64_t valid = (plan->endSample - plan->startSample) / 1280;
    const std::int64_t from = windower.decodedFrames - plan->startFrame;
    const std::int64_t to = valid - plan->rightFrames;
    EXPECT_EQ(plan->endSample / 1280, row.endFrame);
    EXPECT_EQ(plan->startFrame, row.startFrame) << row.endFrame;
    EXPECT_EQ(plan->startFrame + from, row.firstDecoded) << row.endFrame;
    EXPECT_EQ(plan->startFrame + to - 1, row.lastDecoded) << row.endFrame;
    if (row.endFrame >= 104) {
      EXPECT_EQ(from, 70) << "full left context";
    }
    windower.decodedFrames = plan->startFrame + to;
  }
}

}  // namespace
}  // namespace kestrelvox
