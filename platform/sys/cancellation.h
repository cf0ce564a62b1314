#pragma once

#include <exception>
#include <stdexcept>
#include <stop_token>

// Cancellation convention of every layer.
//
// A cancellable operation takes a `std::stop_token` (usually its last
// parameter, defaulted to an empty token that never stops) and calls
// `checkCancellation(token)` wherever it may stop: before each unit of work,
// between model calls, inside long loops at a coarse stride. A cancelled
// operation throws `CancellationError`; callers that must clean up catch it,
// clean up and rethrow.
//
// Some layers report a stop in their own error type (a transfer's cancel
// code, a model load of kind cancelled). Those types derive from
// `CancellationAware`, so `isCancellation` recognises them without this
// layer knowing the layers above it.
namespace platform::sys {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("CancellationError") {}
};

// Throws CancellationError when a stop was requested on `token`.
inline void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

// Mixed into an error type of another layer that stands for a cancellation
// in some of its cases.
class CancellationAware {
 public:
  virtual ~CancellationAware() = default;
  virtual bool representsCancellation() const noexcept = 0;
};

// True when `error`, or a cause nested in it (std::nested_exception, at any
// depth), is a CancellationError or a CancellationAware error that represents
// a cancellation. False for an empty pointer and for anything that is not a
// std::exception.
bool isCancellation(const std::exception_ptr& error);

}  // namespace platform::sys
