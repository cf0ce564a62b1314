#include "kestrelvox/shared/ml/ane_memory_optimizer.h"

#include <algorithm>
#include <cstring>

#include "kestrelvox/shared/ml/diarizer_error.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;

ml::MultiArray ANEMemoryOptimizer::createAlignedArray(const ml::Shape& shape, ml::DataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    throw DiarizerError::memoryAllocationFailed();
  }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const ml::MultiArray& destination,
                                       std::int64_t offset, bool pad) {
  if (!destination || destination.dataType() != ml::DataType::float32) return;
  const std::int64_t count = destination.count();
  if (offset < 0 || offset > count) return;
  const std::int64_t copied = std::min<std::int64_t>(static_cast<std::int64_t>(source.size()), count - offset);
  const std::int64_t end = pad ? count : offset + copied;
  float* base = destination.dataAs<float>();

  // Logical positions [offset, end): source values first, zeros after.
  auto write = [&](float* run, std::int64_t position, std::int64_t length) {
    const std::int64_t fromSource = std::clamp<std::int64_t>(offset + copied - position, 0, length);
    if (fromSource > 0) {
      platform::dsp::copy(source.data() + (position - offset), run, static_cast<std::size_t>(fromSource));
    }
    if (length > fromSource) platform::dsp::clear(run + fromSource, static_cast<std::size_t>(length - fromSource));
  };

  if (destination.isContiguous()) {
    if (end > offset) write(base + offset, offset, end - offset);
    return;
  }
  const ml::Shape& shape = destination.shape();
  const std::int64_t rowLength = shape.back();
  const std::int64_t step = destination.strides().back();
  std::int64_t position = offset;
  while (position < end) {
    const std::int64_t column = position % rowLength;
    const std::int64_t length = std::min(rowLength - column, end - position);
    float* run = base + destination.offsetOfLinear(position);
    if (step == 1) {
      write(run, position, length);
    } else {
      for (std::int64_t i = 0; i < length; ++i) write(run + i * step, position + i, 1);
    }
    position += length;
  }
}

ml::MultiArray ANEMemoryOptimizer::createZeroCopyView(const ml::MultiArray& source, const ml::Shape& shape,
                                                      std::int64_t offset) {
  const std::int64_t available = source.count();
  const ml::Strides strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  std::int64_t extent = 0;
  if (!shape.empty() && __builtin_mul_overflow(strides[0], shape[0], &extent)) throw DiarizerError::invalidArrayBounds();
  for (std::int64_t d : shape) {
    if (d < 0) throw DiarizerError::invalidArrayBounds();
  }
  std::int64_t reach = 0;
  if (offset < 0 || __builtin_add_overflow(offset, extent, &reach) || reach > available) {
    throw DiarizerError::invalidArrayBounds();
  }
  return ml::MultiArray::view(source, offset, shape, strides);
}

ml::MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const ml::Shape& shape,
                                                   ml::DataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
  ml::MultiArray fresh = createAlignedArray(shape, dataType);
  bufferPool_.insert_or_assign(key, fresh);
  return fresh;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const ml::Shape& shape,
                                                ml::DataType dataType) {
  std::lock_guard lock(bufferLock_);
  ml::MultiArray fresh = createAlignedArray(shape, dataType);
  bufferPool_.insert_or_assign(key, std::move(fresh));
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

void prefetchToNeuralEngine(const ml::MultiArray& array) {
  if (!array || array.count() == 0) return;
  volatile double sink = array[0];
  sink = array[array.count() - 1];
  (void)sink;
}

}  // namespace kestrelvox
