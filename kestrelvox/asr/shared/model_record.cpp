#include "kestrelvox/asr/shared/model_record.h"

#include <system_error>
#include <utility>

#include "kestrelvox/asr/shared/vocabulary_file.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

ModelRecord::ModelRecord(ModelRecordFamily family)
    : family_(std::move(family)), logger_(family_.logCategory) {}

fs::path ModelRecord::modelsRoot() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path ModelRecord::folder() const { return modelsRoot() / family_.repo.folderName(); }

bool ModelRecord::modelsExist(const fs::path& folder, const ModelNames::NameSet& files) {
  return ModelCache::incompleteFiles(folder, files).empty();
}

fs::path ModelRecord::download(bool force, const ModelNames::NameSet& files,
                               const std::optional<std::string>& variant, const DownloadWording& wording,
                               const DownloadProgressHandler& progressHandler) const {
  const fs::path root = modelsRoot();
  const fs::path target = root / family_.repo.folderName();
  if (force) {
    std::error_code ignored;
    ModelCache::removeSparingDownloads(target, ignored);
  } else if (modelsExist(target, files)) {
    logger_.info(family_.label + " models already present at: " + target.string());
    return target;
  }
  logger_.info("Downloading " + family_.label + " models" + wording.detail + " from HuggingFace...");
  ModelHub::download(family_.repo, root, variant, {}, DownloadConfig::defaults(), progressHandler);
  if (wording.logsSuccess) logger_.info("Successfully downloaded " + family_.label + " models");
  return target;
}

ml::Model ModelRecord::loadModel(const std::string& name, const fs::path& folder,
                                 ml::ComputeUnits computeUnits) const {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path bundle = folder / (name + ".mlmodelc");
  const fs::path package = folder / (name + ".mlpackage");
  const bool compiled = fs::exists(bundle);
  if (!compiled && !fs::exists(package)) throw ASRError::processingFailed(family_.label + " model not found: " + name);
  // A package is compiled afresh on every load and the compiled copy removed:
  // the folder may be read-only and is never written.
  ml::Model model =
      compiled ? ml::Model::load(bundle, configuration) : ml::Model::compileAndLoad(package, configuration);
  logger_.debug("Loaded " + name + " with compute units " + ml::toString(computeUnits));
  return model;
}

TokenVocabulary readVocabularyFile(const fs::path& folder) {
  const std::string bytes = platform::sys::readFile(folder / "vocab.json");
  vocabulary_file::Parsed parsed = vocabulary_file::parse(bytes);
  if (parsed.status != vocabulary_file::Status::ok) {
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
  }
  return std::move(parsed.table);
}

}  // namespace kestrelvox
