#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/ml/backend.h"

// The registry Model::load consults. It lives in the top target of the
// model-runtime layer (platform_ml), which links the ML-program library, so
// that the library itself builds only on the layer's types.
namespace platform::ml {

// Adds a backend at the end of the list; one with the same name is replaced in place.
void registerBackend(std::shared_ptr<const Backend> backend);
// Removes the backend of that name; false when there is none.
bool unregisterBackend(std::string_view name);
// The registered backends in order, followed by the ML-program backend
// (platform/ml/program), which runs real compiled bundles and so comes after
// every backend that tests or fixtures register.
std::vector<std::shared_ptr<const Backend>> registeredBackends();

// The ML-program backend; defined by the ML-program library
// (platform/ml/program), which platform_ml links.
std::shared_ptr<const Backend> programBackend();

}  // namespace platform::ml
