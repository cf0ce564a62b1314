#include "kestrelvox/asr/shared/bucketed_features.h"

#include <cstring>

#include "kestrelvox/asr/shared/asr_types.h"

namespace kestrelvox {

namespace ml = platform::ml;

ml::MultiArray bucketedFeatureInput(const ml::MultiArray& features, std::int64_t frames, std::int64_t bucket,
                                    std::int64_t width, const std::string& label) {
  if (frames < 0 || width < 0 || frames > bucket) {
    throw ASRError::processingFailed(label + " cannot place " + std::to_string(frames) +
                                     " feature frames in a bucket of " + std::to_string(bucket));
  }
  const std::int64_t values = frames * width;
  if (!features || features.count() < values) {
    throw ASRError::processingFailed(label + " features hold " + std::to_string(features ? features.count() : 0) +
                                     " values, fewer than " + std::to_string(frames) + " frames of " +
                                     std::to_string(width));
  }
  ml::MultiArray input = ml::MultiArray::make({1, bucket, width}, ml::DataType::float32);
  if (values == 0) return input;
  float* out = input.dataAs<float>();
  if (features.dataType() == ml::DataType::float32 && features.isContiguous()) {
    std::memcpy(out, features.data(), static_cast<std::size_t>(values) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < values; ++i) out[i] = static_cast<float>(features.value(i));
  }
  return input;
}

}  // namespace kestrelvox
