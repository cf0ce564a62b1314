#include "kestrelvox/asr/paraformer/paraformer_models.h"

#include "kestrelvox/asr/shared/model_record.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::ParaformerZh;

namespace {

const ModelRecord& record() {
  static const ModelRecord instance({Repo::paraformerLargeZh, "Paraformer", "ParaformerModels"});
  return instance;
}

}  // namespace

ModelNames::NameSet ParaformerModels::requiredFiles(ParaformerPrecision precision) {
  return names::requiredModels(std::string(toString(precision)));
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
  return record().download(force, requiredFiles(precision), std::nullopt, {"", true}, progressHandler);
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
  return ModelRecord::modelsExist(folder, requiredFiles(precision));
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
  const ModelRecord& models = record();
  const bool int8 = precision == ParaformerPrecision::int8;
  constexpr auto accelerated = ml::ComputeUnits::cpuAndNeuralEngine;
  ml::Model preprocessor = models.loadModel(names::preprocessor, folder, ml::ComputeUnits::cpuOnly);
  ml::Model encoder = models.loadModel(int8 ? names::encoderInt8 : names::encoder, folder, accelerated);
  ml::Model cifAlphas = models.loadModel(names::cifAlphas, folder, accelerated);
  ml::Model decoder = models.loadModel(int8 ? names::decoderInt8 : names::decoder, folder, accelerated);
  TokenVocabulary vocabulary = readVocabularyFile(folder);
  models.logger().info("Loaded Paraformer (encoder/decoder: " + std::string(toString(precision)) +
                       ", vocab: " + std::to_string(vocabulary.size()) + ")");
  return {std::move(preprocessor), std::move(encoder), std::move(cifAlphas), std::move(decoder),
          std::move(vocabulary)};
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const ModelRecord& models = record();
  const fs::path folder = models.folder();
  return ModelHub::loadWithRecovery(models.family().repo, ModelRecord::modelsRoot(), requiredFiles(precision),
                                    std::nullopt, DownloadConfig::defaults(), progressHandler,
                                    [&] { return load(folder, precision); });
}

}  // namespace kestrelvox
