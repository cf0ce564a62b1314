#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrelvox {

// Every failure of the StyleTTS2 engine. what() is the description.
class StyleTTS2Error : public std::runtime_error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  static StyleTTS2Error modelFileNotFound(const std::string& name);
  static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
  static StyleTTS2Error downloadFailed(const std::string& message);
  static StyleTTS2Error unsupportedReferenceAudio(const std::string& message);
  static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
  static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
  static StyleTTS2Error phonemizationFailed(const std::string& message);
  static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                           const std::string& got);
  static StyleTTS2Error notInitialized();

  Kind kind() const { return kind_; }
  // The text payloads: the file, model, message or stage text; the
  // underlying error's text; the expected and the actual shape.
  const std::string& text() const { return text_; }
  const std::string& underlying() const { return underlying_; }
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }
  std::int64_t tokenCount() const { return tokenCount_; }
  std::int64_t maxLength() const { return maxLength_; }

 private:
  StyleTTS2Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::string text_, underlying_, expected_, got_;
  std::int64_t tokenCount_ = 0;
  std::int64_t maxLength_ = 0;
};

}  // namespace kestrelvox
