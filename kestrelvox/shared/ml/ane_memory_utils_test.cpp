#include "kestrelvox/shared/ml/ane_memory_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "kestrelvox/shared/ml/diarizer_error.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/dsp/half.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Case = ANEMemoryUtils::ANEMemoryError::Case;

Case errorCase(const std::function<void()>& body) {
  try {
    body();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no ANEMemoryError";
  return Case::allocationFailed;
}

DiarizerError::Kind diarizerKind(const std::function<void()>& body) {
  try {
    body();
  } catch (const DiarizerError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no DiarizerError";
  return DiarizerError::Kind::notInitialized;
}

TEST(ANEMemoryUtils, OptimalStrides) {
  struct Row {
    ml::Shape shape;
    ml::Strides strides;
  };
  for (const Row& r : {Row{{}, {}}, Row{{3}, {1}}, Row{{2, 3, 10}, {48, 16, 1}}, Row{{1, 240000}, {240000, 1}},
                       Row{{2, 1, 640}, {640, 640, 1}}, Row{{4, 17}, {32, 1}}, Row{{2, 0}, {0, 1}}}) {
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(r.shape), r.strides) << ml::formatShape(r.shape);
  }
  EXPECT_EQ(ANEMemoryUtils::getElementSize(ml::DataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(ml::DataType::float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(ml::DataType::int32), 4u);
}

TEST(ANEMemoryUtils, AlignedCreation) {
  ml::MultiArray a = ANEMemoryUtils::createAlignedArray({4, 17}, ml::DataType::float32, true);
  EXPECT_EQ(a.shape(), (ml::Shape{4, 17}));
  EXPECT_EQ(a.strides(), (ml::Strides{32, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
  // The whole padded buffer (128 floats, 512 bytes) is addressable and zeroed.
  const float* raw = a.dataAs<float>();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(raw[i], 0.0f);

  ml::MultiArray empty = ANEMemoryUtils::createAlignedArray({0, 5}, ml::DataType::float32, true);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_NE(empty.data(), nullptr);

  EXPECT_EQ(errorCase([] { ANEMemoryUtils::createAlignedArray({-1, 4}, ml::DataType::float32, true); }),
            Case::invalidShape);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 4;
  EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createAlignedArray({big, 64}, ml::DataType::float32, true); }),
            Case::invalidShape);
  EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createAlignedArray({1LL << 58}, ml::DataType::float32, false); }),
            Case::allocationFailed);
}

TEST(ANEMemoryUtils, ZeroCopyViewBoundsAndLifetime) {
  ml::MultiArray view;
  {
    ml::MultiArray source = ANEMemoryUtils::createAlignedArray({2, 16}, ml::DataType::float32, true);
    source.setValue({1, 0}, 7.0);
    view = ANEMemoryUtils::createZeroCopyView(source, 16, {16});
    EXPECT_EQ(view[0], 7.0);
    view.setValue(1, 8.0);
    EXPECT_EQ(source.value({1, 1}), 8.0);
    EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createZeroCopyView(source, 17, {16}); }), Case::invalidShape);
    EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createZeroCopyView(source, -1, {4}); }), Case::invalidShape);
    EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createZeroCopyView(source, 0, {-2, 4}); }), Case::invalidShape);
    ml::MultiArray strided = ANEMemoryUtils::createZeroCopyView(source, 0, {2, 2}, ml::Strides{16, 1});
    EXPECT_EQ(strided.value({1, 1}), 8.0);
    // The padded buffer as one flat run, trailing padding included.
    ml::MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3}, ml::DataType::float32, true);
    EXPECT_EQ(ANEMemoryUtils::createZeroCopyView(padded, 0, {32}).count(), 32);
    EXPECT_EQ(errorCase([&] { ANEMemoryUtils::createZeroCopyView(padded, 0, {33}); }), Case::invalidShape);
  }
  EXPECT_EQ(view[1], 8.0);  // the source handle is gone, its memory is not
}

TEST(ANEMemoryUtils, ConvertToFloat16HonoursPaddedRows) {
  ml::MultiArray source = ANEMemoryUtils::createAlignedArray({2, 3}, ml::DataType::float32, true);
  for (std::int64_t i = 0; i < 6; ++i) source.setValue(i, static_cast<double>(i) + 0.5);
  ml::MultiArray half = ANEMemoryUtils::convertToFloat16(source);
  EXPECT_EQ(half.dataType(), ml::DataType::float16);
  EXPECT_EQ(half.strides(), (ml::Strides{16, 1}));
  EXPECT_EQ(half.toFloatVector(), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  // Second row lands at its padded place.
  EXPECT_EQ(half.dataAs<platform::dsp::HalfBits>()[16], platform::dsp::floatToHalf(3.5f));

  EXPECT_EQ(errorCase([] {
              ANEMemoryUtils::convertToFloat16(ANEMemoryUtils::createAlignedArray({4}, ml::DataType::int32, true));
            }),
            Case::unsupportedDataType);
}

TEST(ANEMemoryUtils, StrideAwareCopyBetweenLayouts) {
  ml::MultiArray dense = ml::MultiArray::make({2, 3, 5}, ml::DataType::float32);
  for (std::int64_t i = 0; i < dense.count(); ++i) dense.setValue(i, static_cast<double>(i));
  ml::MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, ml::DataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(dense, padded);
  EXPECT_EQ(padded.toFloatVector(), dense.toFloatVector());
  ml::MultiArray back = ANEMemoryUtils::createAlignedArray({2, 3, 5}, ml::DataType::float32, false);
  ANEMemoryUtils::strideAwareCopy(padded, back);  // same strides: one block
  EXPECT_EQ(back.toFloatVector(), dense.toFloatVector());

  // Caller errors stay inside the buffers: other shape untouched, other type converted.
  ml::MultiArray other = ml::MultiArray::make({3, 2, 5}, ml::DataType::float32);
  ANEMemoryUtils::strideAwareCopy(dense, other);
  EXPECT_EQ(other[29], 0.0);
  ml::MultiArray halves = ml::MultiArray::make({2, 3, 5}, ml::DataType::float16);
  ANEMemoryUtils::strideAwareCopy(dense, halves);
  EXPECT_EQ(halves[29], 29.0);
}

TEST(ANEMemoryOptimizer, PooledBuffers) {
  ANEMemoryOptimizer optimizer;
  ml::MultiArray a = optimizer.getPooledBuffer("frames", {2, 4}, ml::DataType::float32);
  a.setValue(0, 3.0);
  ml::MultiArray again = optimizer.getPooledBuffer("frames", {2, 4}, ml::DataType::float32);
  EXPECT_TRUE(again == a);
  EXPECT_EQ(again[0], 3.0);  // lent as is, not cleared

  ml::MultiArray reshaped = optimizer.getPooledBuffer("frames", {4, 2}, ml::DataType::float32);
  EXPECT_FALSE(reshaped == a);
  EXPECT_EQ(reshaped[0], 0.0);
  EXPECT_TRUE(optimizer.getPooledBuffer("frames", {4, 2}, ml::DataType::float32) == reshaped);
  EXPECT_FALSE(optimizer.getPooledBuffer("frames", {4, 2}, ml::DataType::int32) == reshaped);

  optimizer.initializePooledBuffer("frames", {4, 2}, ml::DataType::int32);
  ml::MultiArray fresh = optimizer.getPooledBuffer("frames", {4, 2}, ml::DataType::int32);
  optimizer.clearBufferPool();
  EXPECT_FALSE(optimizer.getPooledBuffer("frames", {4, 2}, ml::DataType::int32) == fresh);

  EXPECT_EQ(diarizerKind([&] { optimizer.getPooledBuffer("x", {-1}, ml::DataType::float32); }),
            DiarizerError::Kind::memoryAllocationFailed);
  EXPECT_EQ(diarizerKind([&] { optimizer.initializePooledBuffer("x", {1LL << 58}, ml::DataType::float32); }),
            DiarizerError::Kind::memoryAllocationFailed);

  // Shared between threads, one key per thread.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&optimizer, t] {
      const std::string key = std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        optimizer.getPooledBuffer(key, {static_cast<std::int64_t>(1 + i % 3)},
                                  ml::DataType::float32);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(ANEMemoryOptimizer, ZeroCopyViewBounds) {
  ANEMemoryOptimizer optimizer;
  ml::MultiArray source = optimizer.createAlignedArray({1, 160000}, ml::DataType::float32);
  EXPECT_EQ(optimizer.createZeroCopyView(source, {160000}, 0).count(), 160000);
  EXPECT_EQ(diarizerKind([&] { optimizer.createZeroCopyView(source, {160000}, 1); }),
            DiarizerError::Kind::invalidArrayBounds);
  EXPECT_EQ(diarizerKind([&] { optimizer.createZeroCopyView(source, {16}, -1); }),
            DiarizerError::Kind::invalidArrayBounds);
  EXPECT_EQ(optimizer.createZeroCopyView(source, {10, 16}, 100).storageCount(), 160);
}

TEST(ANEMemoryOptimizer, OptimizedCopy) {
  ANEMemoryOptimizer optimizer;
  const std::vector<float> five{1, 2, 3, 4, 5};
  for (bool pad : {true, false}) {
    ml::MultiArray d = ml::MultiArray::make({10}, ml::DataType::float32);
    d.fill(9.0);
    optimizer.optimizedCopy(five, d, 3, pad);
    const float rest = pad ? 0.0f : 9.0f;
    EXPECT_EQ(d.toFloatVector(), (std::vector<float>{9, 9, 9, 1, 2, 3, 4, 5, rest, rest})) << pad;
  }
  // More values than fit: the tail is cut, nothing written past the end.
  ml::MultiArray small = ml::MultiArray::make({3}, ml::DataType::float32);
  optimizer.optimizedCopy(five, small, 1, true);
  EXPECT_EQ(small.toFloatVector(), (std::vector<float>{0, 1, 2}));
  // Offsets outside the array and other element types change nothing.
  optimizer.optimizedCopy(five, small, 4, true);
  optimizer.optimizedCopy(five, small, -1, true);
  EXPECT_EQ(small.toFloatVector(), (std::vector<float>{0, 1, 2}));
  ml::MultiArray half = ml::MultiArray::make({4}, ml::DataType::float16);
  optimizer.optimizedCopy(five, half, 0, true);
  EXPECT_EQ(half.toFloatVector(), (std::vector<float>{0, 0, 0, 0}));

  // Padded rows: logical positions, padding untouched.
  ml::MultiArray padded = optimizer.createAlignedArray({2, 3}, ml::DataType::float32);
  padded.dataAs<float>()[3] = -1.0f;
  optimizer.optimizedCopy(std::vector<float>{1, 2, 3, 4}, padded, 1, true);
  EXPECT_EQ(padded.toFloatVector(), (std::vector<float>{0, 1, 2, 3, 4, 0}));
  EXPECT_EQ(padded.dataAs<float>()[3], -1.0f);
}

TEST(ANEMemoryOptimizer, PrefetchReadsOnly) {
  ml::MultiArray a = ml::MultiArray::make({3}, ml::DataType::float32);
  a.setValue(2, 1.0);
  prefetchToNeuralEngine(a);
  prefetchToNeuralEngine(ml::MultiArray::make({0}, ml::DataType::float32));
  EXPECT_EQ(a.toFloatVector(), (std::vector<float>{0, 0, 1}));
}

}  // namespace
}  // namespace kestrelvox
