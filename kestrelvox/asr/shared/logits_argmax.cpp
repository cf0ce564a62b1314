#include "kestrelvox/asr/shared/logits_argmax.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/dsp/half.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

[[noreturn]] void refuse(std::string_view output, std::int64_t index) {
  throw ASRError::processingFailed(nonFiniteOutputText(output, index));
}

// A frame whose logits are all -infinity rules out every token: the first
// index would win the tie and pass for a token the model never chose.
void requireSomeTokenAllowed(double best, std::string_view output, std::optional<int> frame) {
  if (best > -std::numeric_limits<double>::infinity()) return;
  throw ASRError::processingFailed(std::string(output) + " rules out every token" +
                                   (frame ? " at frame " + std::to_string(*frame) : std::string()) +
                                   ": all its logits are -infinity");
}

// `trailing` is the number of elements per vocabulary entry (the product of
// the dimensions after the vocabulary), for the logical index of a refusal.
template <typename T, typename Convert>
void argmaxStrided(const T* base, std::int64_t frameStride, std::int64_t vocabularyStride, std::int64_t vocabulary,
                   int frames, std::int64_t trailing, std::string_view output, Convert convert,
                   std::vector<int>& result) {
  for (int f = 0; f < frames; ++f) {
    const T* row = base + f * frameStride;
    std::int64_t best = 0;
    double bestValue = convert(row[0]);
    if (!isValidScore(bestValue)) refuse(output, f * vocabulary * trailing);
    for (std::int64_t v = 1; v < vocabulary; ++v) {
      const double value = convert(row[v * vocabularyStride]);
      if (!isValidScore(value)) refuse(output, (f * vocabulary + v) * trailing);
      // The first of equal maxima is kept.
      if (value > bestValue) {
        bestValue = value;
        best = v;
      }
    }
    requireSomeTokenAllowed(bestValue, output, f);
    result.push_back(static_cast<int>(best));
  }
}

}  // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const ml::MultiArray& logits, int frames, std::string_view output) {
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
  const std::int64_t trailing =
      std::accumulate(shape.begin() + 3, shape.end(), std::int64_t{1}, std::multiplies<std::int64_t>());

  if (logits.dataType() == ml::DataType::float32 && vocabularyStride == 1) {
    const float* base = logits.dataAs<const float>();
    for (int f = 0; f < frames; ++f) {
      const std::span<const float> row(base + f * frameStride, static_cast<std::size_t>(vocabulary));
      if (const auto bad = firstInvalidScore(row)) refuse(output, (f * vocabulary + static_cast<std::int64_t>(*bad)) * trailing);
      const auto best = platform::dsp::maxWithIndex(row.data(), row.size());
      requireSomeTokenAllowed(best.value, output, f);
      result.push_back(static_cast<int>(best.index));
    }
    return result;
  }
  switch (logits.dataType()) {
    case ml::DataType::float32:
      argmaxStrided(
          logits.dataAs<const float>(), frameStride, vocabularyStride, vocabulary, frames, trailing, output,
          [](float v) { return static_cast<double>(v); }, result);
      break;
    case ml::DataType::float16:
      argmaxStrided(
          logits.dataAs<const platform::dsp::HalfBits>(), frameStride, vocabularyStride, vocabulary, frames, trailing,
          output, [](platform::dsp::HalfBits v) { return static_cast<double>(platform::dsp::halfToFloat(v)); },
          result);
      break;
    case ml::DataType::float64:
      argmaxStrided(
          logits.dataAs<const double>(), frameStride, vocabularyStride, vocabulary, frames, trailing, output,
          [](double v) { return v; }, result);
      break;
    case ml::DataType::int32:
      argmaxStrided(
          logits.dataAs<const std::int32_t>(), frameStride, vocabularyStride, vocabulary, frames, trailing, output,
          [](std::int32_t v) { return static_cast<double>(v); }, result);
      break;
  }
  return result;
}

std::int64_t LogitsArgmax::argmax(const ml::MultiArray& logits, std::string_view output) {
  if (!logits || logits.count() < 1) throw ASRError::processingFailed("Logits are empty");
  const std::int64_t count = logits.count();
  if (logits.dataType() == ml::DataType::float32 && logits.isContiguous()) {
    const std::span<const float> values(logits.dataAs<const float>(), static_cast<std::size_t>(count));
    if (const auto bad = firstInvalidScore(values)) refuse(output, static_cast<std::int64_t>(*bad));
    const auto best = platform::dsp::maxWithIndex(values.data(), values.size());
    requireSomeTokenAllowed(best.value, output, std::nullopt);
    return static_cast<std::int64_t>(best.index);
  }
  std::int64_t best = 0;
  double bestValue = logits.value(0);
  if (!isValidScore(bestValue)) refuse(output, 0);
  for (std::int64_t i = 1; i < count; ++i) {
    const double value = logits.value(i);
    if (!isValidScore(value)) refuse(output, i);
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  requireSomeTokenAllowed(bestValue, output, std::nullopt);
  return best;
}

}  // namespace kestrelvox
