#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_resource_downloader.h"

#include <exception>
#include <functional>
#include <string_view>
#include <system_error>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

namespace {

const AppLogger& downloaderLogger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

bool onDisk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

std::string rawValue(PocketTtsLanguage language) { return std::string(toString(language)); }

// Throws when the body is not what the file's reader accepts.
using BodyCheck = std::function<void(const std::string& body)>;

// One small file of the repository written atomically to `target`, once
// `check` accepted its body; returns its byte count. A rejected body is
// never written and fails as downloadFailed naming `description`.
std::size_t fetchSingleFile(const std::string& remotePath, const fs::path& target, const std::string& description,
                            const BodyCheck& check, std::stop_token stop) {
  const std::string url = ModelRegistry::resolveModel(Repo::pocketTts.remotePath(), remotePath);
  downloaderLogger().debug("Fetching " + description + " from " + url);
  const std::string body = AssetDownloader::fetchData(url, description, HFClient::session(), downloaderLogger(), stop);
  try {
    check(body);
  } catch (const std::exception& error) {
    throw PocketTTSError::downloadFailed(description + " was rejected (" + std::to_string(body.size()) +
                                         " bytes): " + error.what());
  }
  AssetDownloader::defaultDataWriter()(body, target);
  return body.size();
}

BodyCheck floatCount(std::int64_t count, const std::string& name) {
  return [count, name](const std::string& body) { PocketTtsConstantsLoader::floatArrayFromBytes(body, count, name); };
}

BodyCheck projectionBody(const std::string& name) {
  return [name](const std::string& body) {
    if (!PocketTtsConstantsLoader::projectionFromBytes(body, PocketTtsConstantsLoader::projectionFloatCount))
      throw std::runtime_error(name + " must hold " +
                               std::to_string(4 * PocketTtsConstantsLoader::projectionFloatCount) + " bytes");
  };
}

void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
  const std::string name = keeping == PocketTtsPrecision::int8 ? names::flowlmStepFile : names::flowlmStepV2File;
  const fs::path path = languageRoot / name;
  if (!onDisk(path)) return;
  // Another process may be downloading this variant for its own use.
  std::error_code error;
  const bool removed = ModelCache::removeSparingDownloads(path, error);
  if (error)
    downloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.message());
  else if (removed)
    downloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
  else
    downloaderLogger().info("Kept unused PocketTTS variant " + name + ": another download is writing it");
}

void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
  const fs::path target = languageRoot / names::constantsBinDir / "bos_before_voice.bin";
  if (onDisk(target)) return;
  fs::create_directories(target.parent_path());
  const std::string raw = rawValue(language);
  downloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
  const std::size_t bytes =
      fetchSingleFile("v2.1/" + raw + "/constants_bin/bos_before_voice.bin", target,
                      "bos_before_voice.bin (" + raw + ")",
                      floatCount(PocketTtsConstants::embeddingDim, "bos_before_voice"), stop);
  downloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
  const fs::path target = languageRoot / names::constantsBinDir / names::speakerProjWeightFile;
  if (onDisk(target)) return;
  const std::string raw = rawValue(language);
  try {
    fs::create_directories(target.parent_path());
    const std::size_t bytes =
        fetchSingleFile("v2.1/" + raw + "/" + names::constantsBinDir + "/" + names::speakerProjWeightFile, target,
                        names::speakerProjWeightFile + " (" + raw + ")", projectionBody(names::speakerProjWeightFile),
                        stop);
    downloaderLogger().info("Backfilled speaker_proj_weight.bin for " + raw + " (" + std::to_string(bytes) + " bytes)");
  } catch (const std::exception& error) {
    downloaderLogger().debug("No speaker_proj_weight.bin for " + raw + " (" + error.what() +
                   "); voice cloning there is unaffected or unsupported.");
  }
}

void ensureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
  const fs::path target = repoDir / names::encoderRecoverPinvFile;
  if (onDisk(target)) return;
  fs::create_directories(repoDir);
  downloaderLogger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
  const std::size_t bytes = fetchSingleFile(names::encoderRecoverPinvFile, target, names::encoderRecoverPinvFile,
                                            projectionBody(names::encoderRecoverPinvFile), stop);
  downloaderLogger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
}

void tryEnsureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
  try {
    ensureEncoderRecoverPinv(repoDir, stop);
  } catch (const std::exception& error) {
    downloaderLogger().warning(std::string("Failed to fetch encoder_recover_pinv.bin: ") + error.what() +
                     ". Non-English live voice cloning will not re-project correctly until it is available; other "
                     "paths are unaffected.");
  }
}

bool isBundleComplete(const fs::path& repoDir, const std::string& relative) {
  return ModelCache::incompleteFiles(repoDir, {relative}).empty();
}

}  // namespace

fs::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
  const fs::path modelsRoot = directory ? *directory / PocketTtsConstants::defaultModelsSubdirectory
                                        : TtsCacheDirectory::defaultCacheRoot();
  return modelsRoot / Repo::pocketTts.folderName();
}

bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path, const std::set<std::string>& required) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path.data() + start, end - start);
    start = end + 1;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == ".DS_Store" || last == "verify.wav") return true;
  if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
  for (const std::string_view part : parts) {
    if (!part.ends_with(".mlmodelc")) continue;
    if (!required.contains(std::string(part))) return true;
    break;
  }
  for (const std::string_view part : parts)
    if (part == "constants") return true;
  return false;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  const fs::path repoDir = repositoryFolder(directory);
  const std::string raw = rawValue(language);
  const std::string subdirectory = repoSubdirectory(language);
  const fs::path languageRoot = repoDir / subdirectory;
  const ModelNames::NameSet required = names::requiredModels(precision, placement);
  const bool twentyFourLayers = transformerLayers(language) == 24;

  bool cached = true;
  for (const std::string& item : required) cached = cached && onDisk(languageRoot / item);
  if (cached) {
    downloaderLogger().info("PocketTTS " + raw + " (" + precisionName(precision) + ") models found in cache");
    removeUnusedFlowlmVariant(languageRoot, precision);
    try {
      ensureBosBeforeVoice(language, languageRoot, stop);
    } catch (const std::exception& error) {
      downloaderLogger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                       ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices are "
                       "unaffected.");
    }
    if (twentyFourLayers) {
      ensureSpeakerProjWeight(language, languageRoot, stop);
      tryEnsureEncoderRecoverPinv(repoDir, stop);
    }
    return languageRoot;
  }

  downloaderLogger().info("Downloading PocketTTS " + raw + " (" + precisionName(precision) +
                ") language pack from HuggingFace (" + subdirectory + ")...");
  ModelHub::download(
      Repo::pocketTts, subdirectory, repoDir, DownloadConfig::defaults(), progressHandler,
      [&required](const std::string& path) { return shouldSkipAsset(path, required); }, std::nullopt, stop);
  removeUnusedFlowlmVariant(languageRoot, precision);
  if (placement == PocketTtsModelPlacement::aneState && !onDisk(languageRoot / names::pocketStateFile))
    throw PocketTTSError::modelNotFound(names::pocketStateFile +
                                        " is required for the `.aneState` placement but is not published upstream. "
                                        "Install the multifunction artifact (pocket_flowlm_mf_state.mlmodelc) at " +
                                        languageRoot.string() + ".");
  if (twentyFourLayers) tryEnsureEncoderRecoverPinv(repoDir, stop);
  return languageRoot;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voiceName, PocketTtsLanguage language,
                                                            const fs::path& languageRoot, std::stop_token stop) {
  const std::string sanitized = PocketTtsConstantsLoader::sanitizedVoiceName(voiceName);
  if (sanitized.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voiceName);
  const std::string file = sanitized + ".safetensors";
  const fs::path target = languageRoot / names::constantsBinDir / file;
  if (!onDisk(target)) {
    const std::string raw = rawValue(language);
    downloaderLogger().info("Downloading voice '" + sanitized + "' for " + raw + " from HuggingFace (" + file + ")...");
    fs::create_directories(target.parent_path());
    const std::size_t bytes = fetchSingleFile(
        "v2.1/" + raw + "/constants_bin/" + file, target, sanitized + " voice prompt (" + raw + ")",
        [&sanitized](const std::string& body) { PocketTtsConstantsLoader::voiceSnapshotFromBytes(body, sanitized); },
        stop);
    downloaderLogger().info("Downloaded voice '" + sanitized + "' (" + std::to_string(bytes / 1024) + " KB)");
  }
  return PocketTtsConstantsLoader::loadVoice(voiceName, languageRoot);
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory,
                                                        std::stop_token stop) {
  const fs::path repoDir = repositoryFolder(directory);
  const fs::path target = repoDir / names::mimiEncoderFile;
  if (onDisk(target)) {
    downloaderLogger().info("Mimi encoder found in cache");
    return target;
  }
  fs::create_directories(repoDir);
  downloaderLogger().info("Downloading Mimi encoder for voice cloning...");
  ModelHub::download(Repo::pocketTts, names::mimiEncoderFile, repoDir, DownloadConfig::defaults(), {}, {},
                     std::nullopt, stop);
  if (onDisk(target)) return target;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

std::optional<fs::path> PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage language,
                                                                           const std::optional<fs::path>& directory,
                                                                           std::stop_token stop) {
  const std::string raw = rawValue(language);
  try {
    const fs::path repoDir = repositoryFolder(directory);
    const std::string relative = repoSubdirectory(language) + "/" + names::mimiEncoderV3File;
    const fs::path target = repoDir / relative;
    if (isBundleComplete(repoDir, relative)) return target;
    fs::create_directories(repoDir);
    downloaderLogger().info("Downloading per-language Mimi encoder for " + raw + " voice cloning...");
    const auto download = [&] {
      ModelHub::download(Repo::pocketTts, relative, repoDir, DownloadConfig::defaults(), {}, {}, std::nullopt, stop);
    };
    download();
    if (isBundleComplete(repoDir, relative)) return target;
    downloaderLogger().warning("Per-language Mimi encoder bundle for " + raw +
                     " is corrupt after resume; clearing and re-downloading once...");
    std::error_code ignored;
    ModelCache::removeSparingDownloads(target, ignored);
    download();
    if (isBundleComplete(repoDir, relative)) return target;
    downloaderLogger().warning("Per-language Mimi encoder unavailable or incomplete for " + raw +
                     "; falling back to the shared encoder + reprojection.");
    return std::nullopt;
  } catch (const std::exception& error) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    downloaderLogger().warning("Failed to fetch per-language Mimi encoder for " + raw + ": " + error.what() +
                     ". Falling back to the shared encoder + reprojection.");
    return std::nullopt;
  }
}

}  // namespace kestrelvox
