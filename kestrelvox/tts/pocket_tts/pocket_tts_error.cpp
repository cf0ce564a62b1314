#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {

PocketTTSError PocketTTSError::downloadFailed(const std::string& message) {
  return PocketTTSError(Kind::downloadFailed, message, "Download failed: " + message);
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& name) {
  return PocketTTSError(Kind::corruptedModel, name, "Model " + name + " is corrupted");
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& sentence) {
  return PocketTTSError(Kind::modelNotFound, sentence, "Model " + sentence + " not found");
}

PocketTTSError PocketTTSError::processingFailed(const std::string& message) {
  return PocketTTSError(Kind::processingFailed, message, "Processing failed: " + message);
}

}  // namespace kestrelvox
