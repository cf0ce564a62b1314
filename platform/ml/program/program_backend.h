#pragma once

#include <memory>
#include <string_view>

#include "platform/ml/backend.h"

namespace platform::ml::program {

inline constexpr std::string_view kBackendName = "ml-program";

// The backend that runs compiled ML-program bundles on the CPU. The layer's
// registry consults it after every registered backend.
std::shared_ptr<const Backend> makeBackend();

}  // namespace platform::ml::program
