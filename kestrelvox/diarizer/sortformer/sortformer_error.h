#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvox {

// The error of the Sortformer diarizers. what() is the description.
class SortformerError : public std::runtime_error {
 public:
  enum class Kind {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(std::string message) { return {Kind::modelLoadFailed, std::move(message)}; }
  static SortformerError preprocessorFailed(std::string message) {
    return {Kind::preprocessorFailed, std::move(message)};
  }
  static SortformerError inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }
  static SortformerError invalidState(std::string message) { return {Kind::invalidState, std::move(message)}; }
  static SortformerError configurationError(std::string message) {
    return {Kind::configurationError, std::move(message)};
  }
  static SortformerError insufficientChunkLength(std::string message) {
    return {Kind::insufficientChunkLength, std::move(message)};
  }
  static SortformerError insufficientPredsLength(std::string message) {
    return {Kind::insufficientPredsLength, std::move(message)};
  }
  static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
  static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }
  // With what is wrong, e.g. which sample is not finite.
  static SortformerError invalidAudioData(std::string message) { return {Kind::invalidAudioData, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The text payload; empty for notInitialized and a bare invalidAudioData.
  const std::string& message() const noexcept { return message_; }

  static std::string describe(Kind kind, const std::string& message);

 private:
  SortformerError(Kind kind, std::string message)
      : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace kestrelvox
