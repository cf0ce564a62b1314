#pragma once

#include <cstdint>
#include <string>

#include "platform/ml/multi_array.h"

// The step every front-end-then-model recognizer shares: a preprocessor's
// "features" [1, T, W] fill the start of the next model's zeroed input
// [1, B, W] of one of its fixed bucket lengths.
namespace kestrelvox {

// A new float32 array [1, bucket, width] holding the first `frames` × `width`
// values of `features` (in logical row-major order) followed by zeros. A
// contiguous float32 array is copied as one block; any other element type or
// layout (padded rows included) is read element by element. Throws
// ASRError::processingFailed naming `label` when `features` holds fewer
// values than that, or when `frames` is negative or exceeds `bucket`.
platform::ml::MultiArray bucketedFeatureInput(const platform::ml::MultiArray& features, std::int64_t frames,
                                              std::int64_t bucket, std::int64_t width, const std::string& label);

}  // namespace kestrelvox
