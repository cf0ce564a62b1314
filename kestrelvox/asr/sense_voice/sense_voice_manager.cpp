#include "kestrelvox/asr/sense_voice/sense_voice_manager.h"

#include <algorithm>

#include "kestrelvox/asr/parakeet/sliding_window/ctc/ctc_decoding.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/asr/shared/special_tags.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models(std::move(models)), language(language), textNorm(textNorm) {
  for (const auto& [id, piece] : this->models.vocabulary) vocabulary_.emplace(id, piece);
}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
  return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                             SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(samples);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const ml::MultiArray waveform = scaledWaveform(audio, SenseVoiceConfig::waveformScale);
  const ml::MultiArray features =
      models.preprocessor.prediction(ml::DictionaryFeatureProvider{{"waveform", waveform}}).multiArray("features");
  if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
  if (features.shape().size() < 2) {
    throw ASRError::processingFailed("SenseVoice preprocessor produced `features` of shape " +
                                     ml::formatShape(features.shape()));
  }

  std::int64_t frames = features.shape()[1];
  if (frames > SenseVoiceConfig::maxFrames) {
    logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " → " +
                    std::to_string(SenseVoiceConfig::maxFrames) + " frames");
    frames = SenseVoiceConfig::maxFrames;
  }
  const int bucket = SenseVoiceConfig::pickBucket(static_cast<int>(frames));
  const ml::MultiArray speech =
      bucketedFeatureInput(features, frames, bucket, SenseVoiceConfig::featureDim, "SenseVoice preprocessor");

  const ml::MultiArray logits =
      models.encoder
          .prediction(ml::DictionaryFeatureProvider{{"speech", speech},
                                                    {"speech_lengths", int32Scalar(static_cast<std::int32_t>(frames))},
                                                    {"language", int32Scalar(language)},
                                                    {"textnorm", int32Scalar(textNorm)}})
          .multiArray("ctc_logits");
  if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
  if (logits.shape().size() < 3) {
    throw ASRError::processingFailed("SenseVoice encoder produced `ctc_logits` of shape " +
                                     ml::formatShape(logits.shape()));
  }
  const std::int64_t positions = std::min(logits.shape()[1], frames + SenseVoiceConfig::numQueryTokens);
  const std::vector<int> argmax = LogitsArgmax::argmaxPerFrame(logits, static_cast<int>(positions), "SenseVoice encoder output ctc_logits");
  const std::vector<std::int64_t> ids = collapseGreedy(argmax);
  return removeSpecialTags(decodeCtcTokenIds(ids, vocabulary_));
}

std::vector<std::int64_t> SenseVoiceManager::collapseGreedy(std::span<const int> argmaxIds) {
  std::vector<std::int64_t> emitted;
  int previous = -1;
  for (const int id : argmaxIds) {
    if (id != SenseVoiceConfig::blankId && id != previous) emitted.push_back(id);
    previous = id;
  }
  return emitted;
}

}  // namespace kestrelvox
