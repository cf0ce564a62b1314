#include "kestrelvox/tts/shared/tts_error.h"

#include <utility>

namespace kestrelvox {

TTSError::TTSError(Kind kind, std::string payload, const std::string& description)
    : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

TTSError TTSError::downloadFailed(const std::string& message) {
  return TTSError(Kind::downloadFailed, message, "Download failed: " + message);
}

TTSError TTSError::corruptedModel(const std::string& name) {
  return TTSError(Kind::corruptedModel, name, "Model " + name + " is corrupted");
}

TTSError TTSError::modelNotFound(const std::string& nameOrPath) {
  return TTSError(Kind::modelNotFound, nameOrPath, "Model " + nameOrPath + " not found");
}

TTSError TTSError::processingFailed(const std::string& message) {
  return TTSError(Kind::processingFailed, message, "Processing failed: " + message);
}

}  // namespace kestrelvox
