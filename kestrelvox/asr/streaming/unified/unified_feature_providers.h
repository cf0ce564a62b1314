#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// The inputs of one prediction of each of the unified model's three models,
// under the models' input names. Each provider is built for one prediction
// and answers only its own names: a model that asks for anything else gets
// no value rather than another input's array.
namespace kestrelvox {

// "mel" and "mel_length".
class UnifiedEncoderFeatureProvider : public platform::ml::FeatureProvider {
 public:
  UnifiedEncoderFeatureProvider(platform::ml::MultiArray mel, platform::ml::MultiArray melLength)
      : mel(std::move(mel)), melLength(std::move(melLength)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  const platform::ml::FeatureValue mel;
  const platform::ml::FeatureValue melLength;
};

// "targets", "target_length", "h_in" and "c_in".
class UnifiedDecoderFeatureProvider : public platform::ml::FeatureProvider {
 public:
  UnifiedDecoderFeatureProvider(platform::ml::MultiArray hIn, platform::ml::MultiArray cIn,
                                platform::ml::MultiArray targets, platform::ml::MultiArray targetLength)
      : hIn(std::move(hIn)), cIn(std::move(cIn)), targets(std::move(targets)), targetLength(std::move(targetLength)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  const platform::ml::FeatureValue hIn;
  const platform::ml::FeatureValue cIn;
  const platform::ml::FeatureValue targets;
  const platform::ml::FeatureValue targetLength;
};

// "encoder_step" and "decoder_step".
class UnifiedJointDecisionFeatureProvider : public platform::ml::FeatureProvider {
 public:
  UnifiedJointDecisionFeatureProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep)
      : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  const platform::ml::FeatureValue encoderStep;
  const platform::ml::FeatureValue decoderStep;
};

}  // namespace kestrelvox
