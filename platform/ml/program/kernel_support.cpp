#include "platform/ml/program/kernel_support.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::program::detail {

namespace {

// Widened copies of large constants (a network's fp16 weights) are made
// once at load and are gigabytes in all: backed by huge pages, the first
// writes fault a few thousand times instead of once per 4 KB page, which
// on a busy or virtualised machine costs more than the conversion itself.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void preferHugePages(void* data, std::size_t bytes) {
  if (bytes < 2 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) / kHugePage * kHugePage;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / kHugePage * kHugePage;
  // Advice only: where it is refused the pages stay small.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Elements from which a conversion between element types is split over the
// pool: with fp16 activations every layer converts its operands and results
// (a [188, 4096] tensor is 770,000 of them), and done on one thread that
// becomes the part of a prediction that more threads do not shorten.
constexpr std::size_t kParallelConversion = std::size_t{1} << 16;

void loadInChunks(const TensorValue& v, float* out) {
  const FloatLoader load = floatLoader(v.type);
  forChunks(static_cast<std::size_t>(v.count), kParallelConversion, [&](std::size_t begin, std::size_t end) {
    load(v.data, static_cast<std::int64_t>(begin), 1, end - begin, out + begin);
  });
}

}  // namespace

namespace {

// Buffers a thread keeps for its conversions: enough for the operands and
// result of one layer, a few at once.
constexpr std::size_t kKeptBuffers = 4;

struct KeptBuffer {
  std::unique_ptr<float[]> data;
  std::size_t capacity = 0;
};

std::vector<KeptBuffer>& keptBuffers() {
  thread_local std::vector<KeptBuffer> kept;
  return kept;
}

}  // namespace

ConversionBuffer::ConversionBuffer(std::size_t count) : size_(count) {
  if (count == 0) return;
  auto& kept = keptBuffers();
  // The smallest kept buffer that holds them.
  auto best = kept.end();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->capacity >= count && (best == kept.end() || it->capacity < best->capacity)) best = it;
  }
  if (best != kept.end()) {
    data_ = std::move(best->data);
    capacity_ = best->capacity;
    kept.erase(best);
    return;
  }
  data_ = std::make_unique_for_overwrite<float[]>(count);
  capacity_ = count;
}

ConversionBuffer::ConversionBuffer(ConversionBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}

ConversionBuffer& ConversionBuffer::operator=(ConversionBuffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ConversionBuffer::~ConversionBuffer() { giveBack(); }

void ConversionBuffer::giveBack() noexcept {
  if (!data_) return;
  try {
    auto& kept = keptBuffers();
    if (kept.size() >= kKeptBuffers) {
      // The smallest goes: the large ones are those fresh memory costs most.
      auto smallest = std::min_element(kept.begin(), kept.end(),
                                       [](const KeptBuffer& a, const KeptBuffer& b) { return a.capacity < b.capacity; });
      if (smallest->capacity >= capacity_) {
        data_.reset();
        return;
      }
      kept.erase(smallest);
    }
    kept.push_back({std::move(data_), capacity_});
  } catch (...) {
    // No room to keep it: it is freed.
  }
  data_.reset();
  size_ = capacity_ = 0;
}

ConversionBuffer loadIntoBuffer(const TensorValue& v) {
  ConversionBuffer out(static_cast<std::size_t>(std::max<std::int64_t>(v.count, 0)));
  if (v.count > 0) loadInChunks(v, out.data());
  return out;
}

FloatView::FloatView(const TensorValue& v) {
  if (v.type == ElementType::fp32) {
    data_ = v.as<float>();
    return;
  }
  copy_ = loadIntoBuffer(v);
  data_ = copy_.data();
}

std::vector<float> loadAll(const TensorValue& v) {
  std::vector<float> out(static_cast<std::size_t>(v.count));
  if (v.count > 0) loadInChunks(v, out.data());
  return out;
}

std::shared_ptr<float[]> widenAll(const TensorValue& v) {
  const auto count = static_cast<std::size_t>(v.count);
  // Every element is written below, so the buffer is not zeroed first.
  std::shared_ptr<float[]> out(new float[std::max<std::size_t>(count, 1)]);
  preferHugePages(out.get(), count * sizeof(float));
  if (count > 0) loadInChunks(v, out.get());
  return out;
}

void storeAll(const float* values, TensorValue& out) {
  if (out.count <= 0) return;
  const FloatStorer store = floatStorer(out.type);
  forChunks(static_cast<std::size_t>(out.count), kParallelConversion, [&](std::size_t begin, std::size_t end) {
    store(values + begin, out.data, static_cast<std::int64_t>(begin), end - begin);
  });
}

void requireNumeric(const Prep& prep, int parameter) {
  for (std::size_t k = 0; k < prep.count(parameter); ++k) {
    if (!isNumeric(prep.type(parameter, k))) {
      prep.unsupported(std::string(toString(prep.type(parameter, k))) + " '" + prep.parameterName(parameter) + "'");
    }
  }
}

void runView(const Step& step, Frame& frame) { frame.set(step, 0, frame.in(step, 0)); }

void requireSameType(const Prep& prep, int parameter) {
  prep.require(parameter);
  for (std::size_t k = 0; k < prep.count(parameter); ++k) {
    if (prep.type(parameter, k) != prep.outputType(0)) {
      prep.unsupported(std::string(toString(prep.type(parameter, k))) + " '" + prep.parameterName(parameter) +
                       "' and a " + std::string(toString(prep.outputType(0))) + " output");
    }
  }
}

std::array<std::byte, 8> elementBytes(ElementType type, double value) {
  std::array<std::byte, 8> bytes{};
  if (isFloatType(type)) {
    const float f = static_cast<float>(value);
    floatStorer(type)(&f, bytes.data(), 0, 1);
  } else {
    const std::int64_t i = std::isfinite(value) ? saturate<std::int64_t>(value) : 0;
    intStorer(type)(&i, bytes.data(), 0, 1);
  }
  return bytes;
}

std::int64_t normalizeAxis(std::int64_t axis, std::size_t rank, const char* what) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) {
    throw KernelFault(std::string(what) + " " + std::to_string(axis) + " is out of range for rank " +
                      std::to_string(rank));
  }
  return axis < 0 ? axis + r : axis;
}

Dims dimsOf(std::initializer_list<std::int64_t> extents) {
  Dims d;
  for (const std::int64_t e : extents) d.push(e);
  return d;
}

Strides denseStrides(const Dims& shape) {
  Strides s{};
  std::int64_t step = 1;
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    s[static_cast<std::size_t>(d)] = step;
    step *= shape[static_cast<std::size_t>(d)];
  }
  return s;
}

Dims broadcastShapes(const Dims& a, const Dims& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Dims out;
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
    const std::int64_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
    if (da != db && da != 1 && db != 1) {
      throw KernelFault("shapes " + dimsText(a) + " and " + dimsText(b) + " do not broadcast");
    }
    out.push(da == 1 ? db : da);
  }
  return out;
}

Strides broadcastStrides(const Dims& shape, const Dims& out) {
  const Strides dense = denseStrides(shape);
  Strides s{};
  const std::size_t offset = out.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    s[i + offset] = shape[i] == 1 && out[i + offset] != 1 ? 0 : dense[i];
  }
  return s;
}

std::vector<std::int64_t> toInts(const TensorValue& v) {
  if (v.isString()) throw KernelFault("expected integers, got strings");
  std::vector<std::int64_t> out(static_cast<std::size_t>(v.count));
  for (std::int64_t i = 0; i < v.count; ++i) out[static_cast<std::size_t>(i)] = v.integer(i);
  return out;
}

Dims toDims(const TensorValue& v) {
  if (v.count > static_cast<std::int64_t>(kMaxRank)) {
    throw KernelFault("a shape of rank " + std::to_string(v.count) + " is not supported");
  }
  Dims d;
  for (std::int64_t i = 0; i < v.count; ++i) d.push(v.integer(i));
  return d;
}

namespace {

template <class T>
void copyRuns(const std::byte* source, std::int64_t sourceOffset, const Strides& sourceStrides,
              std::byte* destination, std::int64_t destinationOffset, const Strides& destinationStrides,
              const Dims& shape) {
  const T* src = reinterpret_cast<const T*>(source) + sourceOffset;
  T* dst = reinterpret_cast<T*>(destination) + destinationOffset;
  forEachRun<2>(shape, {sourceStrides, destinationStrides},
                [&](const std::array<std::int64_t, 2>& o, std::int64_t n, const std::array<std::int64_t, 2>& s) {
                  const T* a = src + o[0];
                  T* b = dst + o[1];
                  if (s[0] == 1 && s[1] == 1) {
                    std::memcpy(b, a, static_cast<std::size_t>(n) * sizeof(T));
                  } else {
                    for (std::int64_t i = 0; i < n; ++i) b[i * s[1]] = a[i * s[0]];
                  }
                });
}

}  // namespace

void copyStrided(const std::byte* source, std::int64_t sourceOffset, const Strides& sourceStrides,
                 std::byte* destination, std::int64_t destinationOffset, const Strides& destinationStrides,
                 const Dims& shape, std::size_t elementSize) {
  switch (elementSize) {
    case 1:
      copyRuns<std::uint8_t>(source, sourceOffset, sourceStrides, destination, destinationOffset, destinationStrides,
                             shape);
      break;
    case 2:
      copyRuns<std::uint16_t>(source, sourceOffset, sourceStrides, destination, destinationOffset,
                              destinationStrides, shape);
      break;
    case 4:
      copyRuns<std::uint32_t>(source, sourceOffset, sourceStrides, destination, destinationOffset,
                              destinationStrides, shape);
      break;
    case 8:
      copyRuns<std::uint64_t>(source, sourceOffset, sourceStrides, destination, destinationOffset,
                              destinationStrides, shape);
      break;
    default: throw KernelFault("unexpected element size");
  }
}

void gatherStrided(const std::byte* source, std::int64_t sourceOffset, const Strides& sourceStrides,
                   const Dims& shape, std::byte* destination, std::size_t elementSize) {
  copyStrided(source, sourceOffset, sourceStrides, destination, 0, denseStrides(shape), shape, elementSize);
}

SliceRange sliceRange(std::int64_t size, std::int64_t begin, std::int64_t end, std::int64_t stride, bool beginMasked,
                      bool endMasked) {
  if (stride == 0) throw KernelFault("a slice stride is 0");
  SliceRange r;
  r.step = stride;
  // Python's slice.indices().
  const std::int64_t lower = stride < 0 ? -1 : 0;
  const std::int64_t upper = stride < 0 ? size - 1 : size;
  auto clamp = [&](std::int64_t v) {
    if (v < 0) {
      v += size;
      return v < lower ? lower : v;
    }
    return v > upper ? upper : v;
  };
  const std::int64_t start = beginMasked ? (stride < 0 ? upper : lower) : clamp(begin);
  const std::int64_t stop = endMasked ? (stride < 0 ? lower : upper) : clamp(end);
  r.start = start;
  if (stride > 0) {
    r.length = stop > start ? (stop - start + stride - 1) / stride : 0;
  } else {
    r.length = start > stop ? (start - stop + (-stride) - 1) / (-stride) : 0;
  }
  return r;
}

namespace {

// `parameter(p)` gives slice parameter p (begin, end, stride, begin_mask,
// end_mask, squeeze_mask), or null where it is not given.
template <class Lookup>
SliceRegion sliceRegionOf(const Dims& shape, const Lookup& parameter) {
  const std::size_t rank = shape.size();
  auto list = [&](int p, std::int64_t fallback) {
    const TensorValue* v = parameter(p);
    std::vector<std::int64_t> out = v != nullptr ? toInts(*v) : std::vector<std::int64_t>(rank, fallback);
    if (out.size() != rank) {
      throw KernelFault("slice parameters have " + std::to_string(out.size()) + " entries for rank " +
                        std::to_string(rank));
    }
    return out;
  };
  const auto begin = list(0, 0), end = list(1, 0), stride = list(2, 1), beginMask = list(3, 0),
             endMask = list(4, 0), squeezeMask = list(5, 0);
  const Strides dense = denseStrides(shape);
  SliceRegion region;
  for (std::size_t d = 0; d < rank; ++d) {
    const std::int64_t size = shape[d];
    if (squeezeMask[d] != 0) {
      std::int64_t index = beginMask[d] != 0 ? 0 : begin[d];
      if (index < 0) index += size;
      if (index < 0 || index >= size) {
        throw KernelFault("index " + std::to_string(begin[d]) + " is out of range for dimension " +
                          std::to_string(d) + " of " + dimsText(shape));
      }
      region.offset += index * dense[d];
      continue;
    }
    const SliceRange r = sliceRange(size, begin[d], end[d], stride[d], beginMask[d] != 0, endMask[d] != 0);
    if (r.length > 0) region.offset += r.start * dense[d];
    region.strides[region.shape.size()] = r.step * dense[d];
    region.shape.push(r.length);
  }
  return region;
}

}  // namespace

SliceRegion sliceRegion(const Dims& shape, const Step& step, const Frame& frame, int first) {
  return sliceRegionOf(shape, [&](int p) { return frame.optional(step, first + p); });
}

std::optional<SliceRegion> constantSliceRegion(const Dims& shape, const Step& step,
                                               const std::vector<const TensorValue*>& known, int first) {
  for (int p = 0; p < 6; ++p) {
    const auto parameter = static_cast<std::size_t>(first + p);
    if (parameter + 1 < step.parameterStart.size() && step.count(first + p) == 1 &&
        known[step.operands[step.parameterStart[parameter]]] == nullptr) {
      return std::nullopt;
    }
  }
  try {
    return sliceRegionOf(shape, [&](int p) -> const TensorValue* {
      const auto parameter = static_cast<std::size_t>(first + p);
      if (parameter + 1 >= step.parameterStart.size() || step.count(first + p) != 1) return nullptr;
      return known[step.operands[step.parameterStart[parameter]]];
    });
  } catch (const KernelFault&) {
    return std::nullopt;
  }
}

}  // namespace platform::ml::program::detail
