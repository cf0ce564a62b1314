#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvox {

// The error the text-to-speech layer shares. what() is the description.
class TTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& message);
  static TTSError corruptedModel(const std::string& name);
  static TTSError modelNotFound(const std::string& nameOrPath);
  static TTSError processingFailed(const std::string& message);

  Kind kind() const { return kind_; }
  // The text the case carries (message, model name or path).
  const std::string& payload() const { return payload_; }
  std::string errorDescription() const { return what(); }

 private:
  TTSError(Kind kind, std::string payload, const std::string& description);

  Kind kind_;
  std::string payload_;
};

}  // namespace kestrelvox
