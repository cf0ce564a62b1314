#include "kestrelvox/diarizer/sortformer/sortformer_feature_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"

namespace kestrelvox {
namespace {

std::vector<float> noise(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(0.013f * static_cast<float>(i * i % 9973));
  return samples;
}

TEST(SortformerFeatureLoader, FirstChunkNeedsItsWholeRightContext) {
  // 48 own frames and 56 of right context: 104 mel frames, 16368 samples.
  SortformerFeatureLoader tooShort(SortformerConfig::defaults(), noise(16367));
  EXPECT_EQ(tooShort.featLength, 103);
  EXPECT_FALSE(tooShort.next());
  SortformerFeatureLoader enough(SortformerConfig::defaults(), noise(16368));
  ASSERT_TRUE(enough.next());
  EXPECT_FALSE(enough.next());
  SortformerFeatureLoader empty(SortformerConfig::defaults(), {});
  EXPECT_FALSE(empty.next());
}

TEST(SortformerFeatureLoader, ChunksCarryTheirContext) {
  const auto audio = noise(16000 * 3);
  SortformerFeatureLoader loader(SortformerConfig::defaults(), audio);
  ASSERT_EQ(loader.featLength, 301);
  EXPECT_EQ(loader.numChunks, (301 - 56) / 48);
  const auto frames = [&](std::int64_t first, std::int64_t last) {
    return std::vector<float>(loader.featSeq.begin() + first * 128, loader.featSeq.begin() + last * 128);
  };
  const auto first = loader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->leftOffset, 0);
  EXPECT_EQ(first->rightOffset, 56);
  EXPECT_EQ(first->chunkLength, 104);
  EXPECT_EQ(first->chunkFeatures, frames(0, 104));
  const auto second = loader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->leftOffset, 8);
  EXPECT_EQ(second->chunkLength, 112);
  EXPECT_EQ(second->chunkFeatures, frames(40, 152));
  int more = 0;
  while (loader.next()) ++more;
  EXPECT_EQ(more, 3);  // own parts start at 96, 144, 192; one at 240 lacks its right context
  EXPECT_FALSE(loader.next());
  EXPECT_FALSE(loader.next());

  // Without right context the last chunk's own part is what is left.
  SortformerConfig noLookahead(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 0, 40, 188, 31,
                               0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  SortformerFeatureLoader tail(noLookahead, audio);
  std::optional<SortformerFeatureLoader::Chunk> last;
  while (auto chunk = tail.next()) last = std::move(chunk);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chunkLength, 8 + 301 % 48);
  EXPECT_EQ(static_cast<std::int64_t>(last->chunkFeatures.size()), last->chunkLength * 128);
}

TEST(SortformerFeatureLoader, UnusableSizesAreRefusedWhereFirstUsed) {
  SortformerConfig config;
  config.chunkRightContext = -1;
  try {
    SortformerFeatureLoader loader(config, noise(100));
    FAIL() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
    EXPECT_STREQ(error.what(), "Configuration error: chunkRightContext -1 is negative");
  }
  config = SortformerConfig::defaults();
  config.fifoLen = std::numeric_limits<std::int64_t>::max() - 3;
  EXPECT_THROW(SortformerStreamingState{config}, SortformerError);
}

}  // namespace
}  // namespace kestrelvox
