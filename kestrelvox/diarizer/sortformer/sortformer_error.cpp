#include "kestrelvox/diarizer/sortformer/sortformer_error.h"

namespace kestrelvox {

std::string SortformerError::describe(Kind kind, const std::string& message) {
  switch (kind) {
    case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message;
    case Kind::preprocessorFailed: return "Preprocessor failed: " + message;
    case Kind::inferenceFailed: return "Inference failed: " + message;
    case Kind::invalidState: return "Invalid state: " + message;
    case Kind::configurationError: return "Configuration error: " + message;
    case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message;
    case Kind::insufficientPredsLength: return "Insufficient preds length: " + message;
    case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
      return message.empty() ? "Invalid audio data provided." : "Invalid audio data provided: " + message;
  }
  return message;
}

}  // namespace kestrelvox
