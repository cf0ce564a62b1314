#include "platform/sys/huge_page_allocator.h"

#include <cstdlib>

#include "platform/sys/memory_advice.h"

namespace platform::sys {
namespace {

std::size_t roundedUp(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

}  // namespace

void* allocateHugePageBacked(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() / 2 - hugePageBytes) throw std::bad_alloc();
  const std::size_t length = roundedUp(bytes);
  // From the heap, so memory freed and allocated again is reused as any heap
  // memory is (and given back by malloc_trim), aligned to a huge-page
  // boundary: the kernel backs only aligned 2 MiB runs with huge pages.
  void* memory = nullptr;
  if (::posix_memalign(&memory, hugePageBytes, length) != 0) throw std::bad_alloc();
  adviseHugePages(memory, length);
  return memory;
}

void freeHugePageBacked(void* memory, std::size_t) noexcept { std::free(memory); }

}  // namespace platform::sys
