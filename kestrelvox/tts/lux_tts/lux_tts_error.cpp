#include "kestrelvox/tts/lux_tts/lux_tts_error.h"

namespace kestrelvox {

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
  LuxTtsError error(Kind::downloadFailed, "LuxTTS model download failed: " + message);
  error.text_ = message;
  return error;
}

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& fileName) {
  LuxTtsError error(Kind::modelFileNotFound, "LuxTTS model file not found: " + fileName);
  error.text_ = fileName;
  return error;
}

LuxTtsError LuxTtsError::corruptedModel(const std::string& fileName, const std::string& underlying) {
  LuxTtsError error(Kind::corruptedModel, "LuxTTS model " + fileName + " failed to load: " + underlying);
  error.text_ = fileName;
  error.underlying_ = underlying;
  return error;
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
  LuxTtsError error(Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + message);
  error.text_ = message;
  return error;
}

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
  LuxTtsError error(Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message);
  error.text_ = message;
  return error;
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
  LuxTtsError error(Kind::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message);
  error.text_ = message;
  return error;
}

LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
  LuxTtsError error(Kind::degenerateDuration,
                    "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) +
                        " < token count " + std::to_string(tokensCount) +
                        " yields < 1 frame per token, which would collapse every frame onto the pad slot "
                        "(prompt too short or too many tokens)");
  error.featuresLength_ = featuresLength;
  error.tokensCount_ = tokensCount;
  return error;
}

LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
  LuxTtsError error(Kind::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying);
  error.text_ = stage;
  error.underlying_ = underlying;
  return error;
}

LuxTtsError LuxTtsError::notInitialized() {
  return LuxTtsError(Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first.");
}

}  // namespace kestrelvox
