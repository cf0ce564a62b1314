#include "kestrelvox/asr/shared/logits_argmax.h"

#include <cstdint>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/dsp/half.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

template <typename T, typename Convert>
void argmaxStrided(const T* base, std::int64_t frameStride, std::int64_t vocabularyStride, std::int64_t vocabulary,
                   int frames, Convert convert, std::vector<int>& result) {
  for (int f = 0; f < frames; ++f) {
    const T* row = base + f * frameStride;
    std::int64_t best = 0;
    double bestValue = convert(row[0]);
    for (std::int64_t v = 1; v < vocabulary; ++v) {
      const double value = convert(row[v * vocabularyStride]);
      // NaN never wins; the first of equal maxima is kept.
      if (value > bestValue || (bestValue != bestValue && value == value)) {
        bestValue = value;
        best = v;
      }
    }
    result.push_back(static_cast<int>(best));
  }
}

}  // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const ml::MultiArray& logits, int frames) {
  if (!logits || logits.shape().size() < 3) {
    throw ASRError::processingFailed("Logits must have at least 3 dimensions: " +
                                     (logits ? ml::formatShape(logits.shape()) : std::string("[]")));
  }
  const ml::Shape& shape = logits.shape();
  if (frames < 0 || frames > shape[1]) {
    throw ASRError::processingFailed("Logits frame count out of range: " + std::to_string(frames) + " of " +
                                     std::to_string(shape[1]));
  }
  std::vector<int> result;
  const std::int64_t vocabulary = shape[2];
  if (frames == 0) return result;
  if (vocabulary < 1) throw ASRError::processingFailed("Logits have an empty vocabulary axis");
  result.reserve(static_cast<std::size_t>(frames));
  const std::int64_t frameStride = logits.strides()[1];
  const std::int64_t vocabularyStride = logits.strides()[2];

  if (logits.dataType() == ml::DataType::float32 && vocabularyStride == 1) {
    const float* base = logits.dataAs<const float>();
    for (int f = 0; f < frames; ++f) {
      result.push_back(static_cast<int>(
          platform::dsp::maxWithIndex(base + f * frameStride, static_cast<std::size_t>(vocabulary)).index));
    }
    return result;
  }
  switch (logits.dataType()) {
    case ml::DataType::float32:
      argmaxStrided(
          logits.dataAs<const float>(), frameStride, vocabularyStride, vocabulary, frames,
          [](float v) { return static_cast<double>(v); }, result);
      break;
    case ml::DataType::float16:
      argmaxStrided(
          logits.dataAs<const platform::dsp::HalfBits>(), frameStride, vocabularyStride, vocabulary, frames,
          [](platform::dsp::HalfBits v) { return static_cast<double>(platform::dsp::halfToFloat(v)); }, result);
      break;
    case ml::DataType::float64:
      argmaxStrided(
          logits.dataAs<const double>(), frameStride, vocabularyStride, vocabulary, frames, [](double v) { return v; },
          result);
      break;
    case ml::DataType::int32:
      argmaxStrided(
          logits.dataAs<const std::int32_t>(), frameStride, vocabularyStride, vocabulary, frames,
          [](std::int32_t v) { return static_cast<double>(v); }, result);
      break;
  }
  return result;
}

std::int64_t LogitsArgmax::argmax(const ml::MultiArray& logits) {
  if (!logits || logits.count() < 1) throw ASRError::processingFailed("Logits are empty");
  const std::int64_t count = logits.count();
  if (logits.dataType() == ml::DataType::float32 && logits.isContiguous()) {
    return static_cast<std::int64_t>(
        platform::dsp::maxWithIndex(logits.dataAs<const float>(), static_cast<std::size_t>(count)).index);
  }
  std::int64_t best = 0;
  double bestValue = logits.value(0);
  for (std::int64_t i = 1; i < count; ++i) {
    const double value = logits.value(i);
    if (value > bestValue || (bestValue != bestValue && value == value)) {
      bestValue = value;
      best = i;
    }
  }
  return best;
}

}  // namespace kestrelvox
