#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/pocket_tts_types.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

namespace kestrelvox {

// Puts what a PocketTTS engine needs into the local cache, fetching only
// what is missing: a language pack (v2.1/<language> of the repository) for
// one precision and placement, preset voices on demand, the Mimi encoders
// of voice cloning, and the small files older cached packs lack.
//
// Local layout: <base>/Models/pocket-tts mirrors the repository (base = the
// caller's folder, else the synthesizers' cache root); a pack lands in
// <repository folder>/v2.1/<language>, its language root. Single files are
// kept only when their own reader accepts the body; one that fails is not
// written and counts as a failed fetch. Every call blocks; `stop` reaches
// the hub.
struct PocketTtsResourceDownloader {
  PocketTtsResourceDownloader() = delete;

  // The language root, with every required item of the placement present.
  static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                            const std::optional<std::filesystem::path>& directory,
                                            PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
  // A preset voice, fetched into constants_bin when it is not there.
  static PocketTtsVoiceData ensureVoice(const std::string& voiceName, PocketTtsLanguage language,
                                        const std::filesystem::path& languageRoot, std::stop_token stop = {});
  // The shared encoder bundle (repository folder/mimi_encoderv2.mlmodelc).
  static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                                 std::stop_token stop = {});
  // The pack's own encoder bundle; none when it cannot be had (the shared
  // encoder serves then). Throws only a cancellation.
  static std::optional<std::filesystem::path> ensurePackMimiEncoder(
      PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory, std::stop_token stop = {});

  // True when a pack download leaves the repository path out: Finder
  // litter, the verification clip, uncompiled packages, bundles the
  // placement does not need, and the legacy "constants" folder.
  static bool shouldSkipAsset(const std::string& path, const std::set<std::string>& required);

  // <base>/Models/pocket-tts.
  static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
};

}  // namespace kestrelvox
