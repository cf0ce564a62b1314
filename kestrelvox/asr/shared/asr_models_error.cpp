#include "kestrelvox/asr/shared/asr_models_error.h"

namespace kestrelvox {

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const std::filesystem::path& location) {
  return AsrModelsError(Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string());
}

AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return AsrModelsError(Kind::downloadFailed, "Failed to download ASR models: " + message);
}

AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return AsrModelsError(Kind::loadingFailed, "Failed to load ASR models: " + message);
}

AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return AsrModelsError(Kind::modelCompilationFailed,
                        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.");
}

}  // namespace kestrelvox
