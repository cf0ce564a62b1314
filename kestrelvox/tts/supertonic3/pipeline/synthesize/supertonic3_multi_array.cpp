#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_multi_array.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include "kestrelvox/tts/shared/tts_arrays.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox::Supertonic3MultiArray {

namespace {

template <typename T>
platform::ml::MultiArray make(std::span<const T> values, const platform::ml::Shape& shape, const char* stage) {
  // The product saturates instead of overflowing: no value list is that long.
  std::uint64_t product = 1;
  bool negative = false;
  for (const std::int64_t dimension : shape) {
    if (dimension < 0) negative = true;
    const auto size = static_cast<std::uint64_t>(dimension < 0 ? 0 : dimension);
    product = size != 0 && product > UINT64_MAX / size ? UINT64_MAX : product * size;
  }
  if (negative || product != values.size()) {
    throw Supertonic3Error::invalidTensorShape(
        stage, std::to_string(product) + " (shape " + platform::ml::formatShape(shape) + ")",
        std::to_string(values.size()));
  }
  if constexpr (std::is_same_v<T, float>) {
    return TtsArrays::makeFloat32(shape, values);
  } else {
    return TtsArrays::makeInt32(shape, values);
  }
}

}  // namespace

platform::ml::MultiArray makeFloat32(std::span<const float> values, const platform::ml::Shape& shape) {
  return make(values, shape, "makeFloat32");
}

platform::ml::MultiArray makeInt32(std::span<const std::int32_t> values, const platform::ml::Shape& shape) {
  return make(values, shape, "makeInt32");
}

std::vector<float> extractFloats(const platform::ml::MultiArray& array) { return TtsArrays::toFloats(array); }

}  // namespace kestrelvox::Supertonic3MultiArray
