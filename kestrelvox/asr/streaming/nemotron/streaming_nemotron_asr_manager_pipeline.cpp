// StreamingNemotronAsrManager: one chunk through the mel cache, the
// cache-aware encoder and the greedy transducer decoder (separate or fused
// layout), and the load-time encoder probe.
#include <algorithm>
#include <limits>

#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/shared/ml/model_arrays.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// A model output read as [1, width, time]; anything else cannot be decoded.
void requireRank3(const ml::MultiArray& array, const char* name) {
  if (array.shape().size() != 3 || array.shape()[0] < 1) {
    throw ASRError::processingFailed(std::string("Model output ") + name +
                                     " is not [1, width, time]: " + array.debugDescription());
  }
}

}  // namespace

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
  const ChunkInputs inputs = [&] {
    std::lock_guard lock(mutex_);
    requireModels();
    if (!state_) throw ASRError::notInitialized();
    return ChunkInputs{Models{*encoder_, *decoder_, *joint_, decoderJoint_},
                       *melExtractor_,
                       config_,
                       tokenizer_,
                       *state_,
                       absoluteFrameBase_};
  }();
  ChunkOutcome outcome = runChunk(samples, inputs);

  PartialTranscriptCallback callback;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(outcome.state);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), outcome.tokenIds.begin(), outcome.tokenIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), outcome.timings.begin(), outcome.timings.end());
    absoluteFrameBase_ += outcome.frames;
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min(samples.size(), audioBuffer_.size())));
    if (!outcome.tokenIds.empty() && partialCallback_ && tokenizer_) {
      callback = partialCallback_;
      text = transcript();
    }
  }
  if (callback) callback(text);
}

StreamingNemotronAsrManager::ChunkOutcome StreamingNemotronAsrManager::runChunk(std::span<const float> samples,
                                                                                const ChunkInputs& inputs) const {
  const NemotronStreamingConfig& config = inputs.config;
  const StreamState& state = inputs.state;
  const ml::MultiArray mel = inputs.melExtractor.melSpectrogram(samples);  // [1, melFeatures, F]

  // The encoder takes the previous chunk's last frames, then this chunk's
  // from frame preEncodeCache on; frames nobody writes stay 0 (all of the
  // cache part after a reset).
  const ml::MultiArray encoderMel = prependNemotronMelCache(state.melCache, mel, config.totalMelFrames,
                                                            config.melFeatures, config.preEncodeCache);

  const ml::DictionaryFeatureProvider encoded = inputs.models.encoder.prediction(
      ml::DictionaryFeatureProvider{{"mel", encoderMel},
                                    {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
                                    {"cache_channel", state.cacheChannel},
                                    {"cache_time", state.cacheTime},
                                    {"cache_len", state.cacheLen}});
  ChunkOutcome outcome;
  outcome.state = state;
  const auto replace = [&](const char* name, ml::MultiArray& field) {
    if (ml::MultiArray next = encoded.multiArray(name)) field = std::move(next);
  };
  replace("cache_channel_out", outcome.state.cacheChannel);
  replace("cache_time_out", outcome.state.cacheTime);
  replace("cache_len_out", outcome.state.cacheLen);
  const ml::MultiArray output = encoded.multiArray("encoded");
  if (!output) throw ASRError::processingFailed("Encoder failed to produce output");

  // This chunk's own last frames, without the ones put in front of it.
  outcome.state.melCache = extractNemotronMelCache(mel, config.melFeatures, config.preEncodeCache);

  requireRank3(output, "encoded");
  const std::int64_t frames = output.shape()[2];
  const ml::MultiArray tokenLength = int32Array({1}, 1);
  std::int32_t token = state.lastToken;
  ml::MultiArray h = state.hState;
  ml::MultiArray c = state.cState;
  for (std::int64_t t = 0; t < frames; ++t) {
    // One slice per frame, shared by all of its decode steps.
    const ml::MultiArray step = timeStep(output, t);
    for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
      const ml::MultiArray tokenInput = int32Array({1, 1}, token);
      ml::MultiArray logits, hOut, cOut;
      if (inputs.models.decoderJoint) {
        const ml::DictionaryFeatureProvider fused =
            inputs.models.decoderJoint->prediction(ml::DictionaryFeatureProvider{
                {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", step}});
        logits = fused.multiArray("logits");
        hOut = fused.multiArray("h_out");
        cOut = fused.multiArray("c_out");
        if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
      } else {
        const ml::DictionaryFeatureProvider predictor = inputs.models.decoder.prediction(ml::DictionaryFeatureProvider{
            {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}});
        const ml::MultiArray decoderOut = predictor.multiArray("decoder_out");
        hOut = predictor.multiArray("h_out");
        cOut = predictor.multiArray("c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
        requireRank3(decoderOut, "decoder_out");
        if (decoderOut.shape()[2] < 1) throw ASRError::processingFailed("Decoder failed");
        const ml::DictionaryFeatureProvider joint = inputs.models.joint.prediction(
            ml::DictionaryFeatureProvider{{"encoder", step}, {"decoder", timeStep(decoderOut, 0)}});
        logits = joint.multiArray("logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
      }
      const std::int64_t k =
          LogitsArgmax::argmax(logits, inputs.models.decoderJoint ? "Nemotron decoder_joint output logits"
                                                                  : "Nemotron joint output logits");
      // A blank moves on to the next frame and leaves the state as it was.
      if (k == config.blankIdx) break;
      if (k > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Joint logits hold more entries than token ids");
      }
      token = static_cast<std::int32_t>(k);
      const std::string* piece = inputs.tokenizer ? inputs.tokenizer->piece(k) : nullptr;
      const double start = static_cast<double>(inputs.absoluteFrameBase + t) * encoderFrameSeconds;
      outcome.tokenIds.push_back(token);
      outcome.timings.push_back({piece ? *piece : std::string(), token, start, start + encoderFrameSeconds, 1.0f});
      h = std::move(hOut);
      c = std::move(cOut);
      ++symbols;
    }
  }
  outcome.state.lastToken = token;
  outcome.state.hState = std::move(h);
  outcome.state.cState = std::move(c);
  outcome.frames = frames;
  return outcome;
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput(const ml::Model& encoder,
                                                               const NemotronStreamingConfig& config,
                                                               const StreamState& state) const {
  // A ramp that repeats every 17 values, computed in single precision.
  const ml::MultiArray mel =
      ml::MultiArray::make({1, config.melFeatures, config.totalMelFrames}, ml::DataType::float32);
  float* values = mel.dataAs<float>();
  for (std::int64_t k = 0; k < mel.count(); ++k) values[k] = static_cast<float>(k % 17) * 0.01f + 0.1f;
  const ml::DictionaryFeatureProvider outputs =
      encoder.prediction(ml::DictionaryFeatureProvider{{"mel", mel},
                                                       {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
                                                       {"cache_channel", state.cacheChannel},
                                                       {"cache_time", state.cacheTime},
                                                       {"cache_len", state.cacheLen}});
  const ml::MultiArray encoded = outputs.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  if (encoded.dataType() == ml::DataType::float32 && encoded.isContiguous()) {
    const float* data = encoded.dataAs<const float>();
    return std::any_of(data, data + encoded.count(), [](float v) { return v != 0.0f; });
  }
  for (std::int64_t i = 0; i < encoded.count(); ++i) {
    if (static_cast<float>(encoded.value(i)) != 0.0f) return true;
  }
  return false;
}

}  // namespace kestrelvox
