#include "kestrelvox/diarizer/sortformer/offline/offline_sortformer_diarizer.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "kestrelvox/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"
#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

const AppLogger& modelsLogger() {
  static const AppLogger instance("OfflineSortformerModels");
  return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- Models ----

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config, ml::Model main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  melArray_ = memoryOptimizer_->createAlignedArray(
      {1, OfflineSortformerConfig::melFeatures, OfflineSortformerConfig::windowMelFrames()}, ml::DataType::float32);
  melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::DataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      ml::ComputeUnits computeUnits) {
  const auto start = std::chrono::steady_clock::now();
  const auto compiled = modelPath.extension() == ".mlmodelc" ? modelPath : ml::Model::compileModel(modelPath);
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto model = ml::Model::load(compiled, configuration);
  const double elapsed = secondsSince(start);
  modelsLogger().info("Loaded offline Sortformer model in " + platform::sys::formatFixed(elapsed, 2) + "s " +
                      "(computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     std::optional<std::filesystem::path> cacheDirectory,
                                                                     ml::ComputeUnits computeUnits,
                                                                     const DownloadProgressHandler& progressHandler) {
  const auto start = std::chrono::steady_clock::now();
  const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
  modelsLogger().info("Downloading offline Sortformer model: " + bundle + "...");
  auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle,
                                     DownloadConfig::defaults(), progressHandler);
  const auto found = models.find(bundle);
  if (found == models.end()) {
    throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  modelsLogger().info("Offline Sortformer model loaded from HuggingFace in " + platform::sys::formatFixed(elapsed, 2) +
                      "s");
  return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames, std::stop_token stop) const {
  constexpr std::int64_t F = OfflineSortformerConfig::melFeatures;
  const std::int64_t W = OfflineSortformerConfig::windowMelFrames();
  const std::int64_t valid = std::clamp<std::int64_t>(
      std::min(validMelFrames, static_cast<std::int64_t>(melTimeMajor.size()) / F), 0, W);
  float* mel = melArray_.dataAs<float>();
  const std::int64_t featureStride = melArray_.strides()[1];
  const std::int64_t frameStride = melArray_.strides()[2];
  for (std::int64_t f = 0; f < F; ++f) {
    float* row = mel + f * featureStride;
    for (std::int64_t t = 0; t < valid; ++t) row[t * frameStride] = melTimeMajor[static_cast<std::size_t>(t * F + f)];
    for (std::int64_t t = valid; t < W; ++t) row[t * frameStride] = 0.0f;
  }
  melLengthArray_.setValue(0, static_cast<double>(valid));
  const ml::DictionaryFeatureProvider inputs{{"mel", melArray_}, {"mel_length", melLengthArray_}};
  const auto outputs = compatPrediction(mainModel_, inputs, {}, stop);
  const auto predictions = outputs.multiArray("speaker_preds");
  if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds");
  return predictions.toFloatVector();
}

// ---- Diarizer ----

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaults(
          OfflineSortformerConfig::numSpeakers, OfflineSortformerConfig::frameDurationSeconds()))),
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive,
                      false) {}

bool OfflineSortformerDiarizer::isAvailable() const {
  std::lock_guard guard(mutex_);
  return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, ml::ComputeUnits computeUnits) {
  auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
  initialize(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(ml::ComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
  auto models = OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler);
  initialize(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
  std::lock_guard guard(mutex_);
  models_ = std::move(models);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                             std::stop_token stop) {
  const auto samples = AudioConverter(static_cast<double>(config_.sampleRate))
                           .resampleAudioFile(audioFileURL, [](const std::string& problem) {
                             throw SortformerError::invalidAudioData(problem);
                           });
  return processComplete(samples, std::nullopt, std::move(stop));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate,
                                                                             std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (!models_) throw SortformerError::notInitialized();
  if (auto problem = nonFiniteSampleProblem(samples)) throw SortformerError::invalidAudioData(*problem);
  const OfflineSortformerModels models = *models_;

  std::vector<float> converted;
  if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate)) {
    converted = AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
    samples = converted;
  }
  if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

  const auto mel = melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const std::int64_t M = mel.melLength;
  if (M < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

  constexpr std::int64_t S = OfflineSortformerConfig::numSpeakers;
  constexpr std::int64_t F = OfflineSortformerConfig::melFeatures;
  constexpr std::int64_t O = OfflineSortformerConfig::windowOutputFrames;
  constexpr std::int64_t s = OfflineSortformerConfig::subsamplingFactor;
  const std::int64_t W = OfflineSortformerConfig::windowMelFrames();
  const std::int64_t overlap = std::min(config_.overlapOutputFrames, O - 1);
  const std::int64_t step = O - std::max<std::int64_t>(overlap, 0);
  const std::int64_t T = (M + s - 1) / s;
  std::vector<float> global(static_cast<std::size_t>(T * S), 0.0f);
  std::vector<bool> written(static_cast<std::size_t>(T), false);

  std::int64_t windows = 0;
  for (std::int64_t k = 0;; ++k) {
    checkCancellation(stop);
    const std::int64_t m0 = k * s * step;
    const std::int64_t h = m0 / s;
    const std::int64_t e = std::min(M - m0, W);
    const auto rows = std::span<const float>(mel.mel).subspan(static_cast<std::size_t>(m0 * F),
                                                              static_cast<std::size_t>(e * F));
    const auto window = models.runOffline(rows, e, stop);
    ++windows;
    const std::int64_t c = std::min((e + s - 1) / s, O);
    if (static_cast<std::int64_t>(window.size()) < c * S) {
      throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(window.size()) +
                                             " values where the window needs " + std::to_string(c * S));
    }
    // A NaN would average into its neighbours' frames and read as silence.
    requireFiniteOutput(std::span<const float>(window).first(static_cast<std::size_t>(c * S)),
                        "Sortformer model output speaker_preds",
                        SortformerError::inferenceFailed);

    std::vector<std::int64_t> map{0, 1, 2, 3};
    if (k > 0 && overlap > 0) {
      const std::int64_t n = std::min({T - h, c, overlap});
      if (n > 0) {
        map = SortformerSpeakerStitcher::alignment(
            std::span<const float>(global).subspan(static_cast<std::size_t>(h * S), static_cast<std::size_t>(n * S)),
            std::span<const float>(window).first(static_cast<std::size_t>(n * S)), n, S);
      }
    }
    for (std::int64_t i = 0; i < c; ++i) {
      const std::int64_t q = h + i;
      if (q >= T) break;
      float* target = global.data() + q * S;
      const float* source = window.data() + i * S;
      if (!written[static_cast<std::size_t>(q)]) {
        for (std::int64_t j = 0; j < S; ++j) target[map[static_cast<std::size_t>(j)]] = source[j];
        written[static_cast<std::size_t>(q)] = true;
      } else {
        for (std::int64_t j = 0; j < S; ++j) {
          float& value = target[map[static_cast<std::size_t>(j)]];
          value = (value + source[j]) * 0.5f;
        }
      }
    }
    if (M - m0 < W) break;
    if (m0 + s * step >= M) break;
  }
  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(T) + " frames");

  auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig_);
  timeline->rebuild(global, {}, false, true);
  return timeline;
}

}  // namespace kestrelvox
