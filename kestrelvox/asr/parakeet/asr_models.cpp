#include "kestrelvox/asr/parakeet/asr_models.h"

#include <cstdlib>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

namespace ml = platform::ml;

const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

ml::ModelConfiguration AsrModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

ml::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return configuration;
}

ml::PredictionOptions AsrModels::optimizedPredictionOptions() { return ml::PredictionOptions(); }

std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  if (version != AsrModelVersion::v3) return std::nullopt;
  return std::string(toString(precision));
}

const AppLogger& asrModelsLogger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

}  // namespace kestrelvox
