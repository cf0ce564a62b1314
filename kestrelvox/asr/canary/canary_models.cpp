#include "kestrelvox/asr/canary/canary_models.h"

#include <string>

#include "kestrelvox/asr/shared/model_record.h"
#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Canary;

namespace {

const ModelRecord& record() {
  static const ModelRecord instance({Repo::canary1bV2, "Canary", "CanaryModels"});
  return instance;
}

const std::string& encoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16: return names::encoder;
    case CanaryPrecision::int8: return names::encoderInt8;
    case CanaryPrecision::int4: break;
  }
  return names::encoderInt4;
}

const std::string& decoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16: return names::decoder;
    case CanaryPrecision::int8: return names::decoderInt8;
    case CanaryPrecision::int4: break;
  }
  return names::decoderInt4;
}

}  // namespace

fs::path CanaryModels::download(CanaryPrecision precision, bool force,
                                const DownloadProgressHandler& progressHandler) {
  const std::string raw(toString(precision));
  return record().download(force, names::requiredModels(precision), raw, {" (" + raw + ")", true}, progressHandler);
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
  return ModelRecord::modelsExist(folder, names::requiredModels(precision));
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
  const ModelRecord& models = record();
  // The int8 weights run on the CPU alone.
  const ml::ComputeUnits encoderUnits =
      precision == CanaryPrecision::int8 ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
  ml::Model preprocessor = models.loadModel(names::preprocessor, folder, ml::ComputeUnits::cpuOnly);
  ml::Model encoder = models.loadModel(encoderName(precision), folder, encoderUnits);
  ml::Model decoder = models.loadModel(decoderName(precision), folder, encoderUnits);
  ml::Model projection = models.loadModel(names::projection, folder, ml::ComputeUnits::cpuAndNeuralEngine);
  Tokenizer tokenizer(folder / names::vocabularyFile);
  models.logger().info("Loaded Canary (encoder/decoder: " + std::string(toString(precision)) + ")");
  return {std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(projection),
          std::move(tokenizer)};
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

}  // namespace kestrelvox
