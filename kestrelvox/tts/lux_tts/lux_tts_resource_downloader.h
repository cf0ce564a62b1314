#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"

namespace kestrelvox {

// Puts the LuxTTS model folder, <root>/luxtts, into place: the variant's text
// encoder and decoder, both vocoders, "tokens.txt" and "config.json".
// <root> is the caller's folder or TtsCacheDirectory::defaultCacheRoot().
// A file missing or left incomplete by an interrupted download brings the
// hub download; hub failures become LuxTtsError::downloadFailed, a
// cancellation passes through unchanged.
struct LuxTtsResourceDownloader {
  LuxTtsResourceDownloader() = delete;

  // The model folder.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                            const std::string& variant,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
};

}  // namespace kestrelvox
