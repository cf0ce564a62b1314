#include <map>
#include <optional>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/shared/vocabulary_file.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/files.h"

// Loading a Parakeet model set from its repository folder.
namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {


std::optional<ml::Model> take(ModelHub::LoadedModels& models, const std::string& name) {
  const auto found = models.find(name);
  if (found == models.end()) return std::nullopt;
  return found->second;
}

// The optional CTC head of tdtCtc110m: a local bundle next to the model
// set, else the CTC head repository. Its absence is not an error, but a
// cancellation is the caller's and ends the load.
std::optional<ml::Model> loadCtcHead(const fs::path& modelsRoot, ml::ComputeUnits computeUnits,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const std::string name(asr_model_files::ctcHead);
  const fs::path local = modelsRoot / Repo::parakeetTdtCtc110m.folderName() / name;
  std::error_code ignored;
  if (fs::exists(local, ignored)) {
    try {
      ml::ModelConfiguration configuration;
      configuration.computeUnits = computeUnits;
      ml::Model model = ml::Model::load(local, configuration, stop);
      asrModelsLogger().info("[Ruvi] Loaded CTC head model from local directory");
      return model;
    } catch (...) {
      if (isCancellation(std::current_exception())) throw;
      asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
    }
  }
  try {
    ModelHub::LoadedModels loaded =
        ModelHub::loadModels(Repo::parakeetCtc110m, {name}, modelsRoot, computeUnits, std::nullopt,
                             DownloadConfig::defaults(), progressHandler, stop);
    if (std::optional<ml::Model> model = take(loaded, name)) {
      asrModelsLogger().info("[Ruvi] Loaded CTC head model from HF repo");
      return model;
    }
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    asrModelsLogger().warning("CTC head model not available: " + localizedDescription(std::current_exception()));
  }
  return std::nullopt;
}

}  // namespace

fs::path repositoryFolder(const fs::path& directory, const std::string& repoFolderName) {
  const fs::path folder = directory.has_filename() ? directory : directory.parent_path();
  return folder.parent_path() / repoFolderName;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repository(version).folderName());
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<ml::ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<ml::ComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  asrModelsLogger().info("Loading ASR models from: " + directory.string());
  const ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
  const Repo repo = repository(version);
  const fs::path modelsRoot = repositoryFolder(directory, repo.folderName()).parent_path();
  const std::optional<std::string> variant = hubVariant(version, encoderPrecision);
  const AsrModelFileNames names = modelFileNames(version, encoderPrecision);
  const std::string preprocessorName(asr_model_files::preprocessor);

  std::vector<AsrModelBundle> frontEnd;
  if (hasFusedEncoder(version)) {
    frontEnd.push_back({preprocessorName, config.computeUnits});
  } else {
    frontEnd.push_back({preprocessorName, ml::ComputeUnits::cpuOnly});
    frontEnd.push_back({names.encoder, encoderComputeUnits.value_or(config.computeUnits)});
  }

  auto loadOne = [&](const std::string& name, ml::ComputeUnits units) {
    ModelHub::LoadedModels loaded = ModelHub::loadModels(repo, {name}, modelsRoot, units, variant,
                                                         DownloadConfig::defaults(), progressHandler, stop);
    return take(loaded, name);
  };

  std::map<std::string, ml::Model> held;
  for (const AsrModelBundle& spec : frontEnd) {
    if (std::optional<ml::Model> model = loadOne(spec.fileName, spec.computeUnits)) {
      held.insert_or_assign(spec.fileName, *model);
      asrModelsLogger().info("Loaded " + spec.fileName + " with compute units: " + ml::toString(spec.computeUnits));
    }
  }

  const auto preprocessor = held.find(preprocessorName);
  if (preprocessor == held.end()) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  std::optional<ml::Model> encoder;
  if (!hasFusedEncoder(version)) {
    const auto found = held.find(names.encoder);
    if (found == held.end()) {
      throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    encoder = found->second;
  }

  std::optional<ml::Model> decoder = loadOne(names.decoder, config.computeUnits);
  if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

  std::optional<ml::Model> joint = loadOne(names.joint, config.computeUnits);
  if (!joint) {
    std::string message = "Failed to load joint model " + names.joint;
    if (version == AsrModelVersion::v3) {
      message += " (required for v3; delete the models directory to force a fresh download)";
    }
    throw AsrModelsError::loadingFailed(message);
  }
  asrModelsLogger().info("Loaded " + names.joint);

  std::optional<ml::Model> ctcHead;
  if (version == AsrModelVersion::tdtCtc110m)
    ctcHead = loadCtcHead(modelsRoot, config.computeUnits, progressHandler, stop);

  TokenVocabulary vocabulary = loadVocabulary(directory, version);
  asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
  return AsrModels(std::move(encoder), preprocessor->second, std::move(*decoder), std::move(*joint), std::move(ctcHead),
                   config, std::move(vocabulary), version);
}

AsrModels AsrModels::loadFromCache(const std::optional<ml::ModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<ml::ComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
              encoderComputeUnits, progressHandler, std::move(stop));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<ml::ModelConfiguration>& configuration,
                                          std::optional<ml::ComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler, std::move(stop));
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const AsrModelFileNames names = modelFileNames(version);
  const fs::path path = repositoryFolder(directory, repository(version).folderName()) / names.vocabulary;
  std::error_code error;
  if (!fs::exists(path, error)) {
    asrModelsLogger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(names.vocabulary, path);
  }

  std::string failure = "the file could not be read";
  std::optional<std::string> bytes;
  try {
    bytes = platform::sys::readFile(path);
  } catch (const fs::filesystem_error&) {
  }
  if (bytes) {
    vocabulary_file::Parsed parsed = vocabulary_file::parse(*bytes);
    switch (parsed.status) {
      case vocabulary_file::Status::ok:
        asrModelsLogger().info("Loaded vocabulary with " + std::to_string(parsed.table.size()) + " tokens from " +
                      path.string());
        return std::move(parsed.table);
      case vocabulary_file::Status::unexpectedShape:
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      case vocabulary_file::Status::notJson: failure = parsed.failure; break;
    }
  }
  asrModelsLogger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + failure);
  throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
}

}  // namespace kestrelvox
