#include "kestrelvox/asr/streaming/unified/unified_batch_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvox {
namespace {

TEST(UnifiedBatchLayout, WindowsOverlapByTwoSecondsAndCoverTheClip) {
  const UnifiedBatchLayout layout{{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10}};
  EXPECT_EQ(layout.overlapSamples(), 32000);
  struct Case {
    std::int64_t totalSamples;
    std::vector<std::int64_t> starts;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {-5, {}},
      {1, {0}},
      {239360, {0}},          // exactly one window
      {239361, {0, 207360}},  // one sample past it
      {480000, {0, 207360, 414720}},
      // A candidate whose overlap already reaches the end starts nothing.
      {414720 + 32000, {0, 207360}},
      {960000, {0, 207360, 414720, 622080, 829440}},
  };
  for (const Case& c : cases) EXPECT_EQ(layout.chunkStarts(c.totalSamples), c.starts) << c.totalSamples;
}

}  // namespace
}  // namespace kestrelvox
