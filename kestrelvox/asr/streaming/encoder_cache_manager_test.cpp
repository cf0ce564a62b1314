#include "kestrelvox/asr/streaming/encoder_cache_manager.h"

#include <gtest/gtest.h>

#include "platform/ml/ml_error.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

bool allZero(const ml::MultiArray& array) {
  for (std::int64_t i = 0; i < array.count(); ++i) {
    if (array.value(i) != 0) return false;
  }
  return true;
}

TEST(EncoderCacheManager, InitialCachesAreZeroArraysOfTheConfiguredShapes) {
  const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
  const EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(config);
  EXPECT_EQ(caches.channel.shape(), config.channelShape);
  EXPECT_EQ(caches.channel.dataType(), ml::DataType::float32);
  EXPECT_EQ(caches.time.shape(), config.timeShape);
  EXPECT_EQ(caches.time.dataType(), ml::DataType::float32);
  EXPECT_EQ(caches.len.shape(), (ml::Shape{1}));
  EXPECT_EQ(caches.len.dataType(), ml::DataType::int32);
  EXPECT_TRUE(allZero(caches.channel));
  EXPECT_TRUE(allZero(caches.time));
  EXPECT_TRUE(allZero(caches.len));

  const ml::MultiArray preCache = EncoderCacheManager::createZeroArray({1, 128, 9}, ml::DataType::float32);
  EXPECT_EQ(preCache.count(), 128 * 9);
  EXPECT_TRUE(allZero(preCache));
  EXPECT_THROW(EncoderCacheManager::createInitialCaches({{17, -1}, {1}, {1}}), ml::MLError);
}

TEST(EncoderCacheManager, ExtractsOnlyTheArrayOutputsThatArePresent) {
  const ml::MultiArray channel = ml::MultiArray::make({2, 2}, ml::DataType::float32);
  const ml::DictionaryFeatureProvider output{{"new_channel", channel}, {"new_len", ml::FeatureValue::int64(3)}};
  const EncoderCacheManager::Caches caches =
      EncoderCacheManager::extractCachesFromOutput(output, "new_channel", "new_time", "new_len");
  EXPECT_EQ(caches.channel, channel);  // the output itself, not a copy
  EXPECT_FALSE(caches.time);           // absent
  EXPECT_FALSE(caches.len);            // present but not an array
}

}  // namespace
}  // namespace kestrelvox
