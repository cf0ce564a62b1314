#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_resource_downloader.h"

#include <array>
#include <exception>
#include <string_view>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_model_cache_migration.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_voice_pack.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace constants = KokoroAneConstants;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("KokoroAneResourceDownloader");
  return instance;
}

const std::string hubRepository(constants::g2pRemoteRepo);

fs::path modelsRoot(const std::optional<fs::path>& directory) {
  return directory ? *directory : TtsCacheDirectory::defaultCacheRoot();
}

bool isPresent(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// One GET of a hub path of the Kokoro repository through the hub's session:
// the body of a 2xx answer, else AssetDownloader::Error::invalidResponse;
// transport errors pass through.
std::string fetch(const std::string& remotePath, const std::string& description, std::stop_token stop) {
  return AssetDownloader::fetchData(ModelRegistry::resolveModel(hubRepository, remotePath), description,
                                    HFClient::session(), logger(), stop);
}

// Writes a fetched body atomically at `local`.
void store(const fs::path& local, const std::string& body) {
  AssetDownloader::defaultDataWriter()(body, local);
  logger().info("Cached " + local.filename().string() + " (" + kilobytes(body.size()) + " KB)");
}

// A segmenter table checked on its own: the other two stand in with
// well-formed empty content.
void checkHmmTable(std::string_view name, const std::string& body) {
  static const std::string start(16, '\0');
  static const std::string trans(64, '\0');
  if (name == constants::hmmStartFile) {
    MandarinHmmTables::parse(body, trans, "");
  } else if (name == constants::hmmTransFile) {
    MandarinHmmTables::parse(start, body, "");
  } else {
    MandarinHmmTables::parse(start, trans, body);
  }
}

// What the error of a failed optional step says in a log line.
std::string description(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The first scalar of a character decides whether it is a letter or a
// number; "_" is kept too.
std::string sanitizedVoiceName(const std::string& name) {
  std::string kept;
  for (const std::string& character : graphemeClusters(name)) {
    if (character == "_" || isLetterCharacter(character) || isNumberCharacter(character)) kept += character;
  }
  return kept;
}

}  // namespace

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  const fs::path root = modelsRoot(directory);
  const Repo repository = repo(variant);
  const fs::path folder = root / repository.folderName();
  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repository, std::nullopt);

  KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repository, root, folder, progressHandler, stop);

  bool present = true;
  for (const std::string& name : required) present = present && isPresent(folder / name);
  const std::string variantName(toString(variant));
  if (present) {
    logger().info("Kokoro models (" + variantName + ") found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Kokoro models (" + variantName + ") from HuggingFace...");
  ModelHub::download(repository, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler, std::nullopt,
                     stop);
  return folder;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&,
                                                        std::stop_token stop) {
  const fs::path folder = repoDirectory / constants::g2pSubdir;
  fs::create_directories(folder);
  const std::array<std::string_view, 2> files{constants::g2pPinyinPhrasesFile, constants::g2pPinyinSingleFile};
  for (const std::string_view file : files) {
    const std::string name(file);
    const fs::path local = folder / name;
    if (isPresent(local)) continue;
    logger().info("Downloading Mandarin G2P asset '" + name + "' from " + hubRepository + "/" +
                  std::string(constants::g2pRemoteSubdir) + "/...");
    const std::string body =
        fetch(std::string(constants::g2pRemoteSubdir) + "/" + name, "Mandarin G2P asset " + name, stop);
    // A body that is not a table is never kept: it would break every later
    // Mandarin call until deleted by hand.
    if (file == constants::g2pPinyinPhrasesFile) {
      MandarinPinyinDict::parsePhrases(body);
    } else {
      MandarinPinyinDict::parseSingles(body);
    }
    store(local, body);
  }
  return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinHmmTables(const fs::path& repoDirectory,
                                                                             std::stop_token stop) {
  const fs::path folder = repoDirectory / constants::g2pSubdir;
  try {
    fs::create_directories(folder);
  } catch (const std::exception& error) {
    logger().warning(std::string("Could not create jieba HMM cache dir: ") + error.what());
    return std::nullopt;
  }
  const std::array<std::string_view, 3> files{constants::hmmStartFile, constants::hmmTransFile,
                                              constants::hmmEmitFile};
  for (const std::string_view file : files) {
    const std::string name(file);
    const fs::path local = folder / name;
    if (isPresent(local)) continue;
    try {
      logger().info("Downloading jieba HMM asset '" + name + "' from " + hubRepository + "/" +
                    std::string(constants::g2pRemoteSubdir) + "/...");
      const std::string body =
          fetch(std::string(constants::g2pRemoteSubdir) + "/" + name, "jieba HMM asset " + name, stop);
      checkHmmTable(file, body);
      store(local, body);
    } catch (...) {
      if (isCancellation(std::current_exception())) throw;
      logger().warning("Jieba HMM asset '" + name + "' unavailable (" + description(std::current_exception()) +
                       "); HMM segmentation disabled.");
      return std::nullopt;
    }
  }
  return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory,
                                                                        std::stop_token stop) {
  const fs::path folder = repoDirectory / constants::g2pwSubdir;
  try {
    fs::create_directories(folder);
  } catch (const std::exception& error) {
    logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + error.what() + ")");
    return std::nullopt;
  }
  const std::array<std::string_view, 2> files{constants::g2pwVocabFile, constants::g2pwPolyphonicCharsFile};
  for (const std::string_view file : files) {
    const std::string name(file);
    const fs::path local = folder / name;
    if (isPresent(local)) continue;
    try {
      store(local, fetch(std::string(constants::g2pwRemoteSubdir) + "/" + name, "Mandarin g2pW asset " + name, stop));
    } catch (...) {
      if (isCancellation(std::current_exception())) throw;
      logger().info("g2pW asset '" + name + "' unavailable (" + description(std::current_exception()) +
                    ") \u2014 Mandarin G2P will run dict-only");
      return std::nullopt;
    }
  }
  const fs::path bundle = folder / constants::g2pwModelBundle;
  if (!isPresent(bundle)) {
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler,
                                                  std::stop_token stop) {
  const fs::path root = modelsRoot(directory);
  const fs::path folder = root / Repo::kokoro.folderName();
  bool present = true;
  for (const std::string& name : ModelNames::G2P::requiredModels()) present = present && isPresent(folder / name);
  if (present) return;
  logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
  ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaults(), progressHandler,
                     std::nullopt, stop);
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory,
                                                                          std::stop_token stop) {
  const std::string name = "us_lexicon_cache.json";
  try {
    const fs::path folder = modelsRoot(directory) / Repo::kokoro.folderName();
    fs::create_directories(folder);
    const fs::path file = folder / name;
    if (isPresent(file)) return folder;
    const AssetDownloader::Descriptor descriptor{
        name, ModelRegistry::resolveModel(Repo::kokoro.remotePath(), name), file, true,
        AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
    AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
    return folder;
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger().warning("English lexicon cache unavailable (" + description(std::current_exception()) +
                     ") \u2014 falling back to BART G2P only");
    return std::nullopt;
  }
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& name, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant, std::stop_token stop) {
  const std::string sanitized = sanitizedVoiceName(name);
  if (sanitized.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + name);
  const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + sanitized + ".bin";
  const fs::path local = repoDirectory / relative;
  if (isPresent(local)) return local;
  fs::create_directories(local.parent_path());

  const std::string variantName(toString(variant));
  logger().info("Downloading voice pack '" + sanitized + "' (" + variantName + ") from HuggingFace...");
  const auto notFound = [&] {
    const auto known = knownVoices(variant);
    return KokoroAneError::voiceNotFound(name, variant, std::vector<std::string>(known.begin(), known.end()));
  };
  // Only an HTTP answer without the voice means the voice does not exist;
  // no answer at all is a failed download.
  const auto get = [&](const std::string& remotePath, const std::string& what) -> std::optional<std::string> {
    try {
      return fetch(remotePath, what, stop);
    } catch (const AssetDownloader::Error&) {
      return std::nullopt;
    } catch (const std::exception& error) {
      if (isCancellation(std::current_exception())) throw;
      throw KokoroAneError::downloadFailed(error.what());
    }
  };

  const std::string packed = *repo(variant).subPath() + "/" + relative;
  if (const auto body = get(packed, sanitized + " voice pack");
      body && body->size() == KokoroAneVoicePack::byteCount) {
    AssetDownloader::defaultDataWriter()(*body, local);
    logger().info("Downloaded voice pack '" + sanitized + "' (" + kilobytes(body->size()) + " KB)");
    return local;
  }
  if (variant != KokoroAneVariant::english) throw notFound();

  const std::string json = "voices/" + sanitized + ".json";
  const auto body = get(json, sanitized + " voice pack (json)");
  if (!body) throw notFound();
  std::optional<KokoroAneVoicePack> pack;
  try {
    pack.emplace(KokoroAneVoicePack::loadFromJSON(*body));
  } catch (const std::exception&) {
    throw notFound();
  }
  AssetDownloader::defaultDataWriter()(pack->binaryData(), local);
  logger().info("Converted voice pack '" + sanitized + "' from " + json + " (" + kilobytes(body->size()) +
                " KB \u2192 510 KB)");
  return local;
}

}  // namespace kestrelvox
