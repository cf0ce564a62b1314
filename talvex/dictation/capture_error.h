#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace talvex {

// Why the microphone did not start; what() is the text the user sees.
// Compared and hashed by case.
class CaptureError : public std::runtime_error {
 public:
  enum class Case { permission, start };

  // Microphone access was refused.
  static CaptureError permission() { return CaptureError(Case::permission); }
  // The input could not start recording.
  static CaptureError start() { return CaptureError(Case::start); }

  Case kind() const { return case_; }
  bool operator==(const CaptureError& other) const { return case_ == other.case_; }

 private:
  explicit CaptureError(Case kind);

  Case case_;
};

}  // namespace talvex

template <>
struct std::hash<talvex::CaptureError> {
  std::size_t operator()(const talvex::CaptureError& error) const noexcept {
    return std::hash<int>()(static_cast<int>(error.kind()));
  }
};
