#include "kestrelvox/asr/sense_voice/sense_voice_config.h"

namespace kestrelvox {

int SenseVoiceConfig::pickBucket(int frames) {
  for (const int bucket : buckets) {
    if (bucket >= frames) return bucket;
  }
  return buckets.back();
}

std::string_view toString(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8: return "int8";
    case SenseVoiceEncoderPrecision::fp32: return "fp32";
    case SenseVoiceEncoderPrecision::fp16: break;
  }
  return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromString(std::string_view rawValue) {
  for (auto precision :
       {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
    if (toString(precision) == rawValue) return precision;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
