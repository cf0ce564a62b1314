// Variants of the multilingual models on the model hub and their local cache.

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <system_error>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
  static constexpr std::array<std::string_view, 6> latin = {"en", "es", "fr", "it", "pt", "de"};
  const std::string lower = lowercasedAscii(languageCode);
  for (const std::string_view prefix : latin) {
    if (lower.starts_with(prefix)) return "latin";
  }
  return "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                                                            const std::filesystem::path& metadataPath) {
  try {
    const NemotronMultilingualStreamingConfig config(metadataPath);
    std::ifstream file(tokenizerPath, std::ios::binary);
    if (!file) return false;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (!file && !file.eof()) return false;
    const nlohmann::json vocabulary = platform::sys::parseJsonOrDiscarded(bytes.str());
    if (!vocabulary.is_object()) return false;
    for (const auto& [key, piece] : vocabulary.items()) {
      if (!piece.is_string()) return false;
    }
    for (const auto& [key, piece] : vocabulary.items()) {
      if (piece.get_ref<const std::string&>() != "<blank>") continue;
      const std::optional<std::int64_t> id = parseInt64(key);
      if (id && *id != config.blankIdx) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

std::filesystem::path StreamingNemotronMultilingualAsrManager::downloadVariant(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& root,
    const DownloadProgressHandler& progressHandler) {
  namespace fs = std::filesystem;
  const AppLogger logger("NemotronMultilingualStreaming");
  const std::string subfolder = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
  const fs::path repoFolder =
      root ? *root / Repo::nemotronMultilingual.folderName() : defaultModelsDirectory(Repo::nemotronMultilingual);
  const fs::path variant = repoFolder / fs::path(subfolder);
  const fs::path metadata = variant / "metadata.json";
  const fs::path tokenizer = variant / "tokenizer.json";

  // Packages are compiled on the machine from what the bundles hold
  // already; only the compiled bundles are fetched.
  const auto hubDownload = [&] {
    ModelHub::download(
        Repo::nemotronMultilingual, subfolder, repoFolder, DownloadConfig::defaults(), progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
  };

  std::error_code error;
  if (fs::exists(metadata, error)) {
    if (!tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
      logger.info("Using cached multilingual variant at " + variant.string());
      return variant;
    }
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    fs::path backup = tokenizer;
    backup += ".corrupt";
    fs::remove(backup, error);
    fs::rename(tokenizer, backup);
    try {
      hubDownload();
    } catch (...) {
      const std::string description = localizedDescription(std::current_exception());
      fs::remove(tokenizer, error);
      fs::rename(backup, tokenizer, error);
      logger.warning("Could not re-download tokenizer.json (" + description + "); keeping the cached copy");
      return variant;
    }
    fs::remove(backup, error);
    logger.info("Repaired tokenizer.json for " + subfolder);
    return variant;
  }

  logger.info("Downloading multilingual variant " + subfolder + " (.mlmodelc only)...");
  try {
    hubDownload();
  } catch (...) {
    // The metadata file marks a variant as complete; one that arrived
    // before the failure would make every later call take the half-filled
    // folder for a cached variant. Without it the next call resumes, and
    // the files already here are not fetched again.
    fs::remove(metadata, error);
    throw;
  }
  return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& root,
    std::optional<platform::ml::ModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
  return preloadShared(downloadVariant(languageCode, chunkMs, root, progressHandler), std::move(configuration));
}

}  // namespace kestrelvox
