#include "kestrelvox/asr/canary/canary_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/asr/shared/special_tags.h"
#include "kestrelvox/asr/shared/token_stream_merge.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "platform/dsp/half.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr int kMergeWindowTokens = 32;
constexpr int kMergeMinMatch = 4;
constexpr std::int64_t kWindowStride = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;

// A count a model reported, as an int32: saturated at the type's ends,
// NaN as 0, fractions truncated toward zero.
std::int32_t clampedInt32(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(value);
}

// Elements (0, i, j), i in [firstRow, rows), of a rank-3-or-more output
// through its strides: 16- and
// 32-bit floats straight from memory, anything else as a number.
template <typename Visit>
void readPlane(const ml::MultiArray& array, std::int64_t firstRow, std::int64_t rows, std::int64_t columns,
               Visit&& visit) {
  const std::int64_t rowStride = array.strides()[1];
  const std::int64_t columnStride = array.strides()[2];
  switch (array.dataType()) {
    case ml::DataType::float32: {
      const float* base = array.dataAs<const float>();
      for (std::int64_t i = firstRow; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) visit(i, j, base[i * rowStride + j * columnStride]);
      }
      return;
    }
    case ml::DataType::float16: {
      const auto* base = array.dataAs<const platform::dsp::HalfBits>();
      for (std::int64_t i = firstRow; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
          visit(i, j, platform::dsp::halfToFloat(base[i * rowStride + j * columnStride]));
        }
      }
      return;
    }
    default: {
      std::vector<std::int64_t> index(array.shape().size(), 0);
      for (std::int64_t i = firstRow; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
          index[1] = i;
          index[2] = j;
          visit(i, j, static_cast<float>(array.value(index)));
        }
      }
      return;
    }
  }
}

// Arg-max over every element in linear order: the lowest index wins ties
// and NaN never wins.
std::int64_t argmaxLinear(const ml::MultiArray& logits) {
  const std::int64_t count = logits.count();
  const bool contiguous = logits.isContiguous();
  std::int64_t best = 0;
  float bestValue = std::numeric_limits<float>::lowest();
  auto consider = [&](std::int64_t i, float value) {
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  };
  switch (logits.dataType()) {
    case ml::DataType::float32: {
      const float* base = logits.dataAs<const float>();
      for (std::int64_t i = 0; i < count; ++i) consider(i, base[contiguous ? i : logits.offsetOfLinear(i)]);
      break;
    }
    case ml::DataType::float16: {
      const auto* base = logits.dataAs<const platform::dsp::HalfBits>();
      for (std::int64_t i = 0; i < count; ++i) {
        consider(i, platform::dsp::halfToFloat(base[contiguous ? i : logits.offsetOfLinear(i)]));
      }
      break;
    }
    default:
      for (std::int64_t i = 0; i < count; ++i) consider(i, static_cast<float>(logits.value(i)));
      break;
  }
  return best;
}

bool holdsPlane(const ml::MultiArray& array, std::int64_t rows, std::int64_t columns) {
  const ml::Shape& shape = array.shape();
  return shape.size() >= 3 && array.count() > 0 && shape[1] >= rows && shape[2] >= columns;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models(std::move(models)), prompt(std::move(prompt)) {
  if (this->prompt.empty()) throw std::invalid_argument("Canary needs a decoder prompt of at least one token");
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path folder = CanaryModels::download(precision, false, progressHandler);
  return std::make_unique<CanaryManager>(
      CanaryModels::load(folder, precision),
      std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter(static_cast<double>(CanaryConfig::sampleRate)).resampleAudioFile(audioURL);
  return transcribe(samples);
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const auto n = static_cast<std::int64_t>(audio.size());
  if (n <= CanaryConfig::maxSamples) return detokenize(decodeWindow(audio), models.tokenizer);
  std::vector<std::int32_t> merged;
  for (std::int64_t start = 0;; start += kWindowStride) {
    const std::int64_t end = std::min(start + CanaryConfig::maxSamples, n);
    const std::vector<std::int32_t> tokens =
        decodeWindow(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    merged = kestrelvox::mergeTokenStreams(merged, tokens, kMergeWindowTokens, kMergeMinMatch);
    if (start + CanaryConfig::maxSamples >= n) break;
  }
  return detokenize(merged, models.tokenizer);
}

std::vector<std::int32_t> CanaryManager::decodeWindow(std::span<const float> window) {
  constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
  constexpr std::int64_t frames = CanaryConfig::encoderFrames;
  const std::size_t count = std::min(window.size(), static_cast<std::size_t>(CanaryConfig::maxSamples));

  ml::MultiArray audioSignal = ml::MultiArray::make({1, CanaryConfig::maxSamples}, ml::DataType::float32);
  std::copy_n(window.begin(), count, audioSignal.dataAs<float>());
  const ml::DictionaryFeatureProvider processedOutputs = models.preprocessor.prediction(ml::DictionaryFeatureProvider{
      {"audio_signal", audioSignal}, {"audio_length", int32Scalar(static_cast<std::int32_t>(count))}});
  const ml::MultiArray processed = processedOutputs.multiArray("processed");
  const ml::MultiArray processedLength = processedOutputs.multiArray("processed_length");
  if (!processed || !processedLength || processedLength.count() < 1) {
    throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
  }

  const ml::DictionaryFeatureProvider encoded = models.encoder.prediction(ml::DictionaryFeatureProvider{
      {"features", processed}, {"features_length", int32Scalar(clampedInt32(processedLength.value(0)))}});
  const ml::MultiArray encoder = encoded.multiArray("encoder");
  if (!encoder || !holdsPlane(encoder, hidden, frames)) {
    throw ASRError::processingFailed("Canary encoder produced no `encoder`");
  }
  std::int32_t encoderLength = static_cast<std::int32_t>(frames);
  if (const ml::MultiArray length = encoded.multiArray("encoder_length"); length && length.count() > 0) {
    encoderLength = clampedInt32(length.value(0));
  }

  // The encoder answers hidden unit before frame; the decoder takes frame
  // before hidden unit.
  ml::MultiArray embeddings = ml::MultiArray::make({1, frames, hidden}, ml::DataType::float32);
  float* packed = embeddings.dataAs<float>();
  readPlane(encoder, 0, hidden, frames, [packed](std::int64_t h, std::int64_t t, float v) { packed[t * hidden + h] = v; });
  ml::MultiArray encoderMask = ml::MultiArray::make({1, frames}, ml::DataType::float32);
  const std::int64_t valid = std::clamp<std::int64_t>(encoderLength, 1, frames);
  std::fill_n(encoderMask.dataAs<float>(), valid, 1.0f);

  return greedyDecode(embeddings, encoderMask);
}

std::vector<std::int32_t> CanaryManager::greedyDecode(const ml::MultiArray& encoderEmbeddings,
                                                      const ml::MultiArray& encoderMask) {
  constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
  const std::int64_t length = decoderSequenceLength(models.decoder);
  ml::MultiArray inputIds = ml::MultiArray::make({1, length}, ml::DataType::int32);
  ml::MultiArray decoderMask = ml::MultiArray::make({1, length}, ml::DataType::float32);
  ml::MultiArray hiddenState = ml::MultiArray::make({1, hidden}, ml::DataType::float32);
  auto* ids = inputIds.dataAs<std::int32_t>();
  float* mask = decoderMask.dataAs<float>();
  float* state = hiddenState.dataAs<float>();

  std::int64_t p = std::min<std::int64_t>(length, static_cast<std::int64_t>(prompt.size()));
  std::copy_n(prompt.begin(), p, ids);
  std::fill_n(mask, p, 1.0f);
  std::vector<std::int32_t> result;
  if (p >= length) return result;

  const ml::DictionaryFeatureProvider decoderInputs{{"input_ids", inputIds},
                                                    {"decoder_mask", decoderMask},
                                                    {"encoder_embeddings", encoderEmbeddings},
                                                    {"encoder_mask", encoderMask}};
  const ml::DictionaryFeatureProvider projectionInputs{{"hidden", hiddenState}};
  while (true) {
    const ml::MultiArray decoded = models.decoder.prediction(decoderInputs).multiArray("decoder");
    if (!decoded || !holdsPlane(decoded, p, hidden)) {
      throw ASRError::processingFailed("Canary decoder produced no `decoder`");
    }
    const std::int64_t row = p - 1;
    readPlane(decoded, row, row + 1, hidden, [state](std::int64_t, std::int64_t i, float v) { state[i] = v; });
    const ml::MultiArray logits = models.projection.prediction(projectionInputs).multiArray("logits");
    if (!logits || logits.count() < 1) throw ASRError::processingFailed("Canary projection produced no `logits`");
    const std::int64_t token = argmaxLinear(logits);
    if (token == CanaryConfig::eosId) return result;
    const auto id = static_cast<std::int32_t>(std::min<std::int64_t>(token, std::numeric_limits<std::int32_t>::max()));
    result.push_back(id);
    ids[p] = id;
    mask[p] = 1.0f;
    if (++p >= length) return result;
  }
}

std::vector<std::int32_t> CanaryManager::mergeTokenStreams(std::span<const std::int32_t> prefix,
                                                           std::span<const std::int32_t> suffix, int windowTokens,
                                                           int minMatch) {
  return kestrelvox::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

std::string CanaryManager::detokenize(std::span<const std::int32_t> ids, const Tokenizer& tokenizer) {
  const std::string tagless = removeSpecialTags(tokenizer.decode(ids));
  return std::string(trimHorizontalWhitespace(tagless));
}

int CanaryManager::decoderSequenceLength(const ml::Model& decoder) {
  const ml::FeatureDescription* input = decoder.description().input("input_ids");
  if (!input || !input->multiArrayConstraint || input->multiArrayConstraint->shape.empty()) {
    return CanaryConfig::maxDecoderSteps;
  }
  const ml::MultiArrayConstraint& constraint = *input->multiArrayConstraint;
  const std::int64_t last = constraint.shape.back();
  const std::size_t dimension = constraint.shape.size() - 1;
  bool flexible = false;
  if (constraint.shapeConstraint.type == ml::ShapeConstraint::Type::range) {
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    flexible = dimension >= ranges.size() || ranges[dimension].lower != ranges[dimension].upper;
  } else if (constraint.shapeConstraint.type == ml::ShapeConstraint::Type::enumerated) {
    for (const ml::Shape& shape : constraint.shapeConstraint.enumeratedShapes) {
      flexible = flexible || shape.size() != constraint.shape.size() || shape.back() != last;
    }
  }
  if (flexible || last <= 0 || last > std::numeric_limits<int>::max()) return CanaryConfig::maxDecoderSteps;
  return static_cast<int>(last);
}

}  // namespace kestrelvox
