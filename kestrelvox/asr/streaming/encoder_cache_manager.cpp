#include "kestrelvox/asr/streaming/encoder_cache_manager.h"

namespace kestrelvox {

namespace ml = platform::ml;

ml::MultiArray EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape, ml::DataType dataType) {
  // The runtime hands out zero-filled storage, so creating the array is the
  // one pass over it.
  return ml::MultiArray::make(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  Caches caches;
  caches.channel = createZeroArray(config.channelShape, ml::DataType::float32);
  caches.time = createZeroArray(config.timeShape, ml::DataType::float32);
  caches.len = createZeroArray(config.lenShape, ml::DataType::int32);
  return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const ml::FeatureProvider& output,
                                                                         std::string_view channelKey,
                                                                         std::string_view timeKey,
                                                                         std::string_view lenKey) {
  const auto array = [&](std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : ml::MultiArray();
  };
  return {array(channelKey), array(timeKey), array(lenKey)};
}

}  // namespace kestrelvox
