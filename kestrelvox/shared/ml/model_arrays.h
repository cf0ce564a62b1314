#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// The small array chores every model family shares: reading outputs of any
// element type and layout as floats, finding a required output, slicing one
// time step out of an encoder output, making the int32 scalars models take
// beside their tensors, and refusing outputs that are not finite.
namespace kestrelvox {

// `count` elements of `array`, `stride` elements apart from element `offset`
// (offsets through the array's strides, as MultiArray::offsetOf gives them),
// into `destination` as floats, whatever the element type: 32-bit floats are
// copied (as one block when dense), half floats widened, doubles and
// integers converted. The caller keeps the run inside the array.
void readFloats(const platform::ml::MultiArray& array, std::int64_t offset, std::int64_t stride, std::int64_t count,
                float* destination);
// The element at `offset` (through the strides) as a float, whatever its type.
float floatAt(const platform::ml::MultiArray& array, std::int64_t offset);

// Time step `t` of an output [1, width, time], read through its element type
// and strides, as a new float32 [1, width, 1]. Throws std::out_of_range for
// another rank or a step outside the array (callers check first and fail in
// their own terms).
platform::ml::MultiArray timeStep(const platform::ml::MultiArray& source, std::int64_t t);

// The array output `name`, or a null handle when the model gave none (or
// gave something else).
platform::ml::MultiArray outputArray(const platform::ml::FeatureProvider& outputs, std::string_view name);
// The array output `name`; without one, throws what `makeError()` returns
// (made only then, so a step loop pays nothing for its message).
template <typename MakeError>
platform::ml::MultiArray requiredOutput(const platform::ml::FeatureProvider& outputs, std::string_view name,
                                        MakeError&& makeError) {
  platform::ml::MultiArray array = outputArray(outputs, name);
  if (!array) throw makeError();
  return array;
}

// The index of the first NaN or infinite value of `values`; none when every
// value is finite.
std::optional<std::size_t> firstNonFinite(std::span<const float> values);
std::optional<std::size_t> firstNonFinite(std::span<const double> values);
// Whether a score (a logit, a log-probability) can take part in a choice:
// not NaN, not +infinity. -infinity passes, as the score of a token the
// model rules out. Written so that NaN, which fails every comparison, fails.
inline bool isValidScore(double value) { return value < std::numeric_limits<double>::infinity(); }
// The index of the first value that is no valid score; none when all are.
std::optional<std::size_t> firstInvalidScore(std::span<const float> values);

// The logical (row-major) index of the first NaN or infinite element of
// `array`, whatever its element type and layout; none when every element is
// finite (integer arrays always are).
std::optional<std::int64_t> firstNonFinite(const platform::ml::MultiArray& array);

// "<output> holds a value that is not finite at index <index>": how every
// model family names an output that answered NaN or infinity.
std::string nonFiniteOutputText(std::string_view output, std::int64_t index);

// Throws what `makeError(text)` returns, with the text above, for the first
// value of `values` that is not finite; `firstIndex` is the index of
// values[0] in the output. A model answering NaN would otherwise be read as
// silence or as a plausible choice, so every family refuses it by name.
template <typename T, typename MakeError>
void requireFiniteOutput(std::span<const T> values, std::string_view output, MakeError&& makeError,
                         std::int64_t firstIndex = 0) {
  if (const auto bad = firstNonFinite(values)) {
    throw makeError(nonFiniteOutputText(output, firstIndex + static_cast<std::int64_t>(*bad)));
  }
}
// The same for every element of an array, by logical index.
template <typename MakeError>
void requireFiniteOutput(const platform::ml::MultiArray& array, std::string_view output, MakeError&& makeError) {
  if (const auto bad = firstNonFinite(array)) throw makeError(nonFiniteOutputText(output, *bad));
}
// The same for scores: NaN or +infinity is refused, -infinity passes.
template <typename MakeError>
void requireValidScores(std::span<const float> values, std::string_view output, MakeError&& makeError,
                        std::int64_t firstIndex = 0) {
  if (const auto bad = firstInvalidScore(values)) {
    throw makeError(nonFiniteOutputText(output, firstIndex + static_cast<std::int64_t>(*bad)));
  }
}

// The waveform input [1, n] of a front end as float32: the samples times
// `scale` (front ends trained on 16-bit sample values take 32768).
platform::ml::MultiArray scaledWaveform(std::span<const float> samples, float scale);

// A new int32 array of `shape` holding `value` in its first element (the
// rest zero): the lengths, tokens and ids models take beside their tensors.
platform::ml::MultiArray int32Array(const platform::ml::Shape& shape, std::int32_t value);
// The same of shape [1].
platform::ml::MultiArray int32Scalar(std::int32_t value);

}  // namespace kestrelvox
