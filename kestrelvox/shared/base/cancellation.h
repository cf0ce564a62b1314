#pragma once

#include "platform/sys/cancellation.h"

// The engine's names for the cancellation convention of platform/sys: a
// cancelled operation throws `CancellationError`, and `isCancellation` is the
// one test for whether a failure is a cancellation.
namespace kestrelvox {

using platform::sys::CancellationError;
using platform::sys::checkCancellation;
using platform::sys::isCancellation;

}  // namespace kestrelvox
