#include "kestrelvox/asr/parakeet/aligned_arrays.h"

namespace kestrelvox {

platform::ml::MultiArray makeAlignedArray(const platform::ml::Shape& shape, platform::ml::DataType dataType) {
  platform::ml::Strides strides(shape.size(), 1);
  if (shape.size() >= 2) {
    const std::int64_t row = (shape.back() + 15) / 16 * 16;
    strides[shape.size() - 2] = row;
    for (std::size_t i = shape.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
  }
  return platform::ml::MultiArray::make(shape, dataType, strides);
}

}  // namespace kestrelvox
