#include "kestrelvox/shared/ml/ml_array_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Key = MLArrayCache::CacheKey;

TEST(MLArrayCache, HandsOutNewArraysAndReusesGivenBackOnesLastInFirstOut) {
  MLArrayCache cache;
  ml::MultiArray a = cache.getArray({2, 20}, ml::DataType::float32);
  EXPECT_EQ(a.shape(), (ml::Shape{2, 20}));
  EXPECT_EQ(a.strides(), (ml::Strides{32, 1}));
  EXPECT_EQ(a.toFloatVector(), std::vector<float>(40, 0.0f));
  EXPECT_EQ(cache.keyCount(), 0u);

  ml::MultiArray b = cache.getArray({2, 20}, ml::DataType::float32);
  a.fill(1.0);
  b.fill(2.0);
  cache.returnArray(a);
  cache.returnArray(b);
  ml::MultiArray first = cache.getArray({2, 20}, ml::DataType::float32);
  ml::MultiArray second = cache.getArray({2, 20}, ml::DataType::float32);
  EXPECT_TRUE(first == b);
  EXPECT_TRUE(second == a);
  // Zero-filled on return, including the last row of the padded layout.
  EXPECT_EQ(first.toFloatVector(), std::vector<float>(40, 0.0f));
  EXPECT_EQ(cache.cachedCount(Key{{2, 20}, ml::DataType::float32}), 0u);
  EXPECT_FALSE(cache.getArray({2, 20}, ml::DataType::float32) == a);
}

TEST(MLArrayCache, ArraysGivenBackForOverwriteAreZeroedOnlyForGetArray) {
  MLArrayCache cache;
  ml::MultiArray a = cache.getArrayForOverwrite({2, 20}, ml::DataType::float32);
  a.fill(3.0);
  cache.returnArrayForOverwrite(a);
  EXPECT_EQ(cache.cachedCount(Key{{2, 20}, ml::DataType::float32}), 1u);
  ml::MultiArray again = cache.getArrayForOverwrite({2, 20}, ml::DataType::float32);
  EXPECT_TRUE(again == a);
  EXPECT_EQ(again.toFloatVector(), std::vector<float>(40, 3.0f)) << "not cleared for a caller that overwrites it";

  cache.returnArrayForOverwrite(again);
  const ml::MultiArray zeroed = cache.getArray({2, 20}, ml::DataType::float32);
  EXPECT_TRUE(zeroed == a);
  // Every element, including the last row of the padded layout.
  EXPECT_EQ(zeroed.toFloatVector(), std::vector<float>(40, 0.0f));
}

TEST(MLArrayCache, KeysDistinguishDimensionOrderAndType) {
  MLArrayCache cache;
  cache.returnArray(ml::MultiArray::make({2, 3}, ml::DataType::float32));
  EXPECT_EQ(cache.cachedCount(Key{{3, 2}, ml::DataType::float32}), 0u);
  EXPECT_EQ(cache.cachedCount(Key{{2, 3}, ml::DataType::int32}), 0u);
  EXPECT_EQ(cache.cachedCount(Key{{2, 3}, ml::DataType::float32}), 1u);
  EXPECT_EQ(cache.getArray({2, 3}, ml::DataType::int32).dataType(), ml::DataType::int32);
  EXPECT_EQ(cache.cachedCount(Key{{2, 3}, ml::DataType::float32}), 1u);
}

TEST(MLArrayCache, BudgetIsSharedAmongKeys) {
  MLArrayCache cache;
  for (int i = 0; i < 101; ++i) cache.returnArray(ml::MultiArray::make({4}, ml::DataType::float32));
  EXPECT_EQ(cache.cachedCount(Key{{4}, ml::DataType::float32}), 100u);

  MLArrayCache shared;
  shared.prewarm({{{1}, ml::DataType::int32}, {{2}, ml::DataType::float32}, {{3}, ml::DataType::float32}});
  for (int i = 0; i < 40; ++i) shared.returnArray(ml::MultiArray::make({1}, ml::DataType::int32));
  EXPECT_EQ(shared.cachedCount(Key{{1}, ml::DataType::int32}), 33u);  // 100 / 3 keys
}

TEST(MLArrayCache, PrewarmReplacesTheKeysList) {
  MLArrayCache cache;
  for (int i = 0; i < 8; ++i) cache.returnArray(ml::MultiArray::make({1, 640}, ml::DataType::float32));
  cache.prewarm({{{1, 640}, ml::DataType::float32}});
  EXPECT_EQ(cache.cachedCount(Key{{1, 640}, ml::DataType::float32}), 5u);
  cache.prewarm({{{1, 640}, ml::DataType::float32}});
  EXPECT_EQ(cache.cachedCount(Key{{1, 640}, ml::DataType::float32}), 5u);

  // A failing pair keeps its entry; the others are stored.
  cache.prewarm({{{-1}, ml::DataType::float32}, {{7}, ml::DataType::float16}});
  EXPECT_EQ(cache.cachedCount(Key{{7}, ml::DataType::float16}), 5u);
  EXPECT_EQ(cache.cachedCount(Key{{-1}, ml::DataType::float32}), 0u);
  cache.prewarm({});

  // More pairs than the budget: every list becomes empty.
  MLArrayCache tiny(2);
  tiny.returnArray(ml::MultiArray::make({1}, ml::DataType::float32));
  tiny.prewarm({{{1}, ml::DataType::float32}, {{2}, ml::DataType::float32}, {{3}, ml::DataType::float32}});
  EXPECT_EQ(tiny.cachedCount(Key{{1}, ml::DataType::float32}), 0u);
  EXPECT_EQ(tiny.keyCount(), 3u);

  cache.clear();
  EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, SharedInstanceAcrossThreadsNeverHandsOutOneArrayTwice) {
  MLArrayCache& cache = sharedMLArrayCache();
  EXPECT_EQ(cache.maxCacheSize(), 100);
  EXPECT_EQ(&cache, &sharedMLArrayCache());
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &clashes, t] {
      for (int i = 0; i < 200; ++i) {
        ml::MultiArray a = cache.getArray({3, 5}, ml::DataType::float32);
        if (a[0] != 0.0) ++clashes;
        a.setValue(0, t + 1.0);
        cache.returnArray(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  cache.clear();
}

}  // namespace
}  // namespace kestrelvox
