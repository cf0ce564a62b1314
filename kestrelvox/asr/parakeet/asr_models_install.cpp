#include <algorithm>
#include <cctype>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/shared/vocabulary_file.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/sys/files.h"

// Installing a Parakeet model set from the hub and checking that it is there.
namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// The bundles of the version in download order.
std::vector<std::string> bundleNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  const AsrModelFileNames names = modelFileNames(version, precision);
  std::vector<std::string> bundles{std::string(asr_model_files::preprocessor)};
  if (!hasFusedEncoder(version)) bundles.push_back(names.encoder);
  bundles.push_back(names.decoder);
  bundles.push_back(names.joint);
  return bundles;
}

}  // namespace

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const DownloadProgressHandler& progressHandler,
                             std::stop_token stop) {
  const fs::path target = to.value_or(defaultCacheDirectory(version));
  asrModelsLogger().info("Downloading ASR models to: " + target.string());
  const Repo repo = repository(version);
  const fs::path repoFolder = repositoryFolder(target, repo.folderName());
  const fs::path modelsRoot = repoFolder.parent_path();

  if (force) {
    // Only the repository's own folder holds this set; the folder passed in
    // may be the models root or a sibling, whose other content must survive.
    ModelCache::removeSparingDownloads(repoFolder);
  } else if (modelsExist(target, version, encoderPrecision)) {
    asrModelsLogger().info("ASR models already present at: " + target.string());
    return target;
  }

  const ml::ComputeUnits defaultUnits = defaultConfiguration().computeUnits;
  std::vector<AsrModelBundle> specs;
  for (const std::string& name : bundleNames(version, encoderPrecision)) {
    const bool cpuOnly = name == asr_model_files::preprocessor && !hasFusedEncoder(version);
    specs.push_back({name, cpuOnly ? ml::ComputeUnits::cpuOnly : defaultUnits});
  }
  const std::optional<std::string> variant = hubVariant(version, encoderPrecision);
  for (const AsrModelBundle& spec : specs) {
    // Loading compiles the bundle for this machine; the model itself is not kept.
    ModelHub::loadModels(repo, {spec.fileName}, modelsRoot, spec.computeUnits, variant, DownloadConfig::defaults(),
                         progressHandler, stop);
  }

  ensureVocabularyDownloaded(version, encoderPrecision, target, stop);
  asrModelsLogger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<ml::ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<ml::ComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path folder = download(to, false, version, encoderPrecision, progressHandler, stop);
  return load(folder, configuration, version, encoderPrecision, encoderComputeUnits, progressHandler, stop);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
  try {
    const fs::path repoFolder = repositoryFolder(directory, repository(version).folderName());
    const std::vector<std::string> bundles = bundleNames(version, encoderPrecision);
    // A bundle the hub is still writing (or left half-written) does not count.
    if (!ModelCache::incompleteFiles(repoFolder, std::set<std::string>(bundles.begin(), bundles.end())).empty()) {
      return false;
    }
    std::error_code error;
    return fs::exists(repoFolder / modelFileNames(version, encoderPrecision).vocabulary, error);
  } catch (...) {
    return false;
  }
}

bool AsrModels::modelsExist(const fs::path& directory) {
  std::string path = directory.string();
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  AsrModelVersion version = AsrModelVersion::v3;
  for (AsrModelVersion candidate :
       {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
    std::string name = repository(candidate).folderName();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (path.find(name) != std::string::npos) {
      version = candidate;
      break;
    }
  }
  return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version, encoderPrecision)) {
    asrModelsLogger().info("Model validation failed: model files not found");
    return false;
  }
  const fs::path repoFolder = repositoryFolder(folder, repository(version).folderName());
  const AsrModelFileNames names = modelFileNames(version, encoderPrecision);
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  std::vector<std::pair<std::string, std::string>> labelled{
      {"Preprocessor", std::string(asr_model_files::preprocessor)}};
  if (!hasFusedEncoder(version)) labelled.emplace_back("Encoder", names.encoder);
  labelled.emplace_back("Decoder", names.decoder);
  labelled.emplace_back("Joint", names.joint);
  for (const auto& [label, bundle] : labelled) {
    try {
      ml::Model::load(repoFolder / bundle, configuration);
    } catch (const std::exception& error) {
      asrModelsLogger().error("Model validation failed: " + label + " - " + error.what());
      return false;
    }
  }
  return true;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const fs::path& targetDir, std::stop_token stop) {
  const Repo repo = repository(version);
  const fs::path path =
      repositoryFolder(targetDir, repo.folderName()) / modelFileNames(version, encoderPrecision).vocabulary;
  const std::string name = path.filename().string();
  std::error_code error;
  if (fs::exists(path, error)) return;

  asrModelsLogger().info("Vocabulary " + name + " missing after model download; fetching directly");
  const std::string url = ModelRegistry::resolveModel(repo.remotePath(), name);
  const std::string bytes = ModelHub::fetchFile(url, name, 4, 1.0, std::move(stop));
  // The hub may answer with an error document; it must never become the
  // vocabulary, or every later load would fail on it.
  const vocabulary_file::Parsed parsed = vocabulary_file::parse(bytes);
  if (parsed.status != vocabulary_file::Status::ok || parsed.table.empty()) {
    throw AsrModelsError::downloadFailed("Vocabulary " + name + " from the hub is not a vocabulary file (" +
                                         (parsed.failure.empty() ? "no tokens" : parsed.failure) + ")");
  }
  fs::create_directories(path.parent_path());
  platform::sys::writeFileAtomically(path, bytes);
  asrModelsLogger().info("Downloaded vocabulary " + name + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

}  // namespace kestrelvox
