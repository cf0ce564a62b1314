#include "platform/ml/ml_error.h"

#include "platform/sys/cancellation.h"

namespace platform::ml {

const char* toString(ModelLoadError::Kind kind) {
  switch (kind) {
    case ModelLoadError::Kind::missingBundle: return "missingBundle";
    case ModelLoadError::Kind::corruptBundle: return "corruptBundle";
    case ModelLoadError::Kind::unsupported: return "unsupported";
    case ModelLoadError::Kind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::optional<ModelLoadError::Kind> loadErrorKind(const std::exception& error) {
  if (const auto* e = dynamic_cast<const ModelLoadError*>(&error)) return e->kind();
  if (dynamic_cast<const platform::sys::CancellationError*>(&error) != nullptr) return ModelLoadError::Kind::cancelled;
  return std::nullopt;
}

}  // namespace platform::ml
