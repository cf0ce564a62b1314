#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
  Supertonic3Error error(Kind::modelFileNotFound, "Supertonic3 model file not found: " + name);
  error.text_ = name;
  return error;
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
  Supertonic3Error error(Kind::corruptedModel,
                         "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")");
  error.text_ = name;
  error.underlying_ = underlying;
  return error;
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& message) {
  Supertonic3Error error(Kind::downloadFailed, "Supertonic3 download failed: " + message);
  error.text_ = message;
  return error;
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
  std::string available;
  for (const std::string_view language : Supertonic3Constants::availableLanguages) {
    if (!available.empty()) available += ", ";
    available += language;
  }
  Supertonic3Error error(Kind::unsupportedLanguage,
                         "Supertonic3 unsupported language '" + code + "'. Available: " + available);
  error.text_ = code;
  return error;
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
  Supertonic3Error error(Kind::voiceStyleLoadFailed,
                         "Supertonic3 voice style load failed at " + path + ": " + underlying);
  error.text_ = path;
  error.underlying_ = underlying;
  return error;
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
  Supertonic3Error error(Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + component +
                                                            " shape mismatch: expected " +
                                                            platform::ml::formatShape(expected) + ", got " +
                                                            platform::ml::formatShape(got));
  error.text_ = component;
  error.expectedDims_ = std::move(expected);
  error.gotDims_ = std::move(got);
  return error;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& message) {
  Supertonic3Error error(Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + message);
  error.text_ = message;
  return error;
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& message) {
  Supertonic3Error error(Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + message);
  error.text_ = message;
  return error;
}

Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
  Supertonic3Error error(Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                                " chars; max chunk length is " + std::to_string(maxLength) + ".");
  error.charCount_ = charCount;
  error.maxLength_ = maxLength;
  return error;
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
  Supertonic3Error error(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying);
  error.text_ = stage;
  error.underlying_ = underlying;
  return error;
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
  Supertonic3Error error(Kind::invalidTensorShape,
                         "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
  error.text_ = stage;
  error.expected_ = expected;
  error.got_ = got;
  return error;
}

Supertonic3Error Supertonic3Error::notInitialized() {
  return Supertonic3Error(Kind::notInitialized,
                          "Supertonic3 manager has not been initialized. Call initialize() first.");
}

Supertonic3Error Supertonic3Error::emptyText() {
  return Supertonic3Error(Kind::emptyText, "Supertonic3 received empty text after normalization.");
}

}  // namespace kestrelvox
