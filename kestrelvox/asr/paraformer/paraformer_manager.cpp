#include "kestrelvox/asr/paraformer/paraformer_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kestrelvox/asr/paraformer/paraformer_cif.h"
#include "kestrelvox/asr/paraformer/paraformer_config.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/asr/shared/logits_argmax.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr std::string_view kWordBoundary = "\u2581";
constexpr std::string_view kContinuation = "@@";

const char* const kNoFeatures = "Paraformer preprocessor produced no `features`";
const char* const kNoEncoderOutput = "Paraformer encoder produced no `enc_out`";
const char* const kNoAlphas = "Paraformer CifAlphas produced no `alphas`";
const char* const kNoLogits = "Paraformer decoder produced no `logits`";
const char* const kLogitsOutput = "Paraformer decoder output logits";

// Encoder frame i: the 512 values from i × stride(1), widened to float.
std::vector<std::vector<float>> encoderRows(const ml::MultiArray& encOut, std::int64_t frames) {
  constexpr std::int64_t width = ParaformerConfig::encoderDim;
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames), std::vector<float>(width));
  for (std::int64_t i = 0; i < frames; ++i) {
    readFloats(encOut, i * encOut.strides()[1], encOut.strides()[2], width, rows[static_cast<std::size_t>(i)].data());
  }
  return rows;
}

std::vector<float> firstAlphas(const ml::MultiArray& alphas, std::int64_t frames) {
  std::vector<float> weights(static_cast<std::size_t>(frames));
  readFloats(alphas, 0, alphas.strides()[1], frames, weights.data());
  // A NaN weight never fires, so a predictor answering NaN would read as
  // silence.
  requireFiniteOutput(std::span<const float>(weights), "Paraformer CifAlphas output alphas", ASRError::processingFailed);
  return weights;
}

bool isSpecialId(int id) {
  return id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
  return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(samples);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribeWithTimestamps(samples);
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const std::optional<Decoded> decoded = run(audio);
  return decoded ? text(*decoded) : std::string();
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const std::optional<Decoded> decoded = run(audio);
  if (!decoded) return {};
  return decodeWithTimestamps(decoded->logits, decoded->tokens, decoded->alphas, audio, models.vocabulary);
}

std::optional<ParaformerManager::Decoded> ParaformerManager::run(std::span<const float> audio) const {
  const ml::MultiArray waveform = scaledWaveform(audio, ParaformerConfig::waveformScale);
  const ml::MultiArray features =
      requiredOutput(models.preprocessor.prediction(ml::DictionaryFeatureProvider{{"waveform", waveform}}), "features",
                     processingFailure(kNoFeatures));
  if (features.shape().size() < 2) throw ASRError::processingFailed(kNoFeatures);

  std::int64_t frames = features.shape()[1];
  if (frames > ParaformerConfig::decoderEncFrames) {
    logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                    std::to_string(ParaformerConfig::decoderEncFrames));
    frames = ParaformerConfig::decoderEncFrames;
  }
  const int bucket = ParaformerConfig::pickEncoderBucket(static_cast<int>(frames));
  const ml::MultiArray speech =
      bucketedFeatureInput(features, frames, bucket, ParaformerConfig::featureDim, "Paraformer preprocessor");
  const ml::MultiArray encOut =
      requiredOutput(models.encoder.prediction(ml::DictionaryFeatureProvider{
                 {"speech", speech}, {"speech_lengths", int32Scalar(static_cast<std::int32_t>(frames))}}),
             "enc_out", processingFailure(kNoEncoderOutput));
  // An output that does not cover the frames is as good as none.
  if (encOut.shape().size() != 3 || encOut.shape()[1] < frames || encOut.shape()[2] < ParaformerConfig::encoderDim) {
    throw ASRError::processingFailed(kNoEncoderOutput);
  }

  const ml::MultiArray alphaArray =
      requiredOutput(models.cifAlphas.prediction(ml::DictionaryFeatureProvider{{"enc_out", encOut}}), "alphas",
                     processingFailure(kNoAlphas));
  if (alphaArray.shape().size() != 2 || alphaArray.shape()[1] < frames) throw ASRError::processingFailed(kNoAlphas);
  std::vector<float> alphas = firstAlphas(alphaArray, frames);

  const std::vector<std::vector<float>> rows = encoderRows(encOut, frames);
  ParaformerCif::Result fired = ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
  auto tokens = static_cast<std::int64_t>(fired.embeds.size());
  if (tokens > ParaformerConfig::decoderMaxTokens) {
    logger_.warning("too many tokens (" + std::to_string(tokens) + "); truncating to " +
                    std::to_string(ParaformerConfig::decoderMaxTokens));
    tokens = ParaformerConfig::decoderMaxTokens;
  }
  if (tokens == 0) return std::nullopt;

  constexpr std::int64_t width = ParaformerConfig::encoderDim;
  ml::MultiArray enc = ml::MultiArray::make({1, ParaformerConfig::decoderEncFrames, width}, ml::DataType::float32);
  float* encData = enc.dataAs<float>();
  for (std::int64_t i = 0; i < frames; ++i) {
    std::memcpy(encData + i * width, rows[static_cast<std::size_t>(i)].data(), width * sizeof(float));
  }
  ml::MultiArray ac = ml::MultiArray::make({1, ParaformerConfig::decoderMaxTokens, width}, ml::DataType::float32);
  float* acData = ac.dataAs<float>();
  for (std::int64_t k = 0; k < tokens; ++k) {
    const std::vector<float>& embed = fired.embeds[static_cast<std::size_t>(k)];
    std::copy_n(embed.begin(), std::min<std::size_t>(embed.size(), width), acData + k * width);
  }
  const ml::MultiArray logits = requiredOutput(
      models.decoder.prediction(ml::DictionaryFeatureProvider{{"enc", enc},
                                                              {"elen", int32Scalar(static_cast<std::int32_t>(frames))},
                                                              {"ac", ac},
                                                              {"tn", int32Scalar(static_cast<std::int32_t>(tokens))}}),
      "logits", processingFailure(kNoLogits));
  if (logits.shape().size() < 3 || logits.shape()[1] < tokens) throw ASRError::processingFailed(kNoLogits);
  return Decoded{logits, static_cast<int>(tokens), std::move(alphas)};
}

std::string ParaformerManager::text(const Decoded& decoded) const {
  std::string joined;
  for (const int id : LogitsArgmax::argmaxPerFrame(decoded.logits, decoded.tokens, kLogitsOutput)) {
    if (isSpecialId(id)) continue;
    if (const std::string* piece = pieceOf(models.vocabulary, id)) joined += *piece;
  }
  return std::string(trimAscii(replaceWordBoundaryMarks(joined), " \t"));
}

std::vector<int> ParaformerManager::cifWoHiddenFireIndices(std::span<const float> alphas, float threshold) {
  std::vector<int> fires;
  float sum = 0.0f;
  for (std::size_t j = 0; j < alphas.size(); ++j) {
    sum = sum + alphas[j];
    if (sum >= threshold) {
      fires.push_back(static_cast<int>(j));
      sum = sum - 1.0f;
    }
  }
  return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec) {
  const double hopValue = sampleRate * hopSec;
  std::vector<float> envelope;
  // Checked before the conversion: a hop of NaN or below 1 is 1 sample.
  if (hopValue >= static_cast<double>(audio.size())) return envelope;
  const std::size_t hop = hopValue >= 1.0 ? static_cast<std::size_t>(hopValue) : 1;
  if (hop >= audio.size()) return envelope;
  envelope.reserve(audio.size() / hop);
  for (std::size_t k = 0; (k + 1) * hop <= audio.size(); ++k) {
    float squares = 0.0f;
    for (std::size_t i = k * hop; i < (k + 1) * hop; ++i) squares += audio[i] * audio[i];
    envelope.push_back(std::sqrt(squares / static_cast<float>(hop)));
  }
  return envelope;
}

std::vector<float> ParaformerManager::smooth(std::span<const float> values, int window) {
  const auto count = static_cast<std::int64_t>(values.size());
  if (window <= 1 || window >= count) return std::vector<float>(values.begin(), values.end());
  const std::int64_t half = window / 2;
  std::vector<float> smoothed(values.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t from = std::max<std::int64_t>(i - half, 0);
    const std::int64_t to = std::min(i + half, count - 1);
    float sum = 0.0f;
    for (std::int64_t k = from; k <= to; ++k) sum += values[static_cast<std::size_t>(k)];
    smoothed[static_cast<std::size_t>(i)] = sum / static_cast<float>(to - from + 1);
  }
  return smoothed;
}

float ParaformerManager::percentile(std::span<const float> values, float q) {
  if (values.empty()) return 0.0f;
  std::vector<float> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const float position = q * static_cast<float>(sorted.size() - 1);
  const auto last = static_cast<std::int64_t>(sorted.size() - 1);
  std::int64_t index = 0;
  if (position >= static_cast<float>(last)) {
    index = last;
  } else if (position > 0.0f) {
    index = static_cast<std::int64_t>(position);
  }
  return sorted[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const ml::MultiArray& logits, int tokenCount,
                                                                        std::span<const float> alphas,
                                                                        std::span<const float> audio,
                                                                        const TokenVocabulary& vocabulary) {
  // 1. The kept pieces.
  std::vector<std::string> pieces;
  for (const int id : LogitsArgmax::argmaxPerFrame(logits, tokenCount, kLogitsOutput)) {
    if (id < 3) continue;
    const std::string* piece = pieceOf(vocabulary, id);
    if (piece && !piece->empty()) pieces.push_back(*piece);
  }
  const auto kept = static_cast<std::int64_t>(pieces.size());
  if (kept == 0) return {};

  // 2-5. Fire instants on the 0.02 s grid, rescaled when they do not match
  // the pieces.
  constexpr float kFireThreshold = 0.9999f;
  std::vector<float> fine;
  fine.reserve(alphas.size() * 3 + 1);
  for (const float a : alphas) fine.insert(fine.end(), 3, a);
  fine.push_back(ParaformerConfig::cifTailThreshold);
  std::vector<int> fires = cifWoHiddenFireIndices(fine, kFireThreshold);
  if (static_cast<std::int64_t>(fires.size()) != kept + 1) {
    float total = 0.0f;
    for (const float u : fine) total += u;
    const float factor = static_cast<float>(kept + 1) / std::max(total, 1e-6f);
    for (float& u : fine) u *= factor;
    fires = cifWoHiddenFireIndices(fine, kFireThreshold);
  }
  if (fires.size() < 2) return {};

  // 6-8.
  std::vector<double> times(fires.size());
  for (std::size_t j = 0; j < fires.size(); ++j) times[j] = fires[j] * 0.02;
  const std::vector<float> envelope =
      smooth(energyEnvelope(audio, static_cast<double>(ParaformerConfig::sampleRate), 0.01), 3);
  const float threshold = envelope.empty() ? 1e-4f : std::max(2.5f * percentile(envelope, 0.1f), 1e-4f);
  const std::int64_t timed = std::min(static_cast<std::int64_t>(fires.size()) - 1, kept);
  double maxDuration = static_cast<double>(0.6f);
  if (timed >= 2) {
    std::vector<float> gaps;
    for (std::int64_t i = 0; i + 1 < timed; ++i) {
      gaps.push_back(static_cast<float>(times[static_cast<std::size_t>(i + 1)] - times[static_cast<std::size_t>(i)]));
    }
    maxDuration = 2.0 * static_cast<double>(percentile(gaps, 0.5f));
  }

  // 9. Placement.
  struct Record {
    std::string text;
    double start = 0;
    double end = 0;
  };
  std::vector<Record> records;
  const double duration = static_cast<double>(audio.size()) / static_cast<double>(ParaformerConfig::sampleRate);
  const auto frames = static_cast<std::int64_t>(envelope.size());
  double cursor = 0;
  for (std::int64_t i = 0; i < timed; ++i) {
    const double t = times[static_cast<std::size_t>(i)];
    const double gap = i == timed - 1 ? std::min(duration - t, std::max(maxDuration, 0.4))
                                      : times[static_cast<std::size_t>(i + 1)] - t;
    const double windowEnd = std::min(t + 1.5 * gap + 0.15, duration);
    std::optional<std::pair<std::int64_t, std::int64_t>> chosen;
    if (!envelope.empty() && cursor < windowEnd) {
      const std::int64_t s = std::max<std::int64_t>(static_cast<std::int64_t>(cursor / 0.01), 0);
      if (s < frames) {
        const std::int64_t e = std::min(std::max(static_cast<std::int64_t>(windowEnd / 0.01), s), frames - 1);
        const std::int64_t centre = 2 * static_cast<std::int64_t>(t / 0.01);
        for (std::int64_t k = s; k <= e; ++k) {
          if (!(envelope[static_cast<std::size_t>(k)] > threshold)) continue;
          const std::int64_t a = k;
          while (k + 1 <= e && envelope[static_cast<std::size_t>(k + 1)] > threshold) ++k;
          const std::int64_t b = k;
          if (b - a + 1 < 3) continue;
          if (!chosen || std::llabs(a + b - centre) < std::llabs(chosen->first + chosen->second - centre)) {
            chosen = std::pair{a, b};
          }
        }
      }
    }
    Record record{pieces[static_cast<std::size_t>(i)], 0, 0};
    if (chosen) {
      record.start = static_cast<double>(chosen->first) * 0.01;
      record.end = static_cast<double>(chosen->second) * 0.01;
    } else {
      record.start = cursor;
      record.end = gap > 0.1 ? std::min(cursor + gap, duration) : std::min(cursor + 0.1, duration);
    }
    cursor = record.end;
    records.push_back(std::move(record));
  }

  // 10. Joining continued pieces.
  const auto dropLeadingBoundary = [](std::string& text) {
    if (text.compare(0, kWordBoundary.size(), kWordBoundary) == 0) text.erase(0, kWordBoundary.size());
  };
  const auto continued = [](const std::string& text) {
    return text.size() >= kContinuation.size() &&
           text.compare(text.size() - kContinuation.size(), kContinuation.size(), kContinuation) == 0;
  };
  std::vector<TimestampedSegment> segments;
  for (std::size_t r = 0; r < records.size(); ++r) {
    std::string text = records[r].text;
    const double start = records[r].start;
    double end = records[r].end;
    while (continued(text)) {
      text.resize(text.size() - kContinuation.size());
      if (r + 1 < records.size()) {
        ++r;
        std::string next = records[r].text;
        dropLeadingBoundary(next);
        text += next;
        end = records[r].end;
      }
    }
    dropLeadingBoundary(text);
    if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
  }
  return segments;
}

}  // namespace kestrelvox
