#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/parakeet/encoder_frame_view.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

// Hands the joint model the same two step arrays on every step.
class ReusableJointInputProvider final : public platform::ml::FeatureProvider {
 public:
  ReusableJointInputProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

  std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  const platform::ml::MultiArray& encoderStep() const { return encoderStep_; }
  const platform::ml::MultiArray& decoderStep() const { return decoderStep_; }

 private:
  platform::ml::MultiArray encoderStep_;
  platform::ml::MultiArray decoderStep_;
};

// One joint decision. The top-K lists are both present (equal lengths) or both absent.
struct TdtJointDecision {
  int token = 0;
  float probability = 0;  // as the model returned it
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

// The joint step and the predictor-projection copy. Holds the prediction
// options whose output backings the joint writes into; one instance belongs
// to one decoding call at a time.
struct TdtModelInference {
  platform::ml::PredictionOptions predictionOptions;

  // Copies the encoder frame at `timeIndex` into the encoder step, runs the
  // joint and reads its decision into `decision` (reusing its top-K storage).
  // Errors are ASRError.processingFailed; prediction errors pass unchanged.
  void runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                        const platform::ml::MultiArray& preparedDecoderStep, const platform::ml::Model& model,
                        const platform::ml::MultiArray& encoderStep, float* encoderDestPtr,
                        std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                        const platform::ml::MultiArray& tokenIdBacking,
                        const platform::ml::MultiArray& tokenProbBacking,
                        const platform::ml::MultiArray& durationBacking, bool needsTopK, TdtJointDecision& decision,
                        std::stop_token stop = {});

  TdtJointDecision runJointPrepared(
      const EncoderFrameView& encoderFrames, int timeIndex, const platform::ml::MultiArray& preparedDecoderStep,
      const platform::ml::Model& model, const platform::ml::MultiArray& encoderStep, float* encoderDestPtr,
      std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
      const platform::ml::MultiArray& tokenIdBacking, const platform::ml::MultiArray& tokenProbBacking,
      const platform::ml::MultiArray& durationBacking, bool needsTopK, std::stop_token stop = {});

  // Copies a [1, 640, 1] or [1, 1, 640] float32 projection into a
  // [1, 640, 1] float32 decoder step (a new aligned one when none is given)
  // and returns that array.
  static platform::ml::MultiArray normalizeDecoderProjection(
      const platform::ml::MultiArray& projection,
      const std::optional<platform::ml::MultiArray>& destination = std::nullopt);
};

}  // namespace kestrelvox
