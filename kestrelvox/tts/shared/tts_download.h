#pragma once

#include <exception>
#include <string>

#include "kestrelvox/shared/base/cancellation.h"

namespace kestrelvox {

// Runs a download of a synthesizer's downloader: a failure becomes the
// engine's error `failed(the failure's text)`, except a cancellation, which
// passes through unchanged.
template <typename Call, typename Failed>
void runTtsDownload(Call call, Failed failed) {
  try {
    call();
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw failed(std::string(error.what()));
  }
}

}  // namespace kestrelvox
