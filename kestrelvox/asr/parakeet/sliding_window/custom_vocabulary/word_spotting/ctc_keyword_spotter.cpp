#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_keyword_spotter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/dsp/half.h"
#include "platform/ml/model_description.h"

namespace kestrelvox {
namespace ml = platform::ml;

namespace {

constexpr std::int64_t kChunkStride = CtcKeywordSpotter::maxModelSamples - CtcKeywordSpotter::chunkOverlapSamples;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// One frame's log-softmax in place, in 32-bit floats, the sum taken in index order.
void logSoftmax(float* values, std::size_t count, float temperature) {
  if (count == 0) return;
  if (temperature != 1.0f) {
    for (std::size_t k = 0; k < count; ++k) values[k] /= temperature;
  }
  float largest = values[0];
  for (std::size_t k = 1; k < count; ++k) largest = std::max(largest, values[k]);
  float sum = 0.0f;
  for (std::size_t k = 0; k < count; ++k) sum += std::exp(values[k] - largest);
  const float logSum = std::log(sum);
  for (std::size_t k = 0; k < count; ++k) values[k] = (values[k] - largest) - logSum;
}

void subtractBlankBias(std::vector<float>& frame, int blankId, float blankBias) {
  if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size()) {
    frame[static_cast<std::size_t>(blankId)] -= blankBias;
  }
}

// The first `count` frames of the CTC output, as floats. A NaN or +infinity
// would turn its frame's log-softmax into NaN, which every path of the
// spotter then scores as no match: refused, named by its logical index in
// the [1, T, V] or [1, V, 1, T] output.
CtcLogProbMatrix readCtcOutput(const ml::MultiArray& output, std::string_view name, std::int64_t count) {
  const ml::Shape& shape = output.shape();
  const ml::Strides& strides = output.strides();
  const bool rank4 = shape.size() == 4;
  const std::int64_t vocabulary = shape[rank4 ? 1 : 2];
  const std::int64_t frameStride = strides[rank4 ? 3 : 1];
  const std::int64_t tokenStride = strides[rank4 ? 1 : 2];
  CtcLogProbMatrix matrix(static_cast<std::size_t>(count));
  for (std::size_t t = 0; t < matrix.size(); ++t) {
    matrix[t].resize(static_cast<std::size_t>(vocabulary));
    readFloats(output, static_cast<std::int64_t>(t) * frameStride, tokenStride, vocabulary, matrix[t].data());
    if (const auto bad = firstInvalidScore(matrix[t])) {
      const auto frame = static_cast<std::int64_t>(t);
      const auto token = static_cast<std::int64_t>(*bad);
      throw ASRError::processingFailed(nonFiniteOutputText(
          std::string("CTC encoder output ") + std::string(name),
          rank4 ? token * shape[3] + frame : frame * vocabulary + token));
    }
  }
  return matrix;
}

// How many of `frames` frames cover `validSamples` of the padded input: the
// rest stand for padding.
std::int64_t framesCovering(std::int64_t frames, std::int64_t validSamples) {
  if (frames == 0 || validSamples >= CtcKeywordSpotter::maxModelSamples) return frames;
  const double samplesPerFrame = static_cast<double>(CtcKeywordSpotter::maxModelSamples) / static_cast<double>(frames);
  const double validFrames = std::ceil(static_cast<double>(validSamples) / samplesPerFrame);
  return std::max<std::int64_t>(1, std::min(frames, static_cast<std::int64_t>(validFrames)));
}

}  // namespace

std::vector<float> averageLogProbFrames(const std::vector<float>& merged, const std::vector<float>& added) {
  constexpr float kLn2 = 0.6931472f;
  const std::size_t count = std::min(merged.size(), added.size());
  std::vector<float> average(count);
  for (std::size_t k = 0; k < count; ++k) {
    const float p = merged[k];
    const float q = added[k];
    const float m = p > q ? p : q;
    average[k] = m == kMinusInfinity ? kMinusInfinity : m + std::log(std::exp(p - m) + std::exp(q - m)) - kLn2;
  }
  return average;
}

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : models_(std::move(models)),
      blankId_(blankId),
      temperature_(ContextBiasingConstants::ctcTemperature),
      blankBias_(ContextBiasingConstants::blankBias) {}

CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                                    float blankBias) {
  CtcLogProbMatrix normalized = rawLogits;
  for (std::vector<float>& frame : normalized) {
    logSoftmax(frame.data(), frame.size(), temperature);
    subtractBlankBias(frame, blankId, blankBias);
  }
  return normalized;
}

std::pair<ml::MultiArray, std::int64_t> CtcKeywordSpotter::prepareAudioArray(
    std::span<const float> audioSamples) const {
  const std::int64_t valid = std::min(static_cast<std::int64_t>(audioSamples.size()), maxModelSamples);
  const ml::FeatureDescription* audio = models_.melSpectrogram.description().input("audio");
  const auto& constraint = audio ? audio->multiArrayConstraint : std::nullopt;
  const bool batched = constraint && constraint->shape.size() == 2;
  const bool half = constraint && constraint->dataType == ml::DataType::float16;
  ml::MultiArray array = ml::MultiArray::make(batched ? ml::Shape{1, maxModelSamples} : ml::Shape{maxModelSamples},
                                              half ? ml::DataType::float16 : ml::DataType::float32);
  if (half) {
    platform::dsp::floatToHalf(audioSamples.data(), array.dataAs<platform::dsp::HalfBits>(),
                               static_cast<std::size_t>(valid));
  } else {
    std::memcpy(array.data(), audioSamples.data(), static_cast<std::size_t>(valid) * sizeof(float));
  }
  return {array, valid};
}

ml::DictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const ml::MultiArray& melFeatures,
                                                                  std::optional<std::int64_t> melLength) const {
  const ml::Shape& shape = melFeatures.shape();
  if (!melLength && !shape.empty()) melLength = shape.back();
  if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  ml::DictionaryFeatureProvider inputs{{"melspectrogram_features", ml::FeatureValue(melFeatures)},
                                       {"mel_length", ml::FeatureValue(int32Scalar(static_cast<std::int32_t>(*melLength)))}};
  ml::MultiArray one = ml::MultiArray::make({1, 1, 1, 1}, ml::DataType::float16);
  *one.dataAs<platform::dsp::HalfBits>() = platform::dsp::floatToHalf(1.0f);
  inputs.set("input_1", ml::FeatureValue(one));
  return inputs;
}

CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const ml::MultiArray& output, std::string_view name,
                                                 std::int64_t validSamples) const {
  const ml::Shape& shape = output.shape();
  if (shape.size() != 3 && shape.size() != 4) {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::formatShape(shape));
  }
  const bool rank4 = shape.size() == 4;
  const std::int64_t frames = shape[rank4 ? 3 : 1];
  const std::int64_t vocabulary = shape[rank4 ? 1 : 2];
  if (frames < 1 || vocabulary < 1) return {};
  // Frames that stand for padding are left out before they are normalized.
  CtcLogProbMatrix matrix = readCtcOutput(output, name, framesCovering(frames, validSamples));
  for (std::vector<float>& frame : matrix) {
    logSoftmax(frame.data(), frame.size(), temperature_);
    subtractBlankBias(frame, blankId_, blankBias_);
  }
  return matrix;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
  const auto [audio, valid] = prepareAudioArray(audioSamples);
  const ml::DictionaryFeatureProvider melInputs{
      {"audio", ml::FeatureValue(audio)},
      {"audio_length", ml::FeatureValue(int32Scalar(static_cast<std::int32_t>(valid)))}};
  const ml::DictionaryFeatureProvider mel = models_.melSpectrogram.prediction(melInputs, ml::PredictionOptions());
  const ml::MultiArray features = mel.multiArray("melspectrogram_features");
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  std::optional<std::int64_t> melLength;
  const ml::Shape& featureShape = features.shape();
  if (const ml::MultiArray length = mel.multiArray("mel_length"); length && length.count() > 0) {
    // A value no encoder input can hold is refused like a length below 1.
    melLength = length.int32Value(0).value_or(-1);
  } else if (!featureShape.empty()) {
    melLength = featureShape.back();
  }
  if (featureShape.size() == 4) melLength = featureShape[2];

  const ml::DictionaryFeatureProvider encoded =
      models_.encoder.prediction(makeEncoderInput(features, melLength), ml::PredictionOptions());
  const char* outputName = "ctc_head_raw_output";
  ml::MultiArray output = encoded.multiArray(outputName);
  if (!output) output = encoded.multiArray(outputName = "ctc_head_output");
  if (!output) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }

  CtcLogProbResult result;
  result.logProbs = makeLogProbs(output, outputName, valid);
  result.totalFrames = static_cast<int>(result.logProbs.size());
  result.frameDuration = result.totalFrames == 0 ? 0.0
                                                 : (static_cast<double>(valid) / result.totalFrames) / sampleRate;
  result.audioSamplesUsed = valid;
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
  const auto total = static_cast<std::int64_t>(audioSamples.size());
  CtcLogProbMatrix merged;
  double firstFrameDuration = 0;
  std::int64_t overlapFrames = 0;
  // Chunks 13 s apart, each 15 s but the last; they are merged as they come,
  // and every chunk runs even when the first gave nothing, so that a later
  // chunk's failure still ends the computation.
  for (std::int64_t start = 0, index = 0;; start += kChunkStride, ++index) {
    const std::int64_t end = std::min(total, start + maxModelSamples);
    CtcLogProbResult chunk = computeWithStagedModels(audioSamples.subspan(static_cast<std::size_t>(start),
                                                                          static_cast<std::size_t>(end - start)));
    if (index == 0) {
      firstFrameDuration = chunk.frameDuration;
      if (firstFrameDuration > 0) {
        overlapFrames = static_cast<std::int64_t>(
            (static_cast<double>(chunkOverlapSamples) / sampleRate) / firstFrameDuration);
      }
    }
    if (firstFrameDuration > 0 && !chunk.logProbs.empty()) {
      if (index == 0) {
        merged = std::move(chunk.logProbs);
      } else {
        CtcLogProbMatrix& added = chunk.logProbs;
        const auto size = static_cast<std::int64_t>(merged.size());
        const std::int64_t overlap = std::min(size, overlapFrames);
        const std::int64_t averaged = std::min(static_cast<std::int64_t>(added.size()), overlap);
        for (std::int64_t j = 0; overlap >= 1 && j < averaged; ++j) {
          std::vector<float>& frame = merged[static_cast<std::size_t>(size - averaged + j)];
          frame = averageLogProbFrames(frame, added[static_cast<std::size_t>(j)]);
        }
        if (overlap < static_cast<std::int64_t>(added.size())) {
          merged.insert(merged.end(), std::make_move_iterator(added.begin() + averaged),
                        std::make_move_iterator(added.end()));
        }
      }
    }
    if (start + maxModelSamples >= total) break;
  }
  if (firstFrameDuration <= 0) return {};
  CtcLogProbResult result;
  result.totalFrames = static_cast<int>(merged.size());
  result.logProbs = std::move(merged);
  result.frameDuration = firstFrameDuration;
  result.audioSamplesUsed = total;
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  CtcLogProbResult computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples);
  if (computed.logProbs.empty()) return {};
  SpotKeywordsResult result;
  searchTerms(computed.logProbs, computed.frameDuration, computed.totalFrames, customVocabulary, minScore,
              result.detections);
  result.logProbs = std::move(computed.logProbs);
  result.frameDuration = computed.frameDuration;
  result.totalFrames = computed.totalFrames;
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (logProbs.empty()) return {};
  SpotKeywordsResult result;
  const int totalFrames = static_cast<int>(logProbs.size());
  searchTerms(logProbs, frameDuration, totalFrames, customVocabulary, minScore, result.detections);
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = totalFrames;
  return result;
}

void CtcKeywordSpotter::searchTerms(const CtcLogProbMatrix& logProbs, double frameDuration, int totalFrames,
                                    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore,
                                    std::vector<KeywordDetection>& detections) const {
  for (const CustomVocabularyTerm& term : customVocabulary.terms) {
    if (static_cast<std::int64_t>(graphemeCount(term.text())) < customVocabulary.minTermLength) continue;
    const std::vector<std::int64_t>* tokens = nullptr;
    if (term.ctcTokenIds()) {
      tokens = &*term.ctcTokenIds();
    } else if (term.tokenIds()) {
      tokens = &*term.tokenIds();
    }
    if (!tokens || tokens->empty()) continue;
    const auto count = static_cast<std::int64_t>(tokens->size());
    const float bar =
        minScore ? *minScore - static_cast<float>(std::max<std::int64_t>(
                                   0, count - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                   ContextBiasingConstants::thresholdRelaxationPerToken
                 : ContextBiasingConstants::defaultMinSpotterScore;
    for (const CtcDPAlgorithm::Hit& hit : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, bar, true, blankId_)) {
      detections.push_back({term, hit.score, totalFrames, hit.startFrame, hit.endFrame,
                            hit.startFrame * frameDuration, hit.endFrame * frameDuration});
    }
  }
}

CtcKeywordSpotter::ConstrainedMatch CtcKeywordSpotter::ctcWordSpotConstrained(
    const CtcLogProbMatrix& logProbs, std::span<const std::int64_t> keywordTokens, int searchStartFrame,
    int searchEndFrame) const {
  const int start = std::max(0, searchStartFrame);
  const int end = std::min(searchEndFrame, static_cast<int>(logProbs.size()));
  const int symbols = static_cast<int>(keywordTokens.size());
  if (symbols == 0 || end <= start || end - start < symbols) return {kMinusInfinity, start, start};
  const std::span<const std::vector<float>> window(logProbs.data() + start, static_cast<std::size_t>(end - start));
  const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
  float best = CtcDPAlgorithm::kUnreachable;
  int bestEnd = 0;
  for (int t = symbols; t <= end - start; ++t) {
    if (tables.dpAt(t, symbols) > best) {
      best = tables.dpAt(t, symbols);
      bestEnd = t;
    }
  }
  // No end of the window can be reached: no evidence at all, which must lose
  // to any score, not stand as a finite number a boost could lift.
  if (best <= CtcDPAlgorithm::kUnreachableBound) return {kMinusInfinity, start, start};
  const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
  const float score = count >= 1 ? best / static_cast<float>(count) : best;
  return {score, start + tables.backtrackAt(bestEnd, symbols), start + tables.lastMatchAt(bestEnd, symbols)};
}

}  // namespace kestrelvox
