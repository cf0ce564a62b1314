#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrelvox {

// Every failure of the Quenlet engine. what() is the description.
class QuenletError : public std::runtime_error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    phonemizationFailed,
    inputProcessingFailed,
    durationOverflow,
    predictionFailed,
    notInitialized,
  };

  static QuenletError downloadFailed(const std::string& message);
  static QuenletError modelFileNotFound(const std::string& fileName);
  static QuenletError corruptedModel(const std::string& fileName, const std::string& underlying);
  static QuenletError phonemizationFailed(const std::string& message);
  static QuenletError inputProcessingFailed(const std::string& message);
  static QuenletError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
  static QuenletError predictionFailed(const std::string& message);
  static QuenletError notInitialized();

  Kind kind() const { return kind_; }
  // The text payload: the message or the file name.
  const std::string& text() const { return text_; }
  const std::string& underlying() const { return underlying_; }
  std::int64_t frames() const { return frames_; }
  std::int64_t maxFrames() const { return maxFrames_; }

 private:
  QuenletError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::string text_, underlying_;
  std::int64_t frames_ = 0;
  std::int64_t maxFrames_ = 0;
};

}  // namespace kestrelvox
