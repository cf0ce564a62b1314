#include "kestrelvox/asr/canary/canary_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/model_length.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/asr/shared/special_tags.h"
#include "kestrelvox/asr/shared/token_stream_merge.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr int kMergeWindowTokens = 32;
constexpr int kMergeMinMatch = 4;
constexpr std::int64_t kWindowStride = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;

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
      {"features", processed}, {"features_length", int32Scalar(modelGivenLength(processedLength.value(0)))}});
  const ml::MultiArray encoder = encoded.multiArray("encoder");
  if (!encoder || !holdsPlane(encoder, hidden, frames)) {
    throw ASRError::processingFailed("Canary encoder produced no `encoder`");
  }
  std::int32_t encoderLength = static_cast<std::int32_t>(frames);
  if (const ml::MultiArray length = encoded.multiArray("encoder_length"); length && length.count() > 0) {
    encoderLength = modelGivenLength(length.value(0));
  }

  // The encoder answers hidden unit before frame; the decoder takes frame
  // before hidden unit.
  ml::MultiArray embeddings = ml::MultiArray::make({1, frames, hidden}, ml::DataType::float32);
  float* packed = embeddings.dataAs<float>();
  for (std::int64_t t = 0; t < frames; ++t) {
    readFloats(encoder, t * encoder.strides()[2], encoder.strides()[1], hidden, packed + t * hidden);
  }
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
    readFloats(decoded, row * decoded.strides()[1], decoded.strides()[2], hidden, state);
    const ml::MultiArray logits = models.projection.prediction(projectionInputs).multiArray("logits");
    if (!logits || logits.count() < 1) throw ASRError::processingFailed("Canary projection produced no `logits`");
    const std::int64_t token = LogitsArgmax::argmax(logits, "Canary projection output logits");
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
  return std::string(trimSpacesAndTabs(tagless));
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
