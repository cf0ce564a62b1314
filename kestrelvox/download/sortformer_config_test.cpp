#include "kestrelvox/download/sortformer_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestrelvox {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

SortformerConfig sized(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period,
                       std::int64_t silenceFrames) {
  return SortformerConfig(std::nullopt, ModelPrecision::fp16, chunkLen, 1, 7, fifoLen, spkcacheLen, period, 0.2f,
                          silenceFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfig, ConstructorNormalisesSizes) {
  struct Row {
    SortformerConfig config;
    std::int64_t chunkLen, spkcacheLen, period;
  };
  const std::vector<Row> rows{
      {sized(0, 40, 188, 31, 3), 1, 188, 31},
      {sized(6, 40, 10, 31, 3), 6, 16, 31},
      {sized(6, 40, 188, 100, 3), 6, 188, 46},
      {sized(6, 40, 188, 3, 3), 6, 188, 6},
      {sized(-4, 0, 0, 0, 0), 1, 4, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.config.chunkLen, row.chunkLen);
    EXPECT_EQ(row.config.spkcacheLen, row.spkcacheLen);
    EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.period);
  }
  // Sizes nothing could use saturate rather than overflow.
  constexpr auto huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(sized(6, huge, 188, huge, huge).spkcacheLen, huge);
  EXPECT_EQ(sized(6, huge, 188, huge, 3).spkcacheUpdatePeriod, huge);
  EXPECT_EQ(sized(huge, 40, 188, 31, 3).chunkMelFrames(), huge);
}

TEST(SortformerConfig, PresetsAndCompatibility) {
  struct Row {
    const SortformerConfig& preset;
    Variant variant;
    std::int64_t chunkLen, rightContext, fifoLen, period, chunkMelFrames;
  };
  const std::vector<Row> rows{
      {SortformerConfig::fastV2, Variant::fastV2, 6, 7, 40, 31, 112},
      {SortformerConfig::fastV2_1, Variant::fastV2_1, 6, 7, 40, 31, 112},
      {SortformerConfig::balancedV2, Variant::balancedV2, 6, 7, 188, 144, 112},
      {SortformerConfig::balancedV2_1, Variant::balancedV2_1, 6, 7, 188, 144, 112},
      {SortformerConfig::highContextV2, Variant::highContextV2, 340, 40, 40, 340, 3048},
      {SortformerConfig::highContextV2_1, Variant::highContextV2_1, 340, 40, 40, 340, 3048},
      {SortformerConfig::efficientV2_1, Variant::efficientV2_1, 25, 7, 40, 31, 264},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.preset.modelVariant(), row.variant);
    EXPECT_EQ(row.preset.chunkLen, row.chunkLen);
    EXPECT_EQ(row.preset.chunkLeftContext, 1);
    EXPECT_EQ(row.preset.chunkRightContext, row.rightContext);
    EXPECT_EQ(row.preset.fifoLen, row.fifoLen);
    EXPECT_EQ(row.preset.spkcacheLen, 188);
    EXPECT_EQ(row.preset.spkcacheUpdatePeriod, row.period);
    EXPECT_EQ(row.preset.chunkMelFrames(), row.chunkMelFrames);
    EXPECT_FLOAT_EQ(row.preset.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(row.variant), row.preset);
  }
  EXPECT_EQ(SortformerConfig::defaults(), SortformerConfig::fastV2_1);
  EXPECT_EQ(SortformerConfig{}, SortformerConfig::fastV2_1);
  EXPECT_EQ(SortformerConfig::defaults().coreFrames(), 48);

  EXPECT_TRUE(SortformerConfig::highContextV2.isCompatible(SortformerConfig::highContextV2_1));
  EXPECT_TRUE(SortformerConfig::fastV2.isCompatible(SortformerConfig::fastV2_1));
  EXPECT_FALSE(SortformerConfig::fastV2.isCompatible(SortformerConfig::balancedV2));
  EXPECT_FALSE(SortformerConfig::fastV2.isCompatible(SortformerConfig::efficientV2_1));
}

}  // namespace
}  // namespace kestrelvox
