#pragma once

#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// Loads the compiled bundle `name` of `folder` for a synthesizer's model
// store, reporting failures in the engine's own errors: nothing at the path
// throws `fileNotFound(name)`; a failed load throws `corrupted(name, the
// error's text)`, except a cancellation, which passes through unchanged.
// Logs "Loaded <name>" at info level through `logger` when one is given.
template <typename FileNotFound, typename Corrupted>
platform::ml::Model loadTtsBundle(const std::filesystem::path& folder, const std::string& name,
                                  const platform::ml::ModelConfiguration& configuration, FileNotFound fileNotFound,
                                  Corrupted corrupted, const AppLogger* logger = nullptr, std::stop_token stop = {}) {
  const std::filesystem::path path = folder / name;
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) throw fileNotFound(name);
  platform::ml::Model model = [&] {
    try {
      return platform::ml::Model::load(path, configuration, stop);
    } catch (const std::exception& error) {
      if (isCancellation(std::current_exception())) throw;
      throw corrupted(name, std::string(error.what()));
    }
  }();
  if (logger != nullptr) logger->info("Loaded " + name);
  return model;
}

}  // namespace kestrelvox
