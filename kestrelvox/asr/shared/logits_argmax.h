#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

struct LogitsArgmax {
  LogitsArgmax() = delete;

  // The index of the largest logit of each of the first `frames` frames of a
  // [batch, frames, vocabulary, ...] array (batch 0); the first index wins
  // among equal maxima. Any element type is read as what it is. Throws
  // ASRError.processingFailed for fewer than 3 dimensions or a frame count
  // the array does not hold, and, naming `output` and the element's logical
  // index, for a NaN or +infinity among the logits read (-infinity is a
  // token the model rules out): garbage would otherwise pass for a token.
  // So is a frame whose logits are all -infinity, naming `output` and the
  // frame: it rules out every token.
  static std::vector<int> argmaxPerFrame(const platform::ml::MultiArray& logits, int frames, std::string_view output);

  // The logical (row-major) index of the largest element of the whole
  // array, whatever its shape: the vector maximum on contiguous float32
  // data, a scan through the strides otherwise. The first index wins among
  // equal maxima. Throws ASRError.processingFailed for an empty array and,
  // as above, for a NaN or +infinity, or when every element is -infinity.
  static std::int64_t argmax(const platform::ml::MultiArray& logits, std::string_view output);
};

}  // namespace kestrelvox
