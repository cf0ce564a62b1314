#include "platform/sys/huge_page_allocator.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform::sys {
namespace {

std::size_t roundedUp(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

}  // namespace

void* allocateHugePageBacked(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() / 2 - hugePageBytes) throw std::bad_alloc();
  const std::size_t length = roundedUp(bytes);
  // Map one huge page more than needed and trim the ends, so the memory
  // starts on a huge-page boundary (the kernel backs only aligned 2 MiB runs
  // with huge pages).
  void* mapped = ::mmap(nullptr, length + hugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (base + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
  if (aligned > base) ::munmap(mapped, aligned - base);
  if (const std::uintptr_t tail = base + length + hugePageBytes - (aligned + length); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  void* memory = reinterpret_cast<void*>(aligned);
  ::madvise(memory, length, MADV_HUGEPAGE);  // a system without huge pages refuses; the memory works all the same
  return memory;
}

void freeHugePageBacked(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, roundedUp(bytes));
}

}  // namespace platform::sys
