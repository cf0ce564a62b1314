#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrelvox {

// Every failure of the LuxTTS engine. what() is the description.
class LuxTtsError : public std::runtime_error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    tokenizerFailed,
    invalidPromptAudio,
    inputTooLong,
    degenerateDuration,
    inferenceFailed,
    notInitialized,
  };

  static LuxTtsError downloadFailed(const std::string& message);
  static LuxTtsError modelFileNotFound(const std::string& fileName);
  static LuxTtsError corruptedModel(const std::string& fileName, const std::string& underlying);
  static LuxTtsError tokenizerFailed(const std::string& message);
  static LuxTtsError invalidPromptAudio(const std::string& message);
  static LuxTtsError inputTooLong(const std::string& message);
  static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
  static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
  static LuxTtsError notInitialized();

  Kind kind() const { return kind_; }
  // The message, file name or stage.
  const std::string& text() const { return text_; }
  // The underlying error's text of corruptedModel and inferenceFailed.
  const std::string& underlying() const { return underlying_; }
  std::int64_t featuresLength() const { return featuresLength_; }
  std::int64_t tokensCount() const { return tokensCount_; }

 private:
  LuxTtsError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::string text_, underlying_;
  std::int64_t featuresLength_ = 0;
  std::int64_t tokensCount_ = 0;
};

}  // namespace kestrelvox
