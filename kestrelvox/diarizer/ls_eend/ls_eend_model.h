#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/ls_eend/ls_eend_metadata.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

// One chunk's model inputs: the feature frames, the decoder mask and the
// recurrent state, served as the arrays themselves, with the outputs bound
// so that each prediction writes the new state into the arrays the next one
// reads. No lock: its owner fills it and must not do so while a prediction
// on it runs.
class LSEENDInput : public platform::ml::FeatureProvider {
 public:
  // A new all-zero state when none is given. Allocation errors pass on.
  explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

  const LSEENDState& state() const { return state_; }
  // Replacing or modifying the state rebinds the output backings.
  void setState(LSEENDState state);
  void modifyState(const std::function<void(LSEENDState&)>& change);
  // Zeroes the six tensors (same arrays, same bindings).
  void resetState();

  std::int64_t warmupFrames() const { return warmupFrames_; }
  void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

  // Copies both blocks (throws LSEENDError::invalidInputSize "Input size
  // mismatch: new=<n> expected=<m>" for a block of another size; the mask is
  // already replaced when the features' check fails). Without a warm-up the
  // count of zeros in the mask block is taken; a negative one counts as 0.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<std::int64_t> warmupFrames = std::nullopt);

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  const platform::ml::MultiArray& melFeatures() const { return melFeatures_; }
  const platform::ml::MultiArray& decoderMask() const { return decoderMask_; }
  const platform::ml::MultiArray& outputProbs() const { return outputProbs_; }
  const platform::ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }

 private:
  void bindOutputs();

  LSEENDState state_;
  platform::ml::MultiArray melFeatures_;
  platform::ml::MultiArray decoderMask_;
  platform::ml::MultiArray outputProbs_;
  platform::ml::PredictionOptions predictionOptions_;
  std::int64_t warmupFrames_ = 0;
};

// One compiled LS-EEND model with its configuration. Shared by reference;
// one prediction at a time.
class LSEENDModel {
 public:
  // Loads the compiled bundle and reads its configuration from the
  // creator-defined metadata entry "config". Throws the runtime's load
  // error, LSEENDError::initializationFailed ("No `config` found in model
  // metadata", or a size that cannot give valid shapes), or the JSON error.
  LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);

  const LSEENDMetadata& metadata() const { return metadata_; }

  // Runs one chunk; returns the probabilities of its output frames after the
  // warm-up, frame-major, maxSpeakers per frame (empty when nothing is left).
  std::vector<float> predict(LSEENDInput& input, std::stop_token stop = {});

  // The bundle of a variant and step size from the cache (under
  // `cacheDirectory`, else the default models directory), downloaded first
  // when absent. The progress handler is accepted and not called.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
      const DownloadProgressHandler& progressHandler = {});

 private:
  platform::ml::Model model_;
  LSEENDMetadata metadata_;
  std::mutex mutex_;
};

}  // namespace kestrelvox
