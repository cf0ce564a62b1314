#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvox {

// Errors of the Cohere family. Every case carries one message; what() is the
// case's fixed prefix immediately followed by it.
class CohereAsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static CohereAsrError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
  static CohereAsrError encodingFailed(std::string message) { return {Kind::encodingFailed, std::move(message)}; }
  static CohereAsrError decodingFailed(std::string message) { return {Kind::decodingFailed, std::move(message)}; }
  static CohereAsrError invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
  static CohereAsrError generationFailed(std::string message) { return {Kind::generationFailed, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The user-readable description; the same text as what().
  std::string errorDescription() const { return what(); }

  static std::string describe(Kind kind, const std::string& message) {
    switch (kind) {
      case Kind::modelNotFound: return "Model not found: " + message;
      case Kind::encodingFailed: return "Encoding failed: " + message;
      case Kind::decodingFailed: return "Decoding failed: " + message;
      case Kind::invalidInput: return "Invalid input: " + message;
      case Kind::generationFailed: return "Generation failed: " + message;
    }
    return message;
  }

  friend bool operator==(const CohereAsrError& a, const CohereAsrError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  CohereAsrError(Kind kind, std::string message)
      : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace kestrelvox
