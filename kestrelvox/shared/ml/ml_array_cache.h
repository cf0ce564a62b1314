#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// Reuses model arrays of recurring shapes. Given-back arrays are zero-filled
// and kept, up to a budget shared among all shapes; getArray hands out the
// most recently given-back array of the shape and type, or a new aligned,
// zero-filled one. A caller that writes every element of the array anyway
// uses the ForOverwrite pair instead, which skips the zero-fill: an array
// given back uncleared is zeroed only if getArray hands it out. Thread-safe.
class MLArrayCache {
 public:
  struct CacheKey {
    platform::ml::Shape shape;
    platform::ml::DataType dataType = platform::ml::DataType::float32;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };

  explicit MLArrayCache(int maxCacheSize = 100);
  MLArrayCache(const MLArrayCache&) = delete;
  MLArrayCache& operator=(const MLArrayCache&) = delete;

  // Throws what ANEMemoryUtils::createAlignedArray throws.
  platform::ml::MultiArray getArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);
  // The caller must not use the array afterwards and give it back at most once.
  void returnArray(const platform::ml::MultiArray& array);
  // Like getArray, but the values are whatever the array last held: the
  // caller writes every element before reading any.
  platform::ml::MultiArray getArrayForOverwrite(const platform::ml::Shape& shape, platform::ml::DataType dataType);
  // Like returnArray, without zero-filling the array now.
  void returnArrayForOverwrite(const platform::ml::MultiArray& array);
  // Makes up to 5 arrays per pair and stores them as that key's whole list.
  void prewarm(const std::vector<std::pair<platform::ml::Shape, platform::ml::DataType>>& shapes);
  // Drops every kept array and key.
  void clear();

  int maxCacheSize() const { return maxCacheSize_; }
  // Number of kept arrays for a key (0 when the key is unknown).
  std::size_t cachedCount(const CacheKey& key) const;
  // Number of keys, including keys whose list is empty.
  std::size_t keyCount() const;

 private:
  struct Kept {
    platform::ml::MultiArray array;
    // Given back without zero-filling.
    bool uncleared = false;
  };
  platform::ml::MultiArray take(const platform::ml::Shape& shape, platform::ml::DataType dataType, bool zeroed);
  void keep(const platform::ml::MultiArray& array, bool zeroFillNow);

  mutable std::mutex mutex_;
  std::unordered_map<CacheKey, std::vector<Kept>, CacheKeyHash> cache_;
  const int maxCacheSize_;
};

// The process-wide cache (budget 100), made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace kestrelvox
