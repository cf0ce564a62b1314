#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

#include "platform/dsp/vector_ops.h"
#include "platform/sys/directories.h"

namespace kestrelvox {

namespace ml = platform::ml;

ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits computeUnits) {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = computeUnits;
  return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(const std::optional<std::string>& repoFolderName) {
  std::filesystem::path folder = platform::sys::dataHome() / "Kestrelvox" / "Models";
  if (repoFolderName) folder /= *repoFolderName;
  return folder;
}

ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& inputs,
                                               const ml::PredictionOptions& options, std::stop_token stop) {
  return model.prediction(inputs, options, stop);
}

void reset(const ml::MultiArray& array, double value) {
  if (!array) return;
  const ml::DataType type = array.dataType();
  if (type != ml::DataType::float32 && type != ml::DataType::int32) return;
  if (type == ml::DataType::float32 && array.isContiguous()) {
    platform::dsp::fill(array.dataAs<float>(), static_cast<std::size_t>(array.count()), static_cast<float>(value));
    return;
  }
  array.fill(value);
}

}  // namespace kestrelvox
