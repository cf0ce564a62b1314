#include "platform/sys/cancellation.h"

namespace platform::sys {

bool isCancellation(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  // A cause chain is finite by construction; the bound only guards against a
  // cycle built by misuse.
  for (int depth = 0; current && depth < 64; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const CancellationError&) {
      return true;
    } catch (const std::exception& failure) {
      const auto* aware = dynamic_cast<const CancellationAware*>(&failure);
      if (aware != nullptr && aware->representsCancellation()) return true;
      const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
      current = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace platform::sys
