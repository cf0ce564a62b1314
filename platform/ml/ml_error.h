#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/sys/cancellation.h"

namespace platform::ml {

// The runtime's own error: a refused array, an invalid input, a failed
// prediction. what() is the message.
class MLError : public std::runtime_error {
 public:
  enum class Code {
    generic,
    invalidArgument,   // bad shape, strides, offset or value
    featureType,       // a feature of the wrong type or shape
    missingFeature,    // a required input is absent
    allocationFailed,  // memory could not be obtained
    predictionFailed,  // the backend failed while predicting
    io,                // a file could not be read or written
  };

  MLError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit MLError(const std::string& message) : MLError(Code::generic, message) {}

  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Why a compiled bundle could not be loaded (or a package compiled).
class ModelLoadError : public std::runtime_error, public platform::sys::CancellationAware {
 public:
  enum class Kind {
    missingBundle,  // no folder at the path
    corruptBundle,  // the folder is not a valid compiled bundle (no coremldata.bin, unreadable parts)
    unsupported,    // a valid bundle that no execution backend on this platform can run
    cancelled,      // the load was cancelled
  };

  ModelLoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  bool representsCancellation() const noexcept override { return kind_ == Kind::cancelled; }

 private:
  Kind kind_;
};

// "missingBundle", "corruptBundle", "unsupported", "cancelled".
const char* toString(ModelLoadError::Kind kind);

// The load-error kind of an error thrown by Model::load or compileModel:
// its ModelLoadError kind, `cancelled` for platform::sys::CancellationError,
// none for anything else (for example an I/O or runtime error).
std::optional<ModelLoadError::Kind> loadErrorKind(const std::exception& error);

}  // namespace platform::ml
