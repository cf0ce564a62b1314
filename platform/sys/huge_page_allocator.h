#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

// Memory for large arrays that are filled once and kept, such as the tables
// of a loaded model. Each first touch of a fresh 4 KiB page costs a page
// fault, and on virtual machines a fault can cost as much as parsing a
// hundred lines of text; backing the array with transparent huge pages (2 MiB)
// takes 512 times fewer faults. Where the system offers no huge pages the
// memory is ordinary heap memory.
namespace platform::sys {

inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// At least `bytes` of heap memory aligned to hugePageBytes and advised for
// huge pages. Fresh pages are faulted in on first touch, so memory never
// touched costs no resident memory; freed memory goes back to the heap, which
// hands it out again as it does any other. Throws std::bad_alloc.
void* allocateHugePageBacked(std::size_t bytes);
// Frees memory from allocateHugePageBacked.
void freeHugePageBacked(void* memory, std::size_t bytes) noexcept;

// An allocator for containers that may grow large: allocations of at least
// `minimumBytes` come from allocateHugePageBacked, smaller ones from the heap.
// A smaller minimum trades up to a huge page of resident memory per
// container for fewer faults.
template <typename T, std::size_t minimumBytes = hugePageBytes>
class HugePageAllocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = HugePageAllocator<U, minimumBytes>;
  };

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U, minimumBytes>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (count * sizeof(T) < minimumBytes) return std::allocator<T>().allocate(count);
    return static_cast<T*>(allocateHugePageBacked(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if (count * sizeof(T) < minimumBytes) {
      std::allocator<T>().deallocate(memory, count);
    } else {
      freeHugePageBacked(memory, count * sizeof(T));
    }
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U, minimumBytes>&) const noexcept {
    return true;
  }
};

}  // namespace platform::sys
