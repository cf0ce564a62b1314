#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// Model arrays over memory the engine allocates itself: 64-byte aligned
// buffers sized in multiples of 64 bytes, with the innermost row of a
// multi-dimensional array padded to a multiple of 16 elements.
struct ANEMemoryUtils {
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  class ANEMemoryError : public std::runtime_error {
   public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Case c);
    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const ANEMemoryError& a, const ANEMemoryError& b) { return a.case_ == b.case_; }

   private:
    Case case_;
  };

  // Padded row-major strides: [2, 3, 10] -> [48, 16, 1]; one dimension -> [1].
  static platform::ml::Strides calculateOptimalStrides(const platform::ml::Shape& shape);
  static std::size_t getElementSize(platform::ml::DataType dataType);

  // A new array owning a 64-byte aligned buffer with the optimal strides.
  // Throws ANEMemoryError: invalidShape for a negative or overflowing shape,
  // allocationFailed when memory cannot be obtained.
  static platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape,
                                                     platform::ml::DataType dataType, bool zeroClear);

  // A view over `source`'s memory starting `offset` elements in; writes
  // through it change the source, and it keeps the source's buffer alive.
  // Throws ANEMemoryError::invalidShape when it would reach past the source
  // or the offset is negative.
  static platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, std::int64_t offset,
                                                     const platform::ml::Shape& shape,
                                                     const std::optional<platform::ml::Strides>& strides = std::nullopt);

  // A new aligned float16 array with the source's shape and values (element
  // by element, whatever either layout). Throws unsupportedDataType for a
  // source that is not float32.
  static platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& source);

  // Copies every element between two arrays of one shape and type, honouring
  // both layouts. Arrays of different shapes are left untouched; differing
  // element types or non-unit innermost strides take an element-wise path.
  static void strideAwareCopy(const platform::ml::MultiArray& from, const platform::ml::MultiArray& to);
};

}  // namespace kestrelvox
