#include "kestrelvox/tts/style_tts2/assets/style_tts2_resource_downloader.h"

#include <string>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/shared/lexicon_asset_cache.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/shared/tts_download.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("StyleTTS2ResourceDownloader");
  return instance;
}

bool complete(const fs::path& folder, const ModelNames::NameSet& names) {
  return ModelCache::incompleteFiles(folder, names).empty();
}

// Runs a hub call; its failure becomes downloadFailed(prefix + its text),
// a cancellation passes through.
template <typename Call>
void downloading(const std::string& prefix, Call call) {
  runTtsDownload(call, [&prefix](const std::string& text) { return StyleTTS2Error::downloadFailed(prefix + text); });
}

}  // namespace

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadProgressHandler& progressHandler,
                                                          std::stop_token stop) {
  const fs::path root = directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
  const fs::path folder = root / Repo::styletts2.folderName();
  if (complete(folder, ModelNames::StyleTTS2::requiredModels())) {
    logger().info("StyleTTS2 default models found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  downloading("", [&] {
    ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt, stop);
  });
  return folder;
}

void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& folder, std::stop_token stop) {
  const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(t);
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
  const std::vector<std::string> missing = ModelCache::incompleteFiles(folder, names);
  if (missing.empty()) return;
  logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) +
                " bundles)");
  // The models root is the bundles' folder without the repository's own
  // folder components.
  fs::path root = folder.has_filename() ? folder : folder.parent_path();
  for (const auto& component : fs::path(Repo::styletts2.folderName())) {
    (void)component;
    root = root.parent_path();
  }
  std::string variant = "t";
  variant += std::to_string(t);
  downloading("bucket T=" + std::to_string(t) + " \u2014 ", [&] {
    ModelHub::download(Repo::styletts2, root, variant, {}, DownloadConfig::defaults(), {}, std::nullopt, stop);
  });
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler,
                                                  std::stop_token stop) {
  const fs::path root = directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
  if (complete(root / Repo::kokoro.folderName(), ModelNames::G2P::requiredModels())) return;
  logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  downloading("kokoro G2P assets: ", [&] {
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt, stop);
  });
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache(std::stop_token stop) {
  const fs::path folder = TtsCacheDirectory::defaultCacheRoot() / Repo::kokoro.folderName();
  fs::create_directories(folder);
  const fs::path file = folder / LexiconAssetCache::fileName;
  if (fs::exists(file)) return folder;
  const std::string name = LexiconAssetCache::fileName;
  downloading(name + ": ", [&] {
    const AssetDownloader::Descriptor descriptor{
        name, ModelRegistry::resolveModel(Repo::kokoro.remotePath(), name), file, true,
        AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
    AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
  });
  return folder;
}

}  // namespace kestrelvox
