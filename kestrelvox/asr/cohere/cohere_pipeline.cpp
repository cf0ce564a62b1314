#include "kestrelvox/asr/cohere/cohere_pipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kestrelvox/asr/cohere/cohere_asr_error.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/token_stream_merge.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

using SteadyClock = std::chrono::steady_clock;

const AppLogger& pipelineLogger() {
  static const AppLogger logger("CoherePipeline");
  return logger;
}

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A signed decimal 64-bit integer with nothing around it: one optional "+"
// or "-", then digits only.
std::optional<std::int64_t> vocabularyKeyId(std::string_view key) {
  const bool plus = !key.empty() && key.front() == '+';
  const std::string_view digits = plus ? key.substr(1) : key;
  const std::string_view unsignedDigits = !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
  if (unsignedDigits.empty() || unsignedDigits.front() < '0' || unsignedDigits.front() > '9') return std::nullopt;
  if (plus && unsignedDigits.size() != digits.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void flushPendingBytes(std::string& pending, std::string& text) {
  if (pending.empty()) return;
  // Through scalars, so that each invalid sequence becomes one U+FFFD.
  text += utf8FromScalars(unicodeScalars(pending));
  pending.clear();
}

}  // namespace

std::string_view CoherePipeline::toString(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "v2" : "v1";
}

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                       : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
  if (!melExtractor_) throw std::invalid_argument("CoherePipeline needs a mel extractor");
  if (melExtractor_->config().nMels < CohereAsrConfig::numMelBins) {
    throw std::invalid_argument("CoherePipeline needs a mel extractor of at least " +
                                std::to_string(CohereAsrConfig::numMelBins) + " mel rows, not " +
                                std::to_string(melExtractor_->config().nMels));
  }
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        ml::ComputeUnits computeUnits) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const fs::path decoderPath = decoderDir / std::string(compiledFileName(decoderVariant));

  std::error_code error;
  if (!fs::exists(decoderPath, error)) {
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + std::string(toString(decoderVariant)) + ").");
  }

  pipelineLogger().info("Loading encoder from " + encoderPath.string());
  ml::Model encoder = ml::Model::load(encoderPath, configuration);
  pipelineLogger().info("Loading decoder from " + decoderPath.string());
  ml::Model decoder = ml::Model::load(decoderPath, configuration);
  if (decoder.description().input("k_cache_0") == nullptr) {
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  }
  return {std::move(encoder), std::move(decoder), loadVocabulary(vocabDir), decoderVariant};
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
  const std::string bytes = platform::sys::readFile(vocabDir / "vocab.json");
  const nlohmann::json document = platform::sys::parseJson(bytes);
  const auto invalid = [] { return CohereAsrError::modelNotFound("Invalid vocab.json format"); };
  if (!document.is_object()) throw invalid();
  Vocabulary vocabulary;
  vocabulary.reserve(document.size());
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw invalid();
    if (const auto id = vocabularyKeyId(key)) vocabulary.insert_or_assign(*id, value.get<std::string>());
  }
  pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::int64_t maxNewTokens, float repetitionPenalty,
                                                               std::int64_t noRepeatNgram) const {
  const auto start = SteadyClock::now();
  const auto samples = static_cast<std::int64_t>(audio.size());
  if (samples > CohereAsrConfig::maxSamples) {
    const auto seconds = [](std::int64_t count) {
      return formatDouble(static_cast<double>(count) / static_cast<double>(CohereAsrConfig::sampleRate));
    };
    pipelineLogger().warning("transcribe covers the first " + seconds(CohereAsrConfig::maxSamples) + " s of " +
                             seconds(samples) + " s of audio; the last " +
                             seconds(samples - CohereAsrConfig::maxSamples) +
                             " s are left out. Use transcribeLong for longer audio.");
  }
  WindowIds window = runWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  result.text = convertTokensToText(window.ids, models.vocabulary);
  result.tokenIds = std::move(window.ids);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::int64_t maxNewTokens, float repetitionPenalty,
                                                                   std::int64_t noRepeatNgram) const {
  const auto start = SteadyClock::now();
  const auto total = static_cast<std::int64_t>(audio.size());
  if (total <= CohereAsrConfig::maxSamples) {
    return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  }
  TranscriptionResult result;
  for (std::int64_t windowStart = 0;; windowStart += kWindowHopSamples) {
    const std::int64_t windowEnd = std::min(total, windowStart + CohereAsrConfig::maxSamples);
    const WindowIds window = runWindow(
        audio.subspan(static_cast<std::size_t>(windowStart), static_cast<std::size_t>(windowEnd - windowStart)), models,
        language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    result.tokenIds = mergeTokenStreams(result.tokenIds, window.ids, kMergeWindowTokens, kMergeMinMatch);
    if (windowStart + CohereAsrConfig::maxSamples >= total) break;
  }
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::WindowIds CoherePipeline::runWindow(std::span<const float> samples, const LoadedModels& models,
                                                    CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                    float repetitionPenalty, std::int64_t noRepeatNgram) const {
  CohereMelSpectrogram::Output mel = melExtractor_->compute(samples);
  const CohereMelSpectrogram::FixedWidth fitted =
      CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, kMelFramesPerWindow);
  if (fitted.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

  WindowIds window;
  const auto encoderStart = SteadyClock::now();
  const EncoderOutput encoded = runEncoder(fitted.mel, fitted.featureLength, models.encoder);
  window.encoderSeconds = secondsSince(encoderStart);

  const auto decoderStart = SteadyClock::now();
  window.ids = decodeCacheExternal(encoded.hidden, encoded.validFrames, language, maxNewTokens, repetitionPenalty,
                                   noRepeatNgram, models.decoder, usesStaticSelfMask(models.decoderVariant));
  window.decoderSeconds = secondsSince(decoderStart);
  return window;
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         std::int64_t featureLength, const ml::Model& encoder) {
  constexpr std::int64_t rows = CohereAsrConfig::numMelBins;
  constexpr std::int64_t frames = kMelFramesPerWindow;
  // The constructor's row check and padOrTruncate guarantee this; a
  // shortfall here would read past the rows.
  if (static_cast<std::int64_t>(paddedMel.size()) < rows) {
    throw std::logic_error("Cohere encoder input needs " + std::to_string(rows) + " mel rows");
  }
  ml::MultiArray features = ml::MultiArray::make({1, rows, frames}, ml::DataType::float32);
  float* out = features.dataAs<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::vector<float>& row = paddedMel[static_cast<std::size_t>(r)];
    if (static_cast<std::int64_t>(row.size()) < frames) {
      throw std::logic_error("Cohere encoder input needs " + std::to_string(frames) + " mel frames per row");
    }
    std::memcpy(out + r * frames, row.data(), static_cast<std::size_t>(frames) * sizeof(float));
  }
  ml::MultiArray length = ml::MultiArray::make({1}, ml::DataType::int32);
  length.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(featureLength);

  const ml::DictionaryFeatureProvider outputs =
      encoder.prediction(ml::DictionaryFeatureProvider{{"input_features", features}, {"feature_length", length}});
  ml::MultiArray hidden = outputs.multiArray("hidden_states");
  if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  // The sequence length is read from the second dimension; an output
  // without one cannot be decoded.
  if (hidden.shape().size() < 2) {
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " + ml::formatShape(hidden.shape()) +
                                         " without a sequence dimension");
  }
  const std::int64_t encoderSeqLen = hidden.shape()[1];
  return {hidden, encoderValidFrames(featureLength, encoderSeqLen, frames, kEncoderFramesPerWindow)};
}

std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
  const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                  static_cast<double>(melFrames));
  const double bounded = std::min(static_cast<double>(encoderSeqLen), scaled);
  // NaN (0 / 0) and anything below 1 give 1.
  if (!(bounded >= 1.0)) return 1;
  return static_cast<std::int64_t>(bounded);
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
  if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
  const int high = hexDigitValue(piece[3]);
  const int low = hexDigitValue(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const std::int32_t> ids, const Vocabulary& vocabulary) {
  if (ids.empty()) return {};
  std::string text;
  std::string pending;
  for (const std::int32_t id : ids) {
    if (id >= 0 && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    const auto entry = vocabulary.find(id);
    if (entry == vocabulary.end() || entry->second.empty()) continue;
    const std::string& piece = entry->second;
    if (piece.starts_with("<|")) continue;
    if (const auto byte = parseByteFallback(piece)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    flushPendingBytes(pending, text);
    text += piece;
  }
  flushPendingBytes(pending, text);

  return std::string(trimAscii(replaceWordBoundaryMarks(text), " \t"));
}

}  // namespace kestrelvox
