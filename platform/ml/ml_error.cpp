#include "platform/ml/ml_error.h"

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

}  // namespace platform::ml
