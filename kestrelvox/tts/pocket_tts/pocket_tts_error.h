#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvox {

// Every failure of the PocketTTS engine. A resource that should have been
// loaded but is absent is modelNotFound with a whole sentence naming it; a
// computation that cannot go on is processingFailed. what() is the
// description.
class PocketTTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(const std::string& message);
  static PocketTTSError corruptedModel(const std::string& name);
  static PocketTTSError modelNotFound(const std::string& sentence);
  static PocketTTSError processingFailed(const std::string& message);

  Kind kind() const { return kind_; }
  // The string the case carries.
  const std::string& text() const { return text_; }

 private:
  PocketTTSError(Kind kind, std::string text, const std::string& description)
      : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace kestrelvox
