#include "platform/ml/kernels/kernel_types.h"

#include <limits>

namespace platform::ml::kernels {

std::size_t elementCount(Shape shape, const char* what) {
  std::size_t count = 1;
  for (const std::int64_t extent : shape) {
    if (extent < 0) throw KernelError(std::string(what) + ": negative extent in " + shapeText(shape));
    const auto e = static_cast<std::size_t>(extent);
    if (e != 0 && count > std::numeric_limits<std::size_t>::max() / 4 / e)
      throw KernelError(std::string(what) + ": shape too large " + shapeText(shape));
    count *= e;
  }
  return count;
}

SmallShape::SmallShape(Shape shape) {
  for (const std::int64_t e : shape) push(e);
}

void SmallShape::push(std::int64_t extent) {
  if (rank_ == kMaxRank)
    throw KernelError("rank above " + std::to_string(kMaxRank) + " is not supported");
  dims_[rank_++] = extent;
}

std::string shapeText(Shape shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace platform::ml::kernels
