#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"

namespace kestrelvox {

// Makes sure the files a Kokoro synthesizer needs are on local disk,
// fetching what is missing from the model hub, and says where they are. A
// file counts as present as soon as something exists at its path; single
// files are fetched whole, without retry, and written atomically. The
// models root is the caller's folder or TtsCacheDirectory's "Models". Every
// operation blocks; `stop` reaches the hub calls, and a cancellation always
// passes through unchanged.
struct KokoroAneResourceDownloader {
  KokoroAneResourceDownloader() = delete;

  static constexpr const char* modelsSubdirectory = "Models";

  // The variant's repository folder, after the cache repair of legacy stage
  // bundles; downloads the repository when a required file is missing.
  // Throws the repair's, the cache root's or the hub's error.
  static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                            const std::optional<std::filesystem::path>& directory,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
  // The "g2p" folder with both pinyin tables; a table that cannot be fetched
  // or does not parse throws (nothing of it is kept).
  static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                 const DownloadProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});
  // The "g2p" folder with the three segmenter tables, or none (logged).
  static std::optional<std::filesystem::path> ensureMandarinHmmTables(const std::filesystem::path& repoDirectory,
                                                                      std::stop_token stop = {});
  // The "g2pw" folder with the polyphone model's two text files and its
  // bundle (which only ensureModels fetches), or none (logged).
  static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory,
                                                                 std::stop_token stop = {});
  // The English grapheme-to-phoneme models in the root's "kokoro" folder.
  static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                              const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // The "kokoro" folder holding "us_lexicon_cache.json", or none (logged).
  static std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory,
                                                                    std::stop_token stop = {});
  // The local packed file of a voice, fetched (English: or converted from
  // the JSON form) when missing. Throws KokoroAneError: downloadFailed for a
  // name with nothing usable or when no answer came, voiceNotFound for an
  // answer without the voice.
  static std::filesystem::path ensureVoicePack(const std::string& name, const std::filesystem::path& repoDirectory,
                                               KokoroAneVariant variant, std::stop_token stop = {});
};

}  // namespace kestrelvox
