#include "kestrelvox/tts/supertonic3/assets/supertonic3_resource_downloader.h"

#include <string>

#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/shared/tts_download.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("Supertonic3ResourceDownloader");
  return instance;
}

fs::path baseFolder(const std::optional<fs::path>& directory) {
  return directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
}

// Runs a hub call; its failure becomes downloadFailed(prefix + its text),
// a cancellation passes through.
template <typename Call>
void downloading(const std::string& prefix, Call call) {
  runTtsDownload(call, [&prefix](const std::string& text) { return Supertonic3Error::downloadFailed(prefix + text); });
}

}  // namespace

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
  const fs::path base = baseFolder(directory);
  const fs::path folder = base / Repo::supertonic3.folderName();
  if (ModelCache::incompleteFiles(folder, ModelNames::Supertonic3::requiredFiles(veVariant)).empty()) {
    logger().info("Supertonic-3 assets found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  downloading("", [&] {
    ModelHub::download(Repo::supertonic3, base, veVariant, {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt, stop);
  });
  return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  const fs::path folder = baseFolder(directory) / Repo::supertonic3.folderName();
  const std::string repositoryPath = fileName(voice);
  const fs::path file = folder / repositoryPath;
  const std::string name(rawValue(voice));
  std::error_code ignored;
  if (fs::exists(file, ignored)) {
    logger().info("Supertonic-3 voice " + name + " found in cache");
    return file;
  }
  logger().info("Downloading Supertonic-3 voice " + name + " from HuggingFace\u2026");
  // The hub writes repository paths below `to` itself, so the repository's
  // folder is the destination.
  downloading("voice " + name + ": ", [&] {
    ModelHub::download(
        Repo::supertonic3, "voice_styles", folder, DownloadConfig::defaults(), progressHandler,
        [&repositoryPath](const std::string& path) { return path != repositoryPath; }, std::nullopt, stop);
  });
  if (!fs::exists(file, ignored)) throw Supertonic3Error::downloadFailed("voice " + name + " missing after download");
  return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const DownloadProgressHandler& progressHandler,
                                                                    std::stop_token stop) {
  return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler, stop));
}

}  // namespace kestrelvox
