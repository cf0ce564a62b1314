#pragma once

#include <stdexcept>
#include <string>

namespace kestrelvox {

// Errors of the diarization family (also raised by the engine's aligned
// buffer pool). what() is the user-readable description. Header-only, so the
// engine foundation can raise it without linking the diarizer.
class DiarizerError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static DiarizerError processingFailed(std::string message) {
    return DiarizerError(Kind::processingFailed, std::move(message));
  }
  static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed); }
  static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
  static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
  // With what is wrong, e.g. which sample is not finite.
  static DiarizerError invalidAudioData(std::string message) {
    return DiarizerError(Kind::invalidAudioData, std::move(message));
  }
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

  Kind kind() const noexcept { return kind_; }
  // The payload of processingFailed and of invalidAudioData when given one;
  // empty for the other cases.
  const std::string& message() const noexcept { return message_; }

  static std::string describe(Kind kind, const std::string& message = {}) {
    switch (kind) {
      case Kind::processingFailed: return "Processing failed: " + message;
      case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
      case Kind::modelDownloadFailed: return "Failed to download required models.";
      case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
      case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
      case Kind::invalidAudioData:
        return message.empty() ? "Invalid audio data provided." : "Invalid audio data provided: " + message;
      case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
      case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    return {};
  }

  friend bool operator==(const DiarizerError& a, const DiarizerError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  explicit DiarizerError(Kind kind, std::string message = {})
      : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace kestrelvox
