#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"

namespace kestrelvox {

// Puts the Supertonic-3 files into <root>/supertonic-3, where <root> is the
// caller's folder or TtsCacheDirectory::defaultCacheRoot(): the compiled
// models and companion files of one vector-estimator option, downloaded
// together when any of them is missing or incomplete (an interrupted
// download counts as missing), and the voice-style files, one voice at a
// time on request. Hub failures are reported as
// Supertonic3Error::downloadFailed; a cancellation passes through unchanged.
struct Supertonic3ResourceDownloader {
  Supertonic3ResourceDownloader() = delete;

  // The Supertonic-3 folder, once every required file of `veVariant`
  // (Supertonic3VectorEstimator::downloadVariant) is there.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                            const std::optional<std::string>& veVariant,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});

  // The voice's file, fetched alone when it is not there yet.
  static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                  const std::optional<std::filesystem::path>& directory,
                                                  const DownloadProgressHandler& progressHandler = {},
                                                  std::stop_token stop = {});

  // downloadVoiceStyle, then Supertonic3VoiceStyle::load; errors of either
  // pass through.
  static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                              const std::optional<std::filesystem::path>& directory,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});
};

}  // namespace kestrelvox
