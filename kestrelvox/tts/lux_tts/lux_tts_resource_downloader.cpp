#include "kestrelvox/tts/lux_tts/lux_tts_resource_downloader.h"

#include <exception>

#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

const AppLogger& downloaderLogger() {
  static const AppLogger instance("LuxTtsResourceDownloader");
  return instance;
}

}  // namespace

fs::path LuxTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                                                const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path root = directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
  const fs::path folder = root / Repo::luxtts.folderName();
  if (ModelCache::incompleteFiles(folder, ModelNames::LuxTts::requiredFiles(variant)).empty()) {
    downloaderLogger().info("LuxTTS assets found in cache at " + folder.string());
    return folder;
  }
  downloaderLogger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
  try {
    ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaults(), progressHandler, std::nullopt,
                       stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw LuxTtsError::downloadFailed(error.what());
  }
  return folder;
}

}  // namespace kestrelvox
