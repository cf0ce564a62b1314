#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_multi_array.h"

#include "kestrelvox/tts/shared/tts_arrays.h"

namespace kestrelvox::StyleTTS2MultiArray {

platform::ml::MultiArray makeFloat32(std::span<const float> values, const platform::ml::Shape& shape) {
  return TtsArrays::makeFloat32(shape, values);
}

platform::ml::MultiArray makeInt32(std::span<const std::int32_t> values, const platform::ml::Shape& shape) {
  return TtsArrays::makeInt32(shape, values);
}

std::vector<float> extractFloats(const platform::ml::MultiArray& array) { return TtsArrays::toFloats(array); }

std::vector<std::int64_t> shape(const platform::ml::MultiArray& array) { return array.shape(); }

}  // namespace kestrelvox::StyleTTS2MultiArray
