#include "kestrelvox/tts/quenlet/quenlet_error.h"

namespace kestrelvox {

QuenletError QuenletError::downloadFailed(const std::string& message) {
  QuenletError error(Kind::downloadFailed, "Quenlet model download failed: " + message);
  error.text_ = message;
  return error;
}

QuenletError QuenletError::modelFileNotFound(const std::string& fileName) {
  QuenletError error(Kind::modelFileNotFound, "Quenlet model file not found: " + fileName);
  error.text_ = fileName;
  return error;
}

QuenletError QuenletError::corruptedModel(const std::string& fileName, const std::string& underlying) {
  QuenletError error(Kind::corruptedModel, "Quenlet model " + fileName + " failed to load: " + underlying);
  error.text_ = fileName;
  error.underlying_ = underlying;
  return error;
}

QuenletError QuenletError::phonemizationFailed(const std::string& message) {
  QuenletError error(Kind::phonemizationFailed, "Quenlet phonemization failed: " + message);
  error.text_ = message;
  return error;
}

QuenletError QuenletError::inputProcessingFailed(const std::string& message) {
  QuenletError error(Kind::inputProcessingFailed, "Quenlet input processing failed: " + message);
  error.text_ = message;
  return error;
}

QuenletError QuenletError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
  QuenletError error(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                                 " frames exceeds the largest bucket (" + std::to_string(maxFrames) +
                                                 "); shorten the input chunk.");
  error.frames_ = frames;
  error.maxFrames_ = maxFrames;
  return error;
}

QuenletError QuenletError::predictionFailed(const std::string& message) {
  QuenletError error(Kind::predictionFailed, "Quenlet CoreML prediction failed: " + message);
  error.text_ = message;
  return error;
}

QuenletError QuenletError::notInitialized() {
  return QuenletError(Kind::notInitialized, "Quenlet backend is not initialized; call initialize() first.");
}

}  // namespace kestrelvox
