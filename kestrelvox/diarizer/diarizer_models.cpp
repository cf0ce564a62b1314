#include "kestrelvox/diarizer/diarizer_models.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

DiarizerModels downloadAndLoad(const std::optional<fs::path>& folder,
                               const std::optional<ml::ModelConfiguration>& configuration,
                               const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const AppLogger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();

  fs::path directory = (folder ? *folder : DiarizerModels::defaultModelsDirectory()).lexically_normal();
  if (directory.filename().empty()) directory = directory.parent_path();  // a trailing separator
  // The hub always works in <root>/speaker-diarization: any other folder name
  // would leave the caller's folder empty and fill a sibling instead.
  const std::string expected = Repo::diarizer.folderName();
  if (directory.filename() != expected) {
    throw std::invalid_argument("Diarizer models folder must be named \"" + expected + "\": " + directory.string());
  }
  const ml::ModelConfiguration config = configuration ? *configuration : DiarizerModels::defaultConfiguration();

  const ModelNames::NameSet& required = DiarizerModels::requiredModelNames();
  ModelHub::LoadedModels loaded =
      ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(required.begin(), required.end()),
                           directory.parent_path(), config.computeUnits, std::nullopt, DownloadConfig::defaults(),
                           progressHandler, stop);
  const auto segmentation = loaded.find(ModelNames::Diarizer::segmentationFile);
  const auto embedding = loaded.find(ModelNames::Diarizer::embeddingFile);
  if (segmentation == loaded.end() || embedding == loaded.end()) throw DiarizerError::modelDownloadFailed();
  return DiarizerModels(segmentation->second, embedding->second, secondsSince(start));
}

}  // namespace

DiarizerModels::DiarizerModels(ml::Model segmentationModel, ml::Model embeddingModel, double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)),
      embeddingModel_(std::move(embeddingModel)),
      compilationDuration_(compilationDuration) {}

const ModelNames::NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

fs::path DiarizerModels::defaultModelsDirectory() { return kestrelvox::defaultModelsDirectory(Repo::diarizer); }

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
  // CI machines have no GPU worth asking for; an empty value counts too.
  const bool onCi = std::getenv("CI") != nullptr;
  return MLModelConfigurationUtils::defaultConfiguration(onCi ? ml::ComputeUnits::cpuAndNeuralEngine
                                                              : ml::ComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return downloadAndLoad(to, configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<ml::ModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler,
                                                std::stop_token stop) {
  return downloadAndLoad(to, configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<ml::ModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return downloadAndLoad(from, configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  const ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
  const auto start = std::chrono::steady_clock::now();
  ml::Model segmentation = ml::Model::load(localSegmentationModel, config);
  ml::Model embedding = ml::Model::load(localEmbeddingModel, config);
  return DiarizerModels(std::move(segmentation), std::move(embedding), secondsSince(start));
}

}  // namespace kestrelvox
