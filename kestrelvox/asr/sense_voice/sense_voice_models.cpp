#include "kestrelvox/asr/sense_voice/sense_voice_models.h"

#include <string>

#include "kestrelvox/asr/shared/model_record.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::SenseVoice;

namespace {

const ModelRecord& record() {
  static const ModelRecord instance({Repo::senseVoiceSmall, "SenseVoice", "SenseVoiceModels"});
  return instance;
}

const std::string& encoderName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8: return names::encoderInt8;
    case SenseVoiceEncoderPrecision::fp32: return names::encoderFp32;
    case SenseVoiceEncoderPrecision::fp16: break;
  }
  return names::encoder;
}

}  // namespace

ModelNames::NameSet SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  // The registry's bundles of the precision, and the vocabulary loading reads.
  ModelNames::NameSet files = names::requiredModels(std::string(toString(precision)));
  files.insert(names::vocabularyFile);
  return files;
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
  return record().download(force, requiredFiles(precision), std::string(toString(precision)), {"", true},
                           progressHandler);
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
  return ModelRecord::modelsExist(folder, requiredFiles(precision));
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
  const ModelRecord& models = record();
  const ml::ComputeUnits encoderUnits = precision == SenseVoiceEncoderPrecision::fp32
                                            ? ml::ComputeUnits::all
                                            : ml::ComputeUnits::cpuAndNeuralEngine;
  ml::Model preprocessor = models.loadModel(names::preprocessor, folder, ml::ComputeUnits::cpuOnly);
  ml::Model encoder = models.loadModel(encoderName(precision), folder, encoderUnits);
  TokenVocabulary vocabulary = readVocabularyFile(folder);
  models.logger().info("Loaded SenseVoice (encoder: " + std::string(toString(precision)) +
                       ", vocab: " + std::to_string(vocabulary.size()) + ")");
  return {std::move(preprocessor), std::move(encoder), std::move(vocabulary)};
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const ModelRecord& models = record();
  const fs::path folder = models.folder();
  return ModelHub::loadWithRecovery(models.family().repo, ModelRecord::modelsRoot(), requiredFiles(precision),
                                    std::string(toString(precision)), DownloadConfig::defaults(), progressHandler,
                                    [&] { return load(folder, precision); });
}

}  // namespace kestrelvox
