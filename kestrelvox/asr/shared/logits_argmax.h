#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

struct LogitsArgmax {
  LogitsArgmax() = delete;

  // The index of the largest logit of each of the first `frames` frames of a
  // [batch, frames, vocabulary, ...] array (batch 0); the first index wins
  // among equal maxima. Any element type is read as what it is. Throws
  // ASRError.processingFailed for fewer than 3 dimensions or a frame count
  // the array does not hold.
  static std::vector<int> argmaxPerFrame(const platform::ml::MultiArray& logits, int frames);

  // The logical (row-major) index of the largest element of the whole
  // array, whatever its shape: the vector maximum on contiguous float32
  // data, a scan through the strides otherwise. The first index wins among
  // equal maxima and NaN never wins (index 0 when every element is NaN).
  // Throws ASRError.processingFailed for an empty array.
  static std::int64_t argmax(const platform::ml::MultiArray& logits);
};

}  // namespace kestrelvox
