#include "platform/sys/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace platform::sys {
namespace {

// A vector growing from heap memory into huge-page-backed blocks keeps its
// elements, and the large blocks start on a huge-page boundary.
TEST(HugePageAllocatorTest, VectorGrowsAcrossTheThresholdIntact) {
  std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> values;
  const std::size_t count = 3 * hugePageBytes / sizeof(std::uint32_t) + 5;
  for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<std::uint32_t>(i * 7));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % hugePageBytes, 0u);
  for (std::size_t i = 0; i < count; i += 4099) ASSERT_EQ(values[i], i * 7) << i;
  EXPECT_EQ(values.back(), (count - 1) * 7);

  auto copy = values;
  copy.resize(10);
  copy.shrink_to_fit();
  EXPECT_EQ(std::accumulate(copy.begin(), copy.end(), 0u), 7u * 45);
}

TEST(HugePageAllocatorTest, ImpossibleSizesThrow) {
  HugePageAllocator<std::uint64_t> allocator;
  EXPECT_THROW((void)allocator.allocate(std::size_t{1} << 62), std::bad_alloc);
  EXPECT_THROW(allocateHugePageBacked(std::numeric_limits<std::size_t>::max() - 10), std::bad_alloc);
}

}  // namespace
}  // namespace platform::sys
