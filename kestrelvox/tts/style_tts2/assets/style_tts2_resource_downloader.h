#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "kestrelvox/download/download_config.h"

namespace kestrelvox {

// Puts what the StyleTTS2 engine needs into the synthesizers' cache,
// downloading only what is missing or incomplete (an interrupted download
// counts as missing): the eight base bundles and the token buckets in
// <root>/styletts2, the English grapheme-to-phoneme files in <root>/kokoro,
// and the pronunciation lexicon, always in the default root's kokoro folder,
// where the English front end reads it. <root> is the caller's folder or
// TtsCacheDirectory::defaultCacheRoot(). Hub failures are reported as
// StyleTTS2Error::downloadFailed; a cancellation passes through unchanged.
struct StyleTTS2ResourceDownloader {
  StyleTTS2ResourceDownloader() = delete;

  // The folder of the base bundles.
  static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                   const DownloadProgressHandler& progressHandler = {},
                                                   std::stop_token stop = {});
  // Both bundles of bucket `t` (64, 128 or 256) in `folder` (the base
  // bundles' folder); any other size throws noBucketAvailable(t).
  static void ensureBucket(int t, const std::filesystem::path& folder, std::stop_token stop = {});
  static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                              const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // The folder that holds "us_lexicon_cache.json" (created even when the
  // download then fails).
  static std::filesystem::path ensureLexiconCache(std::stop_token stop = {});
};

}  // namespace kestrelvox
