#pragma once

#include <stdexcept>
#include <string>

#include "platform/ml/program/program.h"

namespace platform::ml::program {

// A fault found while reading a bundle's parts, classified for recovery:
// `corrupt` (truncated or inconsistent files: downloading the bundle again may
// cure it) or `unsupported` (valid input this runtime cannot handle: never
// cured by downloading again). what() is the detail without the bundle's
// name; the bundle reader adds the name and, for program text, the file.
class ProgramError : public std::runtime_error {
 public:
  enum class Kind { corrupt, unsupported };

  ProgramError(Kind kind, const std::string& detail, SourceLocation location = {})
      : std::runtime_error(detail), kind_(kind), location_(location) {}

  Kind kind() const noexcept { return kind_; }
  // Line and column in model.mil; line 0 when the fault is not in the text.
  SourceLocation location() const noexcept { return location_; }

 private:
  Kind kind_;
  SourceLocation location_;
};

[[noreturn]] inline void corrupt(const std::string& detail) { throw ProgramError(ProgramError::Kind::corrupt, detail); }

}  // namespace platform::ml::program
