#pragma once

#include <stdexcept>
#include <stop_token>

// Cancellation convention of the engine.
//
// A cancellable operation takes a `std::stop_token` (usually its last
// parameter, defaulted to an empty token that never stops) and calls
// `checkCancellation(token)` wherever it may stop: before each unit of work,
// between model calls, inside long loops at a coarse stride. A cancelled
// operation throws `CancellationError`; callers that must clean up catch it,
// clean up and rethrow. Nothing else signals cancellation.
namespace kestrelvox {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("CancellationError") {}
};

// Throws CancellationError when a stop was requested on `token`.
inline void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

}  // namespace kestrelvox
