#include "kestrelvox/tts/neu_tts/neu_tts_models.h"

#include <algorithm>
#include <set>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::NeuTts;

namespace {

const AppLogger& modelsLogger() {
  static const AppLogger instance("NeuTtsModels");
  return instance;
}

std::string samplePath(const std::string& speaker) { return "samples/" + speaker + ".json"; }

// The names of the "samples/*.json" files, in byte order.
std::vector<std::string> discoveredSpeakers(const fs::path& repoDir) {
  std::vector<std::string> speakers;
  std::error_code error;
  for (fs::directory_iterator it(repoDir / "samples", error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::error_code statusError;
    if (path.extension() == ".json" && path.stem() != "" && it->is_regular_file(statusError)) {
      speakers.push_back(path.stem().string());
    }
  }
  std::sort(speakers.begin(), speakers.end());
  return speakers;
}

bool complete(const fs::path& repoDir, const std::vector<std::string>& speakers) {
  std::set<std::string> needed = names::requiredModels();
  needed.insert(names::tokenizerFile);
  for (const std::string& speaker : speakers) needed.insert(samplePath(speaker));
  if (!ModelCache::incompleteFiles(repoDir, needed).empty()) return false;
  return !speakers.empty() || !discoveredSpeakers(repoDir).empty();
}

void ensureSpeakerReferences(const fs::path& repoDir, const std::vector<std::string>& speakers, std::stop_token stop) {
  fs::create_directories(repoDir / "samples");
  for (const std::string& speaker : speakers) {
    const fs::path file = repoDir / samplePath(speaker);
    if (fs::exists(file)) continue;
    const std::string url = ModelRegistry::resolveModel(Repo::neuTts.remotePath(), samplePath(speaker));
    const std::string bytes =
        AssetDownloader::fetchData(url, "neutts " + samplePath(speaker), HFClient::session(), modelsLogger(), stop);
    // Only a body that is a reference is kept: anything else would fail
    // every synthesis with this speaker and never be fetched again.
    NeuTtsPrompt::decodeReference(bytes);
    AssetDownloader::defaultDataWriter()(bytes, file);
  }
}

ml::Model loadBundle(const fs::path& repoDir, const std::string& name, ml::ComputeUnits units, std::stop_token stop) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  return ml::Model::load(repoDir / name, configuration, stop);
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler,
                                const std::vector<std::string>& speakers, std::stop_token stop) {
  const fs::path root = directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
  const fs::path repoDir = root / Repo::neuTts.folderName();
  if (complete(repoDir, speakers)) {
    modelsLogger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
  } else {
    modelsLogger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
    ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt, stop);
    ensureSpeakerReferences(repoDir, speakers, stop);
  }

  ml::Model prefill = loadBundle(repoDir, names::prefillFile, ml::ComputeUnits::all, stop);
  ml::Model decode = loadBundle(repoDir, names::decodeFile, ml::ComputeUnits::cpuAndGPU, stop);
  ml::Model codec = loadBundle(repoDir, names::codecFile, ml::ComputeUnits::cpuAndNeuralEngine, stop);
  NeuTtsModels models{std::move(prefill), std::move(decode), std::move(codec),
                      std::make_shared<const NeuTtsBpeTokenizer>(repoDir / names::tokenizerFile), repoDir,
                      discoveredSpeakers(repoDir)};
  // The repository lists no speakers of its own, so without a speaker file
  // nothing could be spoken; say so now rather than at every synthesis.
  if (models.speakers.empty()) throw DownloadError::modelNotFound((repoDir / "samples" / "*.json").string());
  return models;
}

}  // namespace kestrelvox
