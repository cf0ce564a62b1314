#include "kestrelvox/diarizer/offline/core/offline_diarizer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"
#include "kestrelvox/diarizer/offline/clustering/constrained_cluster_assignment.h"
#include "kestrelvox/diarizer/offline/clustering/speaker_count_constraints.h"
#include "kestrelvox/diarizer/offline/clustering/vbx_clustering.h"
#include "kestrelvox/diarizer/offline/core/embedding_export.h"
#include "kestrelvox/diarizer/offline/extraction/offline_embedding_extractor.h"
#include "kestrelvox/diarizer/offline/extraction/plda_transform.h"
#include "kestrelvox/diarizer/offline/segmentation/offline_segmentation_processor.h"
#include "kestrelvox/diarizer/offline/utils/offline_reconstruction.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/base/worker_pool.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"
#include "platform/sys/number_text.h"
#include "platform/sys/operating_system_version.h"
#include "kestrelvox/shared/base/failure_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<double>>;

double secondsSince(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// The window length a prewarm can allocate; anything else is a setting no
// recording can use.
std::int64_t prewarmWindow(const OfflineDiarizerConfig& config) {
  const std::int64_t samples = config.samplesPerWindow();
  if (samples < 1 || samples > (std::int64_t{1} << 30)) {
    throw OfflineDiarizationError::invalidConfiguration("segmentation window of " + std::to_string(samples) +
                                                        " samples is out of range");
  }
  return samples;
}

void normalize(std::vector<double>& v) {
  if (v.empty()) return;
  double squares = 0;
  for (const double x : v) squares += x * x;
  if (!(squares > 0)) return;
  const double scale = 1.0 / std::sqrt(squares);
  for (double& x : v) x *= scale;
}

Rows centroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters) {
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto& [sum, count] = sums[clusters[i]];
    if (sum.size() < embeddings[i].size()) sum.resize(embeddings[i].size(), 0.0);
    for (std::size_t d = 0; d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
    ++count;
  }
  Rows centroids;
  for (auto& [label, entry] : sums) {
    for (double& x : entry.first) x /= static_cast<double>(entry.second);
    centroids.push_back(std::move(entry.first));
  }
  return centroids;
}

Rows computeCentroids(const Rows& training, const VBxOutput& output, const std::vector<std::int64_t>& initialClusters) {
  if (training.empty()) return {};
  const std::size_t D = training.front().size();
  if (output.wasAdjusted && !output.centroids.empty()) return output.centroids;
  if (output.gamma.rows() > 0 && output.gamma.columns() > 0 && !output.pi.empty()) {
    Rows centroids;
    const std::size_t rows = std::min(training.size(), output.gamma.rows());
    for (std::size_t k = 0; k < output.pi.size() && k < output.gamma.columns(); ++k) {
      if (!(output.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
      std::vector<double> sum(D, 0.0);
      double weights = 0;
      for (std::size_t i = 0; i < rows; ++i) {
        const double w = output.gamma(i, k);
        if (!(w > 0)) continue;
        for (std::size_t d = 0; d < D && d < training[i].size(); ++d) sum[d] += w * training[i][d];
        weights += w;
      }
      if (weights > 0) {
        for (double& x : sum) x /= weights;
      }
      centroids.push_back(std::move(sum));
    }
    if (!centroids.empty()) return centroids;
  }
  return centroidsFromClusters(training, initialClusters);
}

FlatMatrix<double> centroidScores(const Rows& embeddings, const Rows& centroids) {
  Rows normalizedCentroids = centroids;
  for (auto& c : normalizedCentroids) normalize(c);
  FlatMatrix<double> scores(embeddings.size(), centroids.size(), 0.0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    std::vector<double> e = embeddings[i];
    normalize(e);
    for (std::size_t k = 0; k < centroids.size(); ++k) {
      const auto& c = normalizedCentroids[k];
      if (e.empty() || c.size() != e.size()) continue;
      double dot = 0;
      for (std::size_t d = 0; d < e.size(); ++d) dot += e[d] * c[d];
      scores(i, k) = dot;
    }
  }
  return scores;
}

std::vector<std::int64_t> assignEmbeddings(const Rows& embeddings, const Rows& centroids) {
  if (embeddings.empty()) return {};
  if (centroids.empty()) return std::vector<std::int64_t>(embeddings.size(), 0);
  const FlatMatrix<double> scores = centroidScores(embeddings, centroids);
  std::vector<std::int64_t> result(embeddings.size(), 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < centroids.size(); ++k) {
      if (scores(i, k) > best) {
        best = scores(i, k);
        result[i] = static_cast<std::int64_t>(k);
      }
    }
  }
  return result;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  // On Linux the fixed system version is never 14; the check stays so a
  // version override shows the same behaviour as on the original platform.
  if (platform::sys::operatingSystemVersion().majorVersion == 14) {
    logger_.warning(
        "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
        "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; "
        "serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is unverified. "
        "Fixed in macOS 15.");
  }
  {
    std::lock_guard lock(modelsMutex_);
    models_ = std::move(models);
  }
  logger_.info("Offline diarizer models initialized");
}

bool OfflineDiarizerManager::hasModels() const {
  std::lock_guard lock(modelsMutex_);
  return models_.has_value();
}

std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
  std::lock_guard lock(modelsMutex_);
  return models_;
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) const {
  ModelCache::removeSparingDownloads(base / "speaker-diarization");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stop) {
  if (!forceRedownload && hasModels()) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path base = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
    }
  }
  std::exception_ptr first;
  try {
    OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base, configuration, {}, stop);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (...) {
    first = std::current_exception();
  }
  logger_.error("Initial offline diarizer model load failed: " + failureText(first));
  // Purging only pays when a fresh download can cure the failure; offline,
  // after a cancellation or a network failure it would throw away a good cache.
  if (!ModelHub::mayRecoverFromLoadFailure(first)) std::rethrow_exception(first);
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(base);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
  }
  try {
    OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base, configuration, {}, stop);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Fallback download + compile completed in " +
                 platform::sys::formatFixed(loaded.compilationDuration(), 2) + "s at " + base.string());
  } catch (const std::exception& error) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
    throw;
  }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  auto start = SteadyClock::now();
  try {
    prewarmSegmentationModel(models.segmentationModel());
    logger_.debug("Segmentation model prewarmed in " + platform::sys::formatFixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
  }
  start = SteadyClock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + platform::sys::formatFixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
  }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::Model& model) const {
  const std::int64_t samples = prewarmWindow(config_);
  const ml::MultiArray audio = ml::MultiArray::make({1, 1, samples}, ml::DataType::float32);
  model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const std::int64_t samples = prewarmWindow(config_);
  const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(),
                                            PLDATransform(models.pldaRhoModel(), models.pldaPsi()), config_);
  SegmentationOutput segmentation;
  segmentation.logProbs.push_back(FlatMatrix<float>::fromRows({{0.0f}}));
  segmentation.speakerWeights.push_back(FlatMatrix<float>::fromRows({{1.0f}}));
  segmentation.numChunks = 1;
  segmentation.numFrames = 1;
  segmentation.numSpeakers = 1;
  segmentation.chunkOffsets = {0.0};
  segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(samples), 0.0f), segmentation);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const OfflineProgressCallback& progressCallback,
                                                    std::stop_token stop) {
  return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback, std::move(stop));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const OfflineProgressCallback& progressCallback,
                                                    std::stop_token stop) {
  config_.validate();
  // One NaN makes the embeddings of every window it falls into NaN, and
  // clustering then quietly merges the speakers.
  if (auto problem = nonFiniteSampleProblem(*audioSource)) throw OfflineDiarizationError::processingFailed(*problem);
  return prepareFinite(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop));
}

PreparedDiarization OfflineDiarizerManager::prepareFinite(std::shared_ptr<const AudioSampleSource> audioSource,
                                                          double audioLoadingSeconds,
                                                          const OfflineProgressCallback& progressCallback,
                                                          std::stop_token stop) {
  {
    // Two first calls at once load the models once.
    std::lock_guard lock(preparationMutex_);
    if (!hasModels()) prepareModels(std::nullopt, std::nullopt, false, stop);
  }
  const std::optional<OfflineDiarizerModels> models = this->models();
  if (!models) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerConfig config = config_;
  const auto started = SteadyClock::now();
  const std::int64_t step = config.samplesPerStep();
  const std::int64_t total = std::max<std::int64_t>(1, (audioSource->sampleCount() + step - 1) / step);

  AsyncStream<SegmentationChunk> stream;
  std::optional<SegmentationOutput> segmentation;
  std::vector<TimedEmbedding> embeddings;
  double segmentationSeconds = 0, embeddingSeconds = 0;
  runConcurrently(
      2, 2,
      [&](std::size_t worker, std::stop_token workerStop) {
        if (worker == 0) {
          const auto start = SteadyClock::now();
          try {
            const OfflineSegmentationProcessor processor;
            segmentation = processor.process(
                *audioSource, models->segmentationModel(), config,
                [&](const SegmentationChunk& chunk) {
                  if (progressCallback) progressCallback(chunk.chunkIndex + 1, total);
                  return stream.yield(chunk) ? SegmentationChunkContinuation::proceed
                                             : SegmentationChunkContinuation::stop;
                },
                workerStop);
            stream.finish();
          } catch (...) {
            stream.finish(std::current_exception());
            throw;
          }
          segmentationSeconds = secondsSince(start);
        } else {
          const auto start = SteadyClock::now();
          // A stop (the caller's, or the other worker's failure) must wake a
          // consumer waiting for the next window.
          const std::stop_callback wake(workerStop, [&] { stream.finish(std::make_exception_ptr(CancellationError())); });
          try {
            const OfflineEmbeddingExtractor extractor(models->fbankModel(), models->embeddingModel(),
                                                      PLDATransform(models->pldaRhoModel(), models->pldaPsi()), config);
            embeddings = extractor.extractEmbeddings(*audioSource, stream, workerStop);
          } catch (...) {
            stream.cancel();
            throw;
          }
          embeddingSeconds = secondsSince(start);
        }
      },
      stop);
  if (!segmentation) {
    throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
  }
  logger_.debug("Segmentation completed in " + formatDouble(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                formatDouble(embeddingSeconds) + "s (async)");
  return PreparedDiarization(std::move(audioSource), std::move(*segmentation), std::move(embeddings),
                             audioLoadingSeconds, segmentationSeconds, embeddingSeconds, secondsSince(started));
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
  const std::optional<OfflineDiarizerModels> models = this->models();
  if (!models) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const auto stageStart = SteadyClock::now();
  const PLDATransform plda(models->pldaRhoModel(), models->pldaPsi());
  const std::vector<TimedEmbedding>& timed = prepared.timedEmbeddings_;
  if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

  Rows features, rho;
  features.reserve(timed.size());
  rho.reserve(timed.size());
  std::vector<std::int64_t> chunkIndices;
  for (const TimedEmbedding& e : timed) {
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
    chunkIndices.push_back(e.chunkIndex);
  }
  const auto clusteringStart = SteadyClock::now();

  std::vector<std::size_t> training;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const auto& v = timed[i].embedding256;
    if (std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) training.push_back(i);
  }
  if (training.empty()) {
    training.resize(timed.size());
    std::iota(training.begin(), training.end(), std::size_t{0});
  }
  Rows trainingEmbeddings, trainingRho;
  for (const std::size_t i : training) {
    trainingEmbeddings.push_back(features[i]);
    trainingRho.push_back(rho[i]);
  }
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                " embeddings (NaN filtered)");

  std::vector<std::int64_t> initialClusters;
  if (trainingEmbeddings.size() >= 2) {
    initialClusters = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    initialClusters = {0};
  }

  VBxOutput output;
  if (!trainingRho.empty() && !initialClusters.empty()) {
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config_.clustering;
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                     c.numSpeakers, c.minSpeakers, c.maxSpeakers);
    }
    output = VBxClustering(config_, plda.phiParameters()).refine(trainingRho, initialClusters);
    output = VBxClustering::applyConstraints(std::move(output), trainingEmbeddings, constraints);
  } else {
    output.hardClusters = {initialClusters};
    output.numClusters =
        initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
  }

  Rows centroids = computeCentroids(trainingEmbeddings, output, initialClusters);
  if (centroids.empty()) centroids = centroidsFromClusters(features, std::vector<std::int64_t>(features.size(), 0));
  const std::size_t K = centroids.size();

  std::vector<std::int64_t> assignments;
  if (config_.clustering.constrainedAssignment && !output.wasAdjusted && K > 1) {
    assignments = ConstrainedClusterAssignment::assign(centroidScores(features, centroids), chunkIndices);
  } else {
    assignments = assignEmbeddings(features, centroids);
  }

  const SegmentationOutput& segmentation = prepared.segmentation_;
  const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
  const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
  std::vector<std::vector<std::int64_t>> chunkAssignments(chunks, std::vector<std::int64_t>(speakers, -2));
  for (std::size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
    const std::int64_t c = timed[i].chunkIndex, s = timed[i].speakerIndex, a = assignments[i];
    if (c < 0 || static_cast<std::size_t>(c) >= chunks || s < 0 || static_cast<std::size_t>(s) >= speakers || a < 0 ||
        static_cast<std::size_t>(a) >= K) {
      continue;
    }
    chunkAssignments[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = a;
  }
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (assignments.empty()) {
    logger_.debug("Clustering completed in " + formatDouble(clusteringSeconds) + "s with no assignments");
  } else {
    std::map<std::int64_t, std::size_t> histogram;
    for (const std::int64_t a : assignments) ++histogram[a];
    std::string text;
    for (const auto& [index, count] : histogram) {
      text += (text.empty() ? "" : ", ") + std::to_string(index) + ": " + std::to_string(count);
    }
    logger_.debug("Clustering completed in " + formatDouble(clusteringSeconds) + "s with " + std::to_string(K) +
                  " centroids (assignment histogram: [" + text + "])");
  }

  SpanEmbedder spanEmbedder;
  std::optional<OfflineEmbeddingExtractor> extractor;
  if (config_.zeroVoteReembed.enabled && K > 0) {
    extractor.emplace(models->fbankModel(), models->embeddingModel(), plda, config_);
    const std::shared_ptr<const AudioSampleSource> source = prepared.audioSource_;
    spanEmbedder = [&extractor, source](double start, double end) -> std::optional<std::vector<float>> {
      try {
        return extractor->embedSpan(*source, start, end);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  const OfflineReconstruction reconstruction(config_);
  std::vector<TimedSpeakerSegment> segments =
      reconstruction.buildSegments(segmentation, chunkAssignments, centroids, spanEmbedder);
  auto database = OfflineReconstruction::buildSpeakerDatabase(segments);

  if (config_.exportSettings.embeddingsPath) {
    EmbeddingExport::exportEmbeddings(timed, assignments, *config_.exportSettings.embeddingsPath, logger_);
  }
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  if (config_.exposeChunkEmbeddings) {
    chunkEmbeddings = EmbeddingExport::buildPublicChunkEmbeddings(timed, assignments, logger_);
  }

  const double wall = secondsSince(stageStart);
  double postProcessing = prepared.prepareWallSeconds_ + wall - prepared.segmentationSeconds_ -
                          prepared.embeddingExtractionSeconds_ - clusteringSeconds;
  if (!(postProcessing > 0)) postProcessing = 0;
  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(database);
  result.chunkEmbeddings = std::move(chunkEmbeddings);
  result.timings = PipelineTimings(models->compilationDuration(), prepared.audioLoadingSeconds_,
                                   prepared.segmentationSeconds_, prepared.embeddingExtractionSeconds_,
                                   clusteringSeconds, postProcessing);
  return result;
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  return cluster(prepare(std::move(audio), progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile,
                                                  const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  const AudioSourceFactory factory;
  // Checked before it is resampled, so that a refusal names the file's own
  // frame.
  auto loaded = factory.makeDiskBackedSource(audioFile, static_cast<int>(config_.segmentation.sampleRate),
                                             [](const std::string& problem) {
                                               throw OfflineDiarizationError::processingFailed(problem);
                                             });
  auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(loaded.source));
  const double loadingSeconds = loaded.loadDuration;
  try {
    config_.validate();
    DiarizationResult result = cluster(prepareFinite(source, loadingSeconds, progressCallback, std::move(stop)));
    source->cleanup();
    return result;
  } catch (...) {
    source->cleanup();
    throw;
  }
}

}  // namespace kestrelvox
