#pragma once

#include <cstdint>
#include <optional>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// The greedy choice of one decoding step: the lowest v with the largest score
// at [0, positions − 1, v] of `logits`, read through the array's strides
// whatever its element type (0 for a vocabulary of size 0). None when the
// logits are not [1 or more, at least `positions`, V], which would be read
// outside the array.
std::optional<std::int64_t> greedyChoice(const platform::ml::MultiArray& logits, std::int64_t positions);

}  // namespace kestrelvox
