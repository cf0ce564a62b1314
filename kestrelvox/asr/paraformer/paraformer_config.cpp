#include "kestrelvox/asr/paraformer/paraformer_config.h"

namespace kestrelvox {

int ParaformerConfig::pickEncoderBucket(int frames) {
  for (const int bucket : encoderBuckets) {
    if (bucket >= frames) return bucket;
  }
  return encoderBuckets.back();
}

std::string_view toString(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

std::optional<ParaformerPrecision> paraformerPrecisionFromString(std::string_view rawValue) {
  for (auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    if (toString(precision) == rawValue) return precision;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
