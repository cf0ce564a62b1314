#include "platform/ml/backend_registry.h"

#include <algorithm>
#include <mutex>

namespace platform::ml {

namespace {
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<const Backend>> backends;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void registerBackend(std::shared_ptr<const Backend> backend) {
  if (!backend) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string name = backend->name();
  for (auto& b : r.backends) {
    if (b->name() == name) {
      b = std::move(backend);
      return;
    }
  }
  r.backends.push_back(std::move(backend));
}

bool unregisterBackend(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.backends.begin(), r.backends.end(), [&](const auto& b) { return b->name() == name; });
  if (it == r.backends.end()) return false;
  r.backends.erase(it);
  return true;
}

std::vector<std::shared_ptr<const Backend>> registeredBackends() {
  auto& r = registry();
  std::vector<std::shared_ptr<const Backend>> backends;
  {
    std::lock_guard lock(r.mutex);
    backends = r.backends;
  }
  backends.push_back(programBackend());
  return backends;
}

}  // namespace platform::ml
