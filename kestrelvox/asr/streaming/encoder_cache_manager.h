#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ml/data_type.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// The encoder caches that cache-aware streaming encoders carry from one chunk
// to the next (channel cache, time cache, cache length): zero-filled arrays
// to start a stream, and the updated caches taken from an encoder's outputs.
namespace kestrelvox {

struct EncoderCacheManager {
  EncoderCacheManager() = delete;

  // Array shapes of the three caches, from the model's geometry.
  struct CacheConfig {
    std::vector<std::int64_t> channelShape;
    std::vector<std::int64_t> timeShape;
    std::vector<std::int64_t> lenShape;

    bool operator==(const CacheConfig&) const = default;
  };

  struct Caches {
    platform::ml::MultiArray channel;
    platform::ml::MultiArray time;
    platform::ml::MultiArray len;
  };

  // A new array of the shape and element type with every element zero.
  // Throws platform::ml::MLError for a shape the runtime refuses.
  static platform::ml::MultiArray createZeroArray(const std::vector<std::int64_t>& shape,
                                                  platform::ml::DataType dataType);

  // float32 channel and time caches and an int32 length, all zero. Throws
  // like createZeroArray; no partial result.
  static Caches createInitialCaches(const CacheConfig& config);

  // The multi-array outputs of those names; an entry is a null handle when
  // the output lacks the feature or it is not a multi-array. Never fails.
  static Caches extractCachesFromOutput(const platform::ml::FeatureProvider& output, std::string_view channelKey,
                                        std::string_view timeKey, std::string_view lenKey);
};

}  // namespace kestrelvox
