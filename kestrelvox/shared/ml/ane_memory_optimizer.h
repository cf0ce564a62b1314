#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// A component's aligned array factory and its pool of named work arrays.
// Failures are reported as DiarizerError. Safe to share between threads; the
// arrays it lends are not protected (one key, one user at a time).
class ANEMemoryOptimizer {
 public:
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // An aligned, zero-filled array; any failure throws
  // DiarizerError::memoryAllocationFailed.
  platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);

  // Copies `source` into the float32 `destination` at logical positions
  // offset, offset + 1, ... (honouring padded rows), as many as fit; with
  // `pad` the positions after the copied ones are set to 0. Positions before
  // `offset` are never touched. A destination of another element type, or an
  // offset outside it, is left unchanged.
  void optimizedCopy(std::span<const float> source, const platform::ml::MultiArray& destination,
                     std::int64_t offset = 0, bool pad = false);

  // A view of `shape` (optimal strides) over `source`'s memory starting
  // `offset` elements in; it keeps the source's buffer alive. Throws
  // DiarizerError::invalidArrayBounds when it reaches past the source's
  // element count or the offset is negative.
  platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source,
                                              const platform::ml::Shape& shape, std::int64_t offset = 0);

  // The pooled array for `key`: the same array while the shape and type
  // match, otherwise a new zero-filled one replacing it.
  platform::ml::MultiArray getPooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                           platform::ml::DataType dataType);
  // Replaces the key's array with a new zero-filled one.
  void initializePooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                              platform::ml::DataType dataType);
  void clearBufferPool();

 private:
  std::mutex bufferLock_;
  std::map<std::string, platform::ml::MultiArray> bufferPool_;
};

// Touches the first and last element of a non-empty array.
void prefetchToNeuralEngine(const platform::ml::MultiArray& array);

}  // namespace kestrelvox
