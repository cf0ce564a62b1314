#include "kestrelvox/tts/quenlet/assets/quenlet_resource_downloader.h"

#include <string>

#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/shared/tts_download.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("QuenletResourceDownloader");
  return instance;
}

}  // namespace

fs::path QuenletResourceDownloader::ensureModels(QuenletVariant variant, const std::optional<fs::path>& directory,
                                                 const DownloadProgressHandler& progressHandler,
                                                 std::stop_token stop) {
  const fs::path base = directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
  const Repo repo = variant.repo();
  const fs::path repoDir = base / repo.folderName();
  if (ModelCache::incompleteFiles(repoDir, ModelNames::Quenlet::requiredModels()).empty()) {
    logger().info("Quenlet " + variant.rawValue() + " models found in cache at " + repoDir.string());
    return repoDir;
  }
  logger().info("Downloading Quenlet " + variant.rawValue() + " CoreML models from HuggingFace\u2026");
  runTtsDownload(
      [&] {
        ModelHub::download(repo, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler, std::nullopt,
                           stop);
      },
      [](const std::string& text) { return QuenletError::downloadFailed(text); });
  return repoDir;
}

}  // namespace kestrelvox
