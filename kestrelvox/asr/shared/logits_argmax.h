#pragma once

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
};

}  // namespace kestrelvox
