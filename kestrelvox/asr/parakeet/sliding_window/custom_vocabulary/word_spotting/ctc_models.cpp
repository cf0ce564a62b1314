#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"

#include <nlohmann/json.hpp>

#include "kestrelvox/asr/shared/asr_models_error.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& ctcModelsLogger() {
  static const AppLogger logger("CtcModels");
  return logger;
}

// The folder's parent: the models root the hub works in.
fs::path modelsRootOf(const fs::path& folder) {
  return folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
}

std::string computeUnitsName(ml::ComputeUnits units) {
  switch (units) {
    case ml::ComputeUnits::cpuOnly: return "cpuOnly";
    case ml::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ml::ComputeUnits::all: return "all";
    case ml::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

// Loads `bundle`, or when that fails compiles it and loads the result. A
// bundle no backend here can run is not retried: compiling a compiled bundle
// cannot change that, and the compiler's error would hide the reason.
ml::Model loadOrCompile(const std::string& name, const fs::path& bundle, const ml::ModelConfiguration& configuration) {
  try {
    ml::Model model = ml::Model::load(bundle, configuration);
    ctcModelsLogger().info("Loaded " + name + " directly from: " + bundle.string());
    return model;
  } catch (const std::exception& error) {
    if (ml::loadErrorKind(error) == ml::ModelLoadError::Kind::unsupported) throw;
  }
  ctcModelsLogger().info("Direct load failed, attempting compilation...");
  return ml::Model::compileAndLoad(bundle, configuration);
}

}  // namespace

std::string_view toString(CtcModelVariant variant) {
  switch (variant) {
    case CtcModelVariant::ctc110m: return "ctc110m";
    case CtcModelVariant::ctc06b: return "ctc06b";
  }
  return "ctc110m";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view rawValue) {
  for (const CtcModelVariant variant : allCtcModelVariants()) {
    if (toString(variant) == rawValue) return variant;
  }
  return std::nullopt;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
  static const std::vector<CtcModelVariant> variants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return variants;
}

Repo repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

std::string_view displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)" : "Parakeet CTC 110M (hybrid)";
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant).folderName());
}

bool CtcModels::modelsExist(const fs::path& folder) {
  std::error_code error;
  for (const std::string& name : ModelNames::CTC::requiredModels()) {
    if (!fs::exists(folder / name, error)) return false;
  }
  return fs::exists(folder / ModelNames::CTC::vocabularyPath, error);
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
  const fs::path target = folder.value_or(defaultCacheDirectory(variant));
  const std::string name(displayName(variant));
  ctcModelsLogger().info("Preparing CTC models (" + name + ") at: " + target.string());
  const fs::path root = modelsRootOf(target);
  if (force) {
    ModelCache::removeSparingDownloads(target);
  } else if (modelsExist(target)) {
    ctcModelsLogger().info("CTC models already present at: " + target.string());
    return target;
  }
  // One bundle at a time, each loaded to prove it usable and dropped at
  // once, so a download never holds both models.
  for (const std::string& bundle : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
    ModelHub::loadModels(repo(variant), {bundle}, root, ml::ComputeUnits::cpuAndNeuralEngine);
  }
  ctcModelsLogger().info("Successfully downloaded CTC models (" + name + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
  const std::string name(displayName(variant));
  ctcModelsLogger().info("Loading CTC models (" + name + ") from: " + folder.string());
  const ml::ModelConfiguration configuration = defaultConfiguration();
  ModelHub::LoadedModels models =
      ModelHub::loadModels(repo(variant), {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath},
                           modelsRootOf(folder), configuration.computeUnits);
  const auto mel = models.find(ModelNames::CTC::melSpectrogramPath);
  const auto encoder = models.find(ModelNames::CTC::audioEncoderPath);
  if (mel == models.end() || encoder == models.end()) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  CtcVocabulary vocabulary = loadVocabulary(folder);
  ctcModelsLogger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
  return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
  return load(download(folder, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
  ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
  const ml::ModelConfiguration configuration = defaultConfiguration();
  std::vector<ml::Model> loaded;
  for (const std::string& name : {ModelNames::CTC::melSpectrogram, ModelNames::CTC::audioEncoder}) {
    const fs::path bundle = folder / (name + ".mlmodelc");
    std::error_code error;
    if (!fs::exists(bundle, error)) throw AsrModelsError::modelNotFound(name, bundle);
    loaded.push_back(loadOrCompile(name, bundle, configuration));
  }
  ctcModelsLogger().info("CTC models loaded with computeUnits: " + computeUnitsName(configuration.computeUnits));
  CtcVocabulary vocabulary = loadVocabulary(folder);
  ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                         " vocab tokens)");
  return CtcModels{loaded[0], loaded[1], configuration, std::move(vocabulary), variant};
}

ml::ModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / ModelNames::CTC::vocabularyPath;
  std::error_code error;
  if (!fs::exists(file, error)) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, file);
  const nlohmann::json document = platform::sys::parseJson(platform::sys::readFile(file));
  CtcVocabulary vocabulary;
  bool allStrings = document.is_object();
  if (allStrings) {
    for (const auto& member : document) allStrings = allStrings && member.is_string();
  }
  if (allStrings) {
    vocabulary.reserve(document.size());
    for (const auto& [key, piece] : document.items()) {
      // Keys name the same id however they are written ("7", "+7", "07");
      // the keys come sorted, so of such duplicates the last in that order wins.
      if (const auto id = parseInt64(key)) vocabulary.insert_or_assign(*id, piece.get<std::string>());
    }
  }
  ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                         file.string());
  return vocabulary;
}

}  // namespace kestrelvox
