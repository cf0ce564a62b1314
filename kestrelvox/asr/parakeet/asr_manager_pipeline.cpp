#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_v3.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ml_array_cache.h"

// The single-window inference pipeline of the transcription manager.
namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// Gives the borrowed input array back to the shared cache on every way out.
class CachedArrayLease {
 public:
  explicit CachedArrayLease(ml::MultiArray array) : array_(std::move(array)) {}
  // Not cleared now: the next window overwrites every element anyway.
  ~CachedArrayLease() {
    if (array_) sharedMLArrayCache().returnArrayForOverwrite(array_);
  }
  CachedArrayLease(const CachedArrayLease&) = delete;
  CachedArrayLease& operator=(const CachedArrayLease&) = delete;

 private:
  ml::MultiArray array_;
};

std::string joinedSorted(const std::set<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// The encoder's inputs: the preprocessor output itself when it has them all
// (nothing is copied), otherwise each taken from it or else from the
// preprocessor's own inputs.
const ml::FeatureProvider& prepareEncoderInput(const ml::Model& encoder, const ml::FeatureProvider& preprocessorOutput,
                                               const ml::FeatureProvider& originalInput,
                                               std::optional<ml::DictionaryFeatureProvider>& assembled) {
  const std::vector<std::string> names = encoder.description().inputNames();
  const bool complete = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return preprocessorOutput.featureValue(name).has_value();
  });
  if (complete) return preprocessorOutput;

  ml::DictionaryFeatureProvider::Features features;
  for (const std::string& name : names) {
    std::optional<ml::FeatureValue> value = preprocessorOutput.featureValue(name);
    if (!value) value = originalInput.featureValue(name);
    if (!value) {
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + joinedSorted(preprocessorOutput.featureNames()) + ", " +
                                       "fallback inputs: " + joinedSorted(originalInput.featureNames()));
    }
    features.insert_or_assign(name, *value);
  }
  assembled.emplace(std::move(features));
  return *assembled;
}

}  // namespace

int AsrManager::frameAlignedLength(std::int64_t sampleCount, bool allowAlignment) {
  constexpr std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
  const std::int64_t aligned = (sampleCount + frame - 1) / frame * frame;
  if (allowAlignment && aligned > sampleCount && aligned <= ASRConstants::maxModelSamples) {
    return static_cast<int>(aligned);
  }
  return static_cast<int>(sampleCount);
}

FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
  const int length = frameAlignedLength(static_cast<std::int64_t>(samples.size()), allowAlignment);
  samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(length, static_cast<std::int64_t>(samples.size()))),
                 0.0f);
  return {std::move(samples), length};
}

WindowInferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                TdtDecoderState& decoderState,
                                                                const WindowInferenceOptions& options,
                                                                std::stop_token stop) const {
  return runPipeline(snapshot(), samples, decoderState, options, stop);
}

WindowInferenceResult AsrManager::runPipeline(const Snapshot& models, std::span<const float> samples,
                                              TdtDecoderState& decoderState, const WindowInferenceOptions& options,
                                              std::stop_token stop) const {
  return runPipeline(
      models, static_cast<std::int64_t>(samples.size()),
      [samples](float* destination) { std::copy(samples.begin(), samples.end(), destination); }, decoderState,
      options, stop);
}

WindowInferenceResult AsrManager::executeMLInferenceWithTimings(std::int64_t count, const SampleWriter& writeSamples,
                                                                TdtDecoderState& decoderState,
                                                                const WindowInferenceOptions& options,
                                                                std::stop_token stop) const {
  return runPipeline(snapshot(), std::max<std::int64_t>(count, 0), writeSamples, decoderState, options, stop);
}

WindowInferenceResult AsrManager::runPipeline(const Snapshot& models, std::int64_t count,
                                              const SampleWriter& writeSamples, TdtDecoderState& decoderState,
                                              const WindowInferenceOptions& options, std::stop_token stop) const {
  const ml::DictionaryFeatureProvider preprocessorInput =
      makePreprocessorInput(count, writeSamples, options.originalLength, options.paddedLength);
  const CachedArrayLease lease(preprocessorInput.multiArray("audio_signal"));

  if (!models.preprocessor) throw ASRError::notInitialized();
  checkCancellation(stop);
  const ml::DictionaryFeatureProvider preprocessorOutput =
      models.preprocessor->prediction(preprocessorInput, predictionOptions_, stop);

  std::optional<ml::DictionaryFeatureProvider> encoderOutput;
  const ml::FeatureProvider* features = &preprocessorOutput;
  if (models.encoder) {
    std::optional<ml::DictionaryFeatureProvider> assembled;
    const ml::FeatureProvider& encoderInput =
        prepareEncoderInput(*models.encoder, preprocessorOutput, preprocessorInput, assembled);
    checkCancellation(stop);
    encoderOutput = models.encoder->prediction(encoderInput, predictionOptions_, stop);
    features = &*encoderOutput;
  }

  const ml::MultiArray encoder = extractFeatureValue(*features, "encoder", "Invalid encoder output");
  const ml::MultiArray encoderLength =
      extractFeatureValue(*features, "encoder_length", "Invalid encoder output length");
  const std::optional<std::int32_t> reportedLength = encoderLength.int32Value(0);
  if (!reportedLength) {
    throw ASRError::processingFailed("Invalid encoder output length: " + formatDouble(encoderLength.value(0)));
  }
  const int encoderSequenceLength = *reportedLength;

  const std::int64_t inputLength = std::max(count, options.paddedLength);
  const int actualAudioFrames = options.actualAudioFrames.value_or(
      ASRConstants::calculateEncoderFrames(options.originalLength.value_or(static_cast<int>(inputLength))));

  TdtHypothesis hypothesis =
      decode(models, encoder, encoderSequenceLength, actualAudioFrames, decoderState, options, stop);
  return {std::move(hypothesis), encoderSequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                               int actualAudioFrames, TdtDecoderState& decoderState,
                                               const WindowInferenceOptions& options, std::stop_token stop) const {
  return decode(snapshot(), encoderOutput, encoderSequenceLength, actualAudioFrames, decoderState, options, stop);
}

TdtHypothesis AsrManager::decode(const Snapshot& models, const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                 int actualAudioFrames, TdtDecoderState& decoderState,
                                 const WindowInferenceOptions& options, std::stop_token stop) const {
  if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
  const AsrModelVersion version = *models.version;

  // The configuration may have been made for another version; the decoder
  // must use the loaded one's blank id and frame width.
  ASRConfig config = config_;
  config.tdtConfig.blankId = blankId(version);
  config.encoderHiddenSize = encoderHiddenSize(version);

  TdtDecodeOptions decodeOptions;
  decodeOptions.contextFrameAdjustment = options.contextFrameAdjustment;
  decodeOptions.isLastChunk = options.isLastChunk;
  decodeOptions.globalFrameOffset = options.globalFrameOffset;
  decodeOptions.emitTokensAfterGlobalFrame = options.emitTokensAfterGlobalFrame;
  decodeOptions.initialTimeIndexOverride = options.initialTimeIndexOverride;

  switch (version) {
    case AsrModelVersion::v3:
      decodeOptions.language = options.language;
      decodeOptions.vocabulary = models.vocabulary.get();
      return TdtDecoderV3(std::move(config), AppLogger(AppLogger::defaultSubsystem(), "TDT"))
          .decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint,
                             decoderState, decodeOptions, stop);
    case AsrModelVersion::tdtJa:
      if (options.language) {
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
            "Japanese output is always kept.");
      }
      return TdtDecoderV3(std::move(config), AppLogger(AppLogger::defaultSubsystem(), "TDT"))
          .decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint,
                             decoderState, decodeOptions, stop);
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
      if (options.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      std::string(toString(version)) + ".");
      }
      return TdtDecoderV2(std::move(config))
          .decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint,
                             decoderState, decodeOptions, stop);
  }
  throw ASRError::notInitialized();
}

}  // namespace kestrelvox
