#include "kestrelvox/shared/ml/ml_array_cache.h"

#include <algorithm>
#include <cstring>

#include "kestrelvox/shared/ml/ane_memory_utils.h"

namespace kestrelvox {

namespace ml = platform::ml;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::size_t h = std::hash<int>()(static_cast<int>(key.dataType));
  for (std::int64_t d : key.shape) h = h * 1000003u ^ std::hash<std::int64_t>()(d);
  return h;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

namespace {

// Zero every element (a padded array's rows, not a contiguous run that would
// miss its last rows).
void zeroFill(const ml::MultiArray& array) {
  if (array.isContiguous()) {
    std::memset(array.data(), 0, static_cast<std::size_t>(array.count()) * ml::elementSize(array.dataType()));
  } else {
    array.fill(0.0);
  }
}

}  // namespace

ml::MultiArray MLArrayCache::getArray(const ml::Shape& shape, ml::DataType dataType) {
  return take(shape, dataType, true);
}

ml::MultiArray MLArrayCache::getArrayForOverwrite(const ml::Shape& shape, ml::DataType dataType) {
  return take(shape, dataType, false);
}

void MLArrayCache::returnArray(const ml::MultiArray& array) { keep(array, true); }

void MLArrayCache::returnArrayForOverwrite(const ml::MultiArray& array) { keep(array, false); }

ml::MultiArray MLArrayCache::take(const ml::Shape& shape, ml::DataType dataType, bool zeroed) {
  Kept kept;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
      kept = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!kept.array) return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  // Outside the lock: zeroing a large array must not hold up other callers.
  if (zeroed && kept.uncleared) zeroFill(kept.array);
  return std::move(kept.array);
}

void MLArrayCache::keep(const ml::MultiArray& array, bool zeroFillNow) {
  if (!array) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array.shape(), array.dataType()};
  const std::size_t keys = cache_.size();  // keys with empty lists count too
  const int limit = keys >= 2 ? maxCacheSize_ / static_cast<int>(keys) : maxCacheSize_;
  auto it = cache_.find(key);
  const std::size_t kept = it == cache_.end() ? 0 : it->second.size();
  if (static_cast<std::int64_t>(kept) >= limit) return;
  if (zeroFillNow) zeroFill(array);
  cache_[key].push_back(Kept{array, !zeroFillNow});
}

void MLArrayCache::prewarm(const std::vector<std::pair<ml::Shape, ml::DataType>>& shapes) {
  if (shapes.empty()) return;
  const int perShape = std::min(5, maxCacheSize_ / static_cast<int>(shapes.size()));
  for (const auto& [shape, dataType] : shapes) {
    std::vector<Kept> made;
    try {
      for (int i = 0; i < perShape; ++i) made.push_back({ANEMemoryUtils::createAlignedArray(shape, dataType, true)});
    } catch (const std::exception&) {
      continue;  // this pair keeps its previous entry
    }
    std::lock_guard lock(mutex_);
    cache_[CacheKey{shape, dataType}] = std::move(made);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache(100);
  return cache;
}

}  // namespace kestrelvox
