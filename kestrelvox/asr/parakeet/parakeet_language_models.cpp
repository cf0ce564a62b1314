#include "kestrelvox/asr/parakeet/parakeet_language_models.h"

#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/shared/vocabulary_file.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/files.h"

namespace kestrelvox::parakeet_language_models {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

AppLogger loggerOf(const ParakeetLanguageModelSpec& spec) { return AppLogger(spec.loggerCategory); }

const std::string& chosenEncoder(const ParakeetLanguageModelSpec& spec, bool useInt8Encoder) {
  if (spec.hasFp32Encoder && !useInt8Encoder && spec.fp32EncoderFile) return *spec.fp32EncoderFile;
  return spec.encoderFile;
}

// Where the hub places and loads the set, and where its files are looked for.
fs::path repoFolderOf(const ParakeetLanguageModelSpec& spec, const fs::path& directory) {
  return repositoryFolder(directory, spec.repo.folderName());
}

bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A bundle the hub is still writing (or left half-written) is not installed.
bool installed(const fs::path& folder, const std::string& name) {
  try {
    return ModelCache::incompleteFiles(folder, {name}).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace

ml::ModelConfiguration defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const ParakeetLanguageModelSpec& spec) {
  return MLModelConfigurationUtils::defaultModelsDirectory(spec.repo.folderName());
}

ParakeetLanguageModelSet load(const ParakeetLanguageModelSpec& spec, const fs::path& directory, bool useInt8Encoder,
                              const std::optional<ml::ModelConfiguration>& configuration,
                              const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const AppLogger logger = loggerOf(spec);
  logger.info("Loading " + spec.displayName + " models from: " + directory.string());
  const ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
  const std::string& encoderName = chosenEncoder(spec, useInt8Encoder);
  std::vector<std::string> names{spec.preprocessorFile, encoderName, spec.decoderFile};
  if (spec.jointFile) names.push_back(*spec.jointFile);

  const fs::path modelsRoot = repoFolderOf(spec, directory).parent_path();
  ModelHub::LoadedModels loaded = ModelHub::loadModels(spec.repo, names, modelsRoot, config.computeUnits, std::nullopt,
                                                       DownloadConfig::defaults(), progressHandler, stop);
  auto take = [&](const std::string& name) -> std::optional<ml::Model> {
    const auto found = loaded.find(name);
    if (found == loaded.end()) return std::nullopt;
    return found->second;
  };
  std::optional<ml::Model> preprocessor = take(spec.preprocessorFile);
  std::optional<ml::Model> encoder = take(encoderName);
  std::optional<ml::Model> decoder = take(spec.decoderFile);
  if (!preprocessor || !encoder || !decoder) {
    throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName +
                                        " models (preprocessor, encoder, or decoder missing)");
  }
  std::optional<ml::Model> joint;
  if (spec.jointFile) {
    joint = take(*spec.jointFile);
    if (!joint) throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName + " joint model");
  }
  const std::string label = spec.hasFp32Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
  logger.info("Loaded preprocessor, encoder (" + label + "), decoder" + (joint ? ", and joint" : ""));

  TokenVocabulary vocabulary = loadVocabulary(spec, directory);
  logger.info("Successfully loaded " + spec.displayName + " models with " + std::to_string(vocabulary.size()) +
              " tokens");
  return {std::move(*preprocessor), std::move(*encoder), std::move(*decoder), std::move(joint), config,
          std::move(vocabulary),    spec.blankId};
}

TokenVocabulary loadVocabulary(const ParakeetLanguageModelSpec& spec, const fs::path& directory) {
  const fs::path path = repoFolderOf(spec, directory) / spec.vocabularyFile;
  if (!pathExists(path)) throw AsrModelsError::modelNotFound(spec.vocabularyFile, path);
  const std::string bytes = platform::sys::readFile(path);
  vocabulary_file::Parsed parsed = vocabulary_file::parse(bytes);
  if (parsed.status != vocabulary_file::Status::ok) {
    throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
  }
  loggerOf(spec).info("Loaded " + spec.displayName + " vocabulary with " + std::to_string(parsed.table.size()) +
                      " tokens from " + path.string());
  return std::move(parsed.table);
}

fs::path download(const ParakeetLanguageModelSpec& spec, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler,
                  std::stop_token stop) {
  const AppLogger logger = loggerOf(spec);
  const fs::path target = to.value_or(defaultCacheDirectory(spec));
  logger.info("Preparing " + spec.displayName + " models at: " + target.string());
  const fs::path repoFolder = repoFolderOf(spec, target);
  if (force) {
    // Only the repository's own folder; a parent passed in keeps its other content.
    ModelCache::removeSparingDownloads(repoFolder);
  } else if (modelsExist(spec, target)) {
    logger.info(spec.displayName + " models already present at: " + target.string());
    return target;
  }

  std::vector<std::string> names{spec.preprocessorFile, spec.decoderFile};
  if (spec.hasFp32Encoder) {
    const std::string& chosen = chosenEncoder(spec, useInt8Encoder);
    names.push_back(chosen);
    if (downloadBothEncoders && spec.fp32EncoderFile) {
      const std::string& other = chosen == spec.encoderFile ? *spec.fp32EncoderFile : spec.encoderFile;
      if (other != chosen) names.push_back(other);
    }
  } else {
    names.push_back(spec.encoderFile);
  }
  if (spec.jointFile) names.push_back(*spec.jointFile);

  ModelHub::loadModels(spec.repo, names, repoFolder.parent_path(), ml::ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                       DownloadConfig::defaults(), progressHandler, std::move(stop));
  logger.info("Successfully downloaded " + spec.displayName + " models");
  return target;
}

bool modelsExist(const ParakeetLanguageModelSpec& spec, const fs::path& directory) {
  const fs::path folder = repoFolderOf(spec, directory);
  std::vector<std::string> names{spec.preprocessorFile, spec.decoderFile};
  if (spec.hasFp32Encoder && spec.fp32EncoderFile) {
    if (!installed(folder, spec.encoderFile) && !installed(folder, *spec.fp32EncoderFile)) return false;
  } else {
    names.push_back(spec.encoderFile);
  }
  if (spec.jointFile) names.push_back(*spec.jointFile);
  for (const std::string& name : names) {
    if (!installed(folder, name)) return false;
  }
  return pathExists(folder / spec.vocabularyFile);
}

}  // namespace kestrelvox::parakeet_language_models
