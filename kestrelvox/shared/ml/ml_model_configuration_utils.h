#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

struct MLModelConfigurationUtils {
  // The engine's configuration: the given compute units and low-precision
  // accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits);

  // <data home>/Kestrelvox/Models, followed by the repository's folder name
  // when one is given. Nothing is created or checked on disk.
  static std::filesystem::path defaultModelsDirectory(const std::optional<std::string>& repoFolderName = std::nullopt);
};

// The model's prediction; its errors pass through unchanged.
platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& inputs,
                                                         const platform::ml::PredictionOptions& options = {},
                                                         std::stop_token stop = {});

// Sets every element of a float32 or int32 array to `value` (int32 takes its
// integer part); arrays of other element types are left unchanged. Padded
// rows are filled element by element, never as one contiguous run.
void reset(const platform::ml::MultiArray& array, double value);

}  // namespace kestrelvox
