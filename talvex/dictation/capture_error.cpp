#include "talvex/dictation/capture_error.h"

namespace talvex {

namespace {

const char* describe(CaptureError::Case kind) {
  switch (kind) {
    case CaptureError::Case::permission:
      return "Allow microphone access in System Settings → Privacy & Security → Microphone.";
    case CaptureError::Case::start:
      return "Could not start the microphone. Check your input device.";
  }
  return "";
}

}  // namespace

CaptureError::CaptureError(Case kind) : std::runtime_error(describe(kind)), case_(kind) {}

}  // namespace talvex
