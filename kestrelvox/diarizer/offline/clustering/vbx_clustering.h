#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrelvox/diarizer/offline/clustering/speaker_count_constraints.h"
#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// Variational Bayes refinement of the warm-start clusters under a PLDA model
// with zero mean, identity within-class and diagonal across-class
// covariance `psi` (one value per rho dimension), in the rho space.
class VBxClustering {
 public:
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"))
      : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

  // Never fails: empty rows give the empty output (with an error line for
  // rows of no values); a psi of another length falls back to identity with
  // a warning; a failed inference keeps the warm start with uniform weights.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::int64_t>& initialClusters) const;

  // Re-clusters with k-means (best of seeds 0 ... 9) when the detected count
  // lies outside the constraints; otherwise returns `output` as it came.
  static VBxOutput applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::optional<SpeakerCountConstraints>& constraints);

  struct Inference {
    std::vector<double> gamma;  // T x S, row-major
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  // The inference itself over X (T x D, row-major) and the initial gamma
  // (T x S); throws ASRError::processingFailed for dimensions beyond 32 bits.
  static Inference runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                          const std::vector<double>& phi, std::vector<double> initialGamma,
                          std::int64_t speakerCount, std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                          double initSmoothing);

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
};

}  // namespace kestrelvox
