#include "kestrelvox/diarizer/offline/clustering/vbx_clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/diarizer/offline/clustering/kmeans_clustering.h"
#include "kestrelvox/shared/base/signpost.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/dsp/blas.h"

namespace kestrelvox {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

const AppLogger& constraintLogger() {
  static const AppLogger instance("OfflineVBx");
  return instance;
}

bool positiveFinite(double v) { return v > 0 && std::isfinite(v); }

// Each row scaled to sum 1; a row whose sum is not positive and finite
// becomes uniform.
void normalizeRows(double* gamma, std::size_t rows, std::size_t columns) {
  for (std::size_t t = 0; t < rows; ++t) {
    double* row = gamma + t * columns;
    double sum = 0;
    for (std::size_t s = 0; s < columns; ++s) sum += row[s];
    if (positiveFinite(sum)) {
      for (std::size_t s = 0; s < columns; ++s) row[s] /= sum;
    } else {
      std::fill(row, row + columns, 1.0 / static_cast<double>(columns));
    }
  }
}

std::vector<std::int64_t> rowArgmax(const std::vector<double>& gamma, std::size_t rows, std::size_t columns) {
  std::vector<std::int64_t> result(rows, 0);
  for (std::size_t t = 0; t < rows; ++t) {
    const double* row = gamma.data() + t * columns;
    std::size_t best = 0;
    for (std::size_t s = 1; s < columns; ++s) {
      if (row[s] > row[best]) best = s;
    }
    result[t] = static_cast<std::int64_t>(best);
  }
  return result;
}

}  // namespace

VBxClustering::Inference VBxClustering::runVBx(const std::vector<double>& features, std::int64_t frameCount,
                                               std::int64_t dimension, const std::vector<double>& phi,
                                               std::vector<double> gamma, std::int64_t speakerCount,
                                               std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
  if (!platform::dsp::fitsInt32(frameCount)) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (!platform::dsp::fitsInt32(speakerCount)) {
    throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  }
  if (!platform::dsp::fitsInt32(dimension)) {
    throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  }
  platform::dsp::initBlas();
  const auto T = static_cast<std::size_t>(frameCount);
  const auto S = static_cast<std::size_t>(speakerCount);
  const auto D = static_cast<std::size_t>(dimension);
  const double uniform = 1.0 / static_cast<double>(S);

  if (initSmoothing >= 0) {
    for (std::size_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * S;
      double max = -std::numeric_limits<double>::infinity();
      for (std::size_t s = 0; s < S; ++s) max = std::max(max, initSmoothing * row[s]);
      for (std::size_t s = 0; s < S; ++s) row[s] = std::exp(initSmoothing * row[s] - max);
    }
  }
  normalizeRows(gamma.data(), T, S);

  Inference result;
  result.pi.assign(S, uniform);
  std::vector<double> phiFloor(D);
  for (std::size_t d = 0; d < D; ++d) phiFloor[d] = std::max(phi[d], 1e-12);
  std::vector<double> rho(T * D);
  std::vector<double> G(T);
  for (std::size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < D; ++d) {
      const double x = features[t * D + d];
      squares += x * x;
      rho[t * D + d] = x * std::sqrt(phiFloor[d]);
    }
    G[t] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
  }

  const double ratio = Fa / Fb;
  const int Ti = static_cast<int>(T), Si = static_cast<int>(S), Di = static_cast<int>(D);
  std::vector<double> ones(T, 1.0), N(S), invL(S * D), alpha(S * D), gammaRho(S * D), logP(T * S), q(S), lpi(S);
  if (maxIterations > 0) result.elbos.reserve(static_cast<std::size_t>(std::min<std::int64_t>(maxIterations, 1000)));
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    cblas_dgemv(CblasRowMajor, CblasTrans, Ti, Si, 1.0, gamma.data(), Si, ones.data(), 1, 0.0, N.data(), 1);
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, Si, Di, Ti, 1.0, gamma.data(), Si, rho.data(), Di, 0.0,
                gammaRho.data(), Di);
    double sumLogInvL = 0, sumInvL = 0, sumAlpha2 = 0;
    for (std::size_t s = 0; s < S; ++s) {
      double qs = 0;
      for (std::size_t d = 0; d < D; ++d) {
        const double denominator = 1.0 + ratio * N[s] * phiFloor[d];
        const double il = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
        const double a = ratio * il * gammaRho[s * D + d];
        invL[s * D + d] = il;
        alpha[s * D + d] = a;
        qs += (il + a * a) * phiFloor[d];
        sumLogInvL += std::log(il);
        sumInvL += il;
        sumAlpha2 += a * a;
      }
      q[s] = qs;
      lpi[s] = std::log(std::max(result.pi[s], 1e-8));
    }
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, Ti, Si, Di, 1.0, rho.data(), Di, alpha.data(), Di, 0.0,
                logP.data(), Si);
    double evidence = 0;
    std::fill(result.pi.begin(), result.pi.end(), 0.0);
    for (std::size_t t = 0; t < T; ++t) {
      double* v = logP.data() + t * S;
      double max = -std::numeric_limits<double>::infinity();
      for (std::size_t s = 0; s < S; ++s) {
        v[s] = Fa * (v[s] - 0.5 * q[s] + G[t]) + lpi[s];
        max = std::max(max, v[s]);
      }
      double z = 0;
      for (std::size_t s = 0; s < S; ++s) {
        v[s] = std::exp(v[s] - max);
        z += v[s];
      }
      double* row = gamma.data() + t * S;
      if (positiveFinite(z)) {
        for (std::size_t s = 0; s < S; ++s) row[s] = v[s] / z;
        evidence += max + std::log(z);
      } else {
        std::fill(row, row + S, uniform);
        evidence += max;
      }
      for (std::size_t s = 0; s < S; ++s) result.pi[s] += row[s];
    }
    double total = 0;
    for (const double p : result.pi) total += p;
    if (positiveFinite(total)) {
      for (double& p : result.pi) p /= total;
    } else {
      std::fill(result.pi.begin(), result.pi.end(), uniform);
    }
    const double elbo =
        evidence + Fb * 0.5 * (sumLogInvL - sumInvL - sumAlpha2 + static_cast<double>(S) * static_cast<double>(D));
    result.elbos.push_back(elbo);
    if (i > 0 && std::abs(elbo - result.elbos[result.elbos.size() - 2]) < epsilon) break;
  }
  result.gamma = std::move(gamma);
  return result;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
  const std::size_t T = rhoFeatures.size();
  if (T == 0) return {};
  const std::size_t D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return {};
  }
  const SignpostInterval interval("VBx Clustering Algorithm");
  std::vector<double> phi = psi_;
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }
  std::map<std::int64_t, std::size_t> histogram;
  for (const std::int64_t id : initialClusters) ++histogram[id];
  const std::size_t S = std::max<std::size_t>(1, histogram.size());
  std::string histogramText = "[";
  for (const auto& [id, count] : histogram) {
    if (histogramText.size() > 1) histogramText += ", ";
    histogramText += std::to_string(id) + ": " + std::to_string(count);
  }
  logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText + "]");

  std::vector<double> X(T * D, 0.0);
  for (std::size_t t = 0; t < T; ++t) {
    std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()), X.begin() + static_cast<std::ptrdiff_t>(t * D));
  }
  std::vector<double> initialGamma(T * S, initialClusters.empty() ? 1.0 / static_cast<double>(S) : 0.0);
  for (std::size_t t = 0; t < std::min(T, initialClusters.size()); ++t) {
    const std::int64_t column = std::clamp<std::int64_t>(initialClusters[t], 0, static_cast<std::int64_t>(S) - 1);
    initialGamma[t * S + static_cast<std::size_t>(column)] = 1.0;
  }

  Inference inference;
  try {
    inference = runVBx(X, static_cast<std::int64_t>(T), static_cast<std::int64_t>(D), phi, initialGamma,
                       static_cast<std::int64_t>(S), config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                       config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
  } catch (const std::exception& error) {
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
    inference = {initialGamma, std::vector<double>(S, 1.0 / static_cast<double>(S)), {}};
  }

  VBxOutput output;
  output.hardClusters = {rowArgmax(inference.gamma, T, S)};
  if (inference.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [low, high] = std::minmax_element(inference.pi.begin(), inference.pi.end());
    logger_.debug("VBx mixture weights – min: " + formatDouble(*low) + ", max: " + formatDouble(*high) +
                  ", count: " + std::to_string(S));
  }
  output.gamma = FlatMatrix<double>(T, S, std::move(inference.gamma));
  output.pi = std::move(inference.pi);
  output.numClusters = static_cast<std::int64_t>(S);
  output.elbos = std::move(inference.elbos);
  return output;
}

VBxOutput VBxClustering::applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
  if (!constraints) return output;
  const std::int64_t low = constraints->minSpeakers;
  const std::int64_t high = constraints->maxSpeakers;
  const auto within = [&](std::int64_t c) { return c >= low && c <= high; };
  const std::int64_t assigned = output.assignedClusterCount();
  const std::int64_t detected = within(assigned) ? output.activeClusterCount() : assigned;
  if (within(detected)) return output;
  const std::int64_t k = detected < low ? low : high;
  constraintLogger().info("Speaker count " + std::to_string(detected) + " outside bounds [" + std::to_string(low) +
                          ", " + std::to_string(high) + "]; re-clustering to " + std::to_string(k));

  KMeansClustering::Result best;
  if (k < static_cast<std::int64_t>(trainingEmbeddings.size())) {
    const auto normalized = KMeansClustering::normalizeEmbeddings(trainingEmbeddings);
    double bestScore = std::numeric_limits<double>::max();
    bool found = false;
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
      KMeansClustering::Result run = KMeansClustering::clusterWithCentroids(trainingEmbeddings, k, 100, seed);
      double score = 0;
      for (std::size_t i = 0; i < normalized.size() && i < run.clusters.size(); ++i) {
        const auto id = static_cast<std::size_t>(run.clusters[i]);
        if (run.clusters[i] < 0 || id >= run.centroids.size()) continue;
        const auto& centroid = run.centroids[id];
        if (centroid.size() != normalized[i].size()) {
          score += std::numeric_limits<double>::max();
          continue;
        }
        for (std::size_t d = 0; d < centroid.size(); ++d) {
          const double e = normalized[i][d] - centroid[d];
          score += e * e;
        }
      }
      if (score < bestScore) {
        bestScore = score;
        best = std::move(run);
        found = true;
      }
    }
    if (!found) best = KMeansClustering::clusterWithCentroids(trainingEmbeddings, k, 100, 0);
  } else {
    best = KMeansClustering::clusterWithCentroids(trainingEmbeddings, k, 100, 0);
  }
  output.hardClusters = {std::move(best.clusters)};
  output.centroids = std::move(best.centroids);
  output.numClusters = k;
  output.wasAdjusted = true;
  output.originalClusterCount = detected;
  return output;
}

}  // namespace kestrelvox
