#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/tts/quenlet/quenlet_variant.h"

namespace kestrelvox {

// Finds a Quenlet variant's nine compiled bundles (the encoder and one
// synthesizer per frame bucket) in <base>/quenlet-v2-coreml/<variant>, or
// downloads the repository's required files there when any is missing or
// incomplete (an interrupted download counts as missing). <base> is the
// caller's folder or TtsCacheDirectory::defaultCacheRoot().
struct QuenletResourceDownloader {
  QuenletResourceDownloader() = delete;

  // The repository folder. Hub failures become QuenletError::downloadFailed;
  // a cancellation and the file system's errors in making the default root
  // pass through unchanged.
  static std::filesystem::path ensureModels(QuenletVariant variant,
                                            const std::optional<std::filesystem::path>& directory,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
};

}  // namespace kestrelvox
