#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelvox {

// Every failure of the Supertonic-3 engine. what() is the description.
class Supertonic3Error : public std::runtime_error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static Supertonic3Error modelFileNotFound(const std::string& name);
  static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
  static Supertonic3Error downloadFailed(const std::string& message);
  static Supertonic3Error unsupportedLanguage(const std::string& code);
  static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
  static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, std::vector<std::int64_t> expected,
                                                  std::vector<std::int64_t> got);
  static Supertonic3Error unicodeIndexerLoadFailed(const std::string& message);
  static Supertonic3Error configLoadFailed(const std::string& message);
  static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
  static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
  static Supertonic3Error notInitialized();
  static Supertonic3Error emptyText();

  Kind kind() const { return kind_; }
  // The first text payload: the file name, message, language code, path,
  // component or stage.
  const std::string& text() const { return text_; }
  const std::string& underlying() const { return underlying_; }
  // The shapes of invalidTensorShape.
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }
  // The dimensions of voiceStyleShapeMismatch.
  const std::vector<std::int64_t>& expectedDims() const { return expectedDims_; }
  const std::vector<std::int64_t>& gotDims() const { return gotDims_; }
  std::int64_t charCount() const { return charCount_; }
  std::int64_t maxLength() const { return maxLength_; }

 private:
  Supertonic3Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::string text_, underlying_, expected_, got_;
  std::vector<std::int64_t> expectedDims_, gotDims_;
  std::int64_t charCount_ = 0;
  std::int64_t maxLength_ = 0;
};

}  // namespace kestrelvox
