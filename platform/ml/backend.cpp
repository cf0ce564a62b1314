#include "platform/ml/backend.h"

#include "platform/ml/ml_error.h"

namespace platform::ml {

void Backend::compile(const std::filesystem::path& package, const std::filesystem::path&) const {
  throw ModelLoadError(ModelLoadError::Kind::unsupported,
                       "Backend '" + name() + "' cannot compile model package " + package.string());
}

}  // namespace platform::ml
