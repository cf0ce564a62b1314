#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_resource_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"
#include "test_support/base/capture_log.h"
#include "test_support/kokoro/kokoro_files.h"
#include "test_support/kokoro/kokoro_hub_test.h"
#include "test_support/kokoro/mandarin_tables.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using Downloader = KokoroAneResourceDownloader;
using test_support::kokoro::binaryVoicePack;
using test_support::kokoro::voiceSeed;
using test_support::kokoro::thrown;

class KokoroAneResourceDownloaderTest : public test_support::kokoro::KokoroHubTest {
 protected:
  // A hub address where nothing answers: every transfer fails without an
  // HTTP answer.
  void unreachable() { ::setenv("REGISTRY_URL", "http://127.0.0.1:1", 1); }

  void copyTable(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    fs::copy_file(test_support::kokoro::mandarinTablesDir() / name, folder / name);
  }
};

TEST_F(KokoroAneResourceDownloaderTest, WarmCacheMakesNoRequest) {
  const struct {
    KokoroAneVariant variant;
    const char* folder;
  } cases[] = {{KokoroAneVariant::english, "ANE"}, {KokoroAneVariant::mandarin, "ANE-zh"},
               {KokoroAneVariant::japanese, "ANE-ja"}};
  for (const auto& c : cases) {
    test_support::kokoro::installVariantFolder(repoFolder(c.folder), c.folder, options);
    fs::path folder;
    const std::string log = test_support::captureLog([&] { folder = Downloader::ensureModels(c.variant, std::nullopt); });
    EXPECT_EQ(folder, repoFolder(c.folder));
    EXPECT_NE(log.find("Kokoro models (" + std::string(toString(c.variant)) + ") found in cache at " + folder.string()),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroAneResourceDownloaderTest, MissingFilesDownloadTheVariantRepository) {
  const fs::path folder = repoFolder("ANE-zh");
  test_support::kokoro::installVariantFolder(folder, "ANE-zh", options);
  fs::remove(folder / "voices" / "zf_001.bin");
  const std::string log =
      test_support::captureLog([&] { EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::mandarin, std::nullopt), folder); });
  EXPECT_NE(log.find("Downloading Kokoro models (mandarin) from HuggingFace..."), std::string::npos) << log;
  for (const std::string& name : ModelNames::KokoroAne::requiredModelsZh()) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(platform::sys::readFile(folder / "voices" / "zf_001.bin"), binaryVoicePack(voiceSeed("zf_001")));

  const fs::path other = home / "elsewhere";
  EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::japanese, other), other / "kokoro-82m-coreml" / "ANE-ja");
  EXPECT_TRUE(fs::exists(other / "kokoro-82m-coreml" / "ANE-ja" / "voices" / "jf_alpha.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, VoicePacksOfEachVariant) {
  const struct {
    KokoroAneVariant variant;
    std::string voice;
    std::string local;
    std::string remote;
  } cases[] = {
      {KokoroAneVariant::english, "af_bella", "af_bella.bin", "ANE/af_bella.bin"},
      {KokoroAneVariant::mandarin, "zm_009", "voices/zm_009.bin", "ANE-zh/voices/zm_009.bin"},
      {KokoroAneVariant::japanese, "jm_kumo", "voices/jm_kumo.bin", "ANE-ja/voices/jm_kumo.bin"},
  };
  const fs::path folder = home / "repo";
  for (const auto& c : cases) {
    hub->clearRequests();
    EXPECT_EQ(Downloader::ensureVoicePack(c.voice, folder, c.variant), folder / c.local);
    EXPECT_EQ(fileRequests(), std::vector<std::string>{resolvePath(c.remote)});
    EXPECT_EQ(platform::sys::readFile(folder / c.local), binaryVoicePack(voiceSeed(c.voice)));
    hub->clearRequests();
    EXPECT_EQ(Downloader::ensureVoicePack(c.voice, folder, c.variant), folder / c.local);
    EXPECT_TRUE(hub->requests().empty());
  }
}

TEST_F(KokoroAneResourceDownloaderTest, VoiceNames) {
  const fs::path folder = home / "repo";
  // Blanks and punctuation are dropped from the name before the lookup.
  const auto missing = thrown<KokoroAneError>([&] { Downloader::ensureVoicePack("af heart!", folder, KokoroAneVariant::english); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), KokoroAneError::Kind::voiceNotFound);
  EXPECT_EQ(missing->text(), "af heart!");
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{resolvePath("ANE/afheart.bin"), resolvePath("voices/afheart.json")}));

  hub->clearRequests();
  const auto invalid = thrown<KokoroAneError>([&] { Downloader::ensureVoicePack("?! .", folder, KokoroAneVariant::english); });
  ASSERT_TRUE(invalid);
  EXPECT_STREQ(invalid->what(), "KokoroAne download failed: Invalid voice name: ?! .");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroAneResourceDownloaderTest, WrongSizedPacksAndTheJsonForm) {
  const fs::path folder = home / "repo";
  hub->script(resolvePath("ANE-zh/voices/zf_002.bin"), {test_support::HubAnswer::with(200, std::string(1000, 'x'))});
  const auto mandarin = thrown<KokoroAneError>([&] { Downloader::ensureVoicePack("zf_002", folder, KokoroAneVariant::mandarin); });
  ASSERT_TRUE(mandarin);
  EXPECT_EQ(std::string(mandarin->what()).rfind("KokoroAne voice 'zf_002' is not available for the mandarin variant. "
                                                "Available: af_maple, af_sol, bf_vale, zf_001, ",
                                                0),
            0u)
      << mandarin->what();
  EXPECT_FALSE(fs::exists(folder / "voices" / "zf_002.bin"));

  // English falls back to the JSON form and keeps the converted pack.
  hub->script(resolvePath("ANE/am_adam.bin"), {test_support::HubAnswer::with(200, std::string(1000, 'x'))});
  std::string log = test_support::captureLog(
      [&] { EXPECT_EQ(Downloader::ensureVoicePack("am_adam", folder, KokoroAneVariant::english), folder / "am_adam.bin"); });
  EXPECT_NE(log.find("Converted voice pack 'am_adam' from voices/am_adam.json ("), std::string::npos) << log;
  EXPECT_NE(log.find(" KB \u2192 510 KB)"), std::string::npos) << log;
  EXPECT_EQ(platform::sys::readFile(folder / "am_adam.bin"), binaryVoicePack(voiceSeed("am_adam")));
  unreachable();
  EXPECT_EQ(Downloader::ensureVoicePack("am_adam", folder, KokoroAneVariant::english), folder / "am_adam.bin");

  // A JSON pack that does not parse is no voice either.
  ::setenv("REGISTRY_URL", hub->baseUrl().c_str(), 1);
  hub->script(resolvePath("voices/af_sky.json"), {test_support::HubAnswer::with(200, "{\"1\": []}")});
  EXPECT_EQ(test_support::thrownKind<KokoroAneError>(
                [&] { Downloader::ensureVoicePack("af_sky", folder, KokoroAneVariant::english); }),
            KokoroAneError::Kind::voiceNotFound);
}

// No HTTP answer at all is a failed download, not a missing voice.
TEST_F(KokoroAneResourceDownloaderTest, VoicePackWithoutAnAnswerFailsTheDownload) {
  unreachable();
  for (const auto variant : allKokoroAneVariants) {
    const auto error = thrown<KokoroAneError>([&] { Downloader::ensureVoicePack("af_nova", home / "repo", variant); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::downloadFailed) << error->what();
    EXPECT_FALSE(error->text().empty());
  }
}

TEST_F(KokoroAneResourceDownloaderTest, MandarinDictionaries) {
  const fs::path repo = home / "repo";
  hub->script(resolvePath("ANE-zh/assets/pinyin_single.bin"), {test_support::HubAnswer::with(404)});
  const auto error = thrown<AssetDownloader::Error>([&] { Downloader::ensureMandarinG2P(repo); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Unexpected response (status 404) while downloading Mandarin G2P asset pinyin_single.bin");
  // The phrases came first and stay.
  EXPECT_TRUE(fs::exists(repo / "g2p" / "pinyin_phrases.bin"));
  EXPECT_FALSE(fs::exists(repo / "g2p" / "pinyin_single.bin"));

  // A body that is not a table is refused and not kept.
  hub->script(resolvePath("ANE-zh/assets/pinyin_single.bin"), {test_support::HubAnswer::with(200, "xyz")});
  EXPECT_THROW(Downloader::ensureMandarinG2P(repo), MandarinPinyinDict::LoadError);
  EXPECT_FALSE(fs::exists(repo / "g2p" / "pinyin_single.bin"));

  hub->clearRequests();
  EXPECT_EQ(Downloader::ensureMandarinG2P(repo), repo / "g2p");
  EXPECT_EQ(fileRequests(), std::vector<std::string>{resolvePath("ANE-zh/assets/pinyin_single.bin")});
  EXPECT_EQ(platform::sys::readFile(repo / "g2p" / "pinyin_single.bin"),
            platform::sys::readFile(test_support::kokoro::mandarinTablesDir() / "pinyin_single.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, HmmTables) {
  const fs::path repo = home / "repo";
  copyTable(repo / "g2p", "jieba_hmm_start.bin");
  copyTable(repo / "g2p", "jieba_hmm_trans.bin");
  EXPECT_EQ(Downloader::ensureMandarinHmmTables(repo), repo / "g2p");
  EXPECT_EQ(fileRequests(), std::vector<std::string>{resolvePath("ANE-zh/assets/jieba_hmm_emit.bin")});

  const struct {
    const char* name;
    test_support::HubAnswer answer;
    std::string warning;
  } cases[] = {
      {"not found", test_support::HubAnswer::with(404),
       "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while downloading jieba "
       "HMM asset jieba_hmm_trans.bin); HMM segmentation disabled."},
      {"not a table", test_support::HubAnswer::with(200, std::string(63, '\0')),
       "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable ("},
  };
  for (const auto& c : cases) {
    fs::remove(repo / "g2p" / "jieba_hmm_trans.bin");
    fs::remove(repo / "g2p" / "jieba_hmm_emit.bin");
    hub->script(resolvePath("ANE-zh/assets/jieba_hmm_trans.bin"), {c.answer});
    std::optional<fs::path> folder;
    const std::string log = test_support::captureLog([&] { folder = Downloader::ensureMandarinHmmTables(repo); });
    EXPECT_FALSE(folder) << c.name;
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, c.warning)) << c.name << log;
    EXPECT_TRUE(fs::exists(repo / "g2p" / "jieba_hmm_start.bin")) << c.name;
    EXPECT_FALSE(fs::exists(repo / "g2p" / "jieba_hmm_trans.bin")) << c.name;
  }
  hub->clearRequests();
  EXPECT_EQ(Downloader::ensureMandarinHmmTables(repo), repo / "g2p");
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{resolvePath("ANE-zh/assets/jieba_hmm_trans.bin"),
                                                      resolvePath("ANE-zh/assets/jieba_hmm_emit.bin")}));
}

TEST_F(KokoroAneResourceDownloaderTest, PolyphoneAssets) {
  const fs::path repo = home / "repo";
  hub->script(resolvePath("ANE-zh/g2pw/POLYPHONIC_CHARS.txt"), {test_support::HubAnswer::with(500)});
  std::optional<fs::path> folder;
  std::string log = test_support::captureLog([&] { folder = Downloader::ensureMandarinG2pw(repo); });
  EXPECT_FALSE(folder);
  EXPECT_NE(log.find("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 500) while "
                     "downloading Mandarin g2pW asset POLYPHONIC_CHARS.txt) \u2014 Mandarin G2P will run dict-only"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(repo / "g2pw" / "vocab.txt"));

  // Both text files present, the bundle absent: nothing, and the bundle is
  // never fetched here.
  hub->clearRequests();
  log = test_support::captureLog([&] { folder = Downloader::ensureMandarinG2pw(repo); });
  EXPECT_FALSE(folder);
  EXPECT_EQ(fileRequests(), std::vector<std::string>{resolvePath("ANE-zh/g2pw/POLYPHONIC_CHARS.txt")});
  EXPECT_NE(log.find("g2pW CoreML bundle missing at " + (repo / "g2pw" / "g2pw.mlmodelc").string() +
                     " \u2014 Mandarin G2P will run dict-only"),
            std::string::npos)
      << log;
  hub->clearRequests();
  EXPECT_FALSE(Downloader::ensureMandarinG2pw(repo));
  EXPECT_TRUE(hub->requests().empty());

  test_support::kokoro::installVariantFolder(repoFolder("ANE-zh"), "ANE-zh", options);
  EXPECT_EQ(Downloader::ensureMandarinG2pw(repoFolder("ANE-zh")), repoFolder("ANE-zh") / "g2pw");
}

TEST_F(KokoroAneResourceDownloaderTest, SharedEnglishAssets) {
  Downloader::ensureG2PAssets(std::nullopt);
  for (const std::string& name : ModelNames::G2P::requiredModels()) {
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / name)) << name;
  }
  EXPECT_EQ(Downloader::ensureEnglishLexicon(std::nullopt), defaultRoot() / "kokoro");
  EXPECT_EQ(platform::sys::readFile(defaultRoot() / "kokoro" / "us_lexicon_cache.json"), *options.lexiconJson);
  hub->clearRequests();
  Downloader::ensureG2PAssets(std::nullopt);
  EXPECT_EQ(Downloader::ensureEnglishLexicon(std::nullopt), defaultRoot() / "kokoro");
  EXPECT_TRUE(hub->requests().empty());

  // Without network and without the file: nothing, and a warning.
  unreachable();
  std::optional<fs::path> folder;
  const std::string log = test_support::captureLog([&] { folder = Downloader::ensureEnglishLexicon(home / "other"); });
  EXPECT_FALSE(folder);
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "English lexicon cache unavailable (")) << log;
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, ") \u2014 falling back to BART G2P only")) << log;
  EXPECT_TRUE(fs::is_directory(home / "other" / "kokoro"));
}

}  // namespace
}  // namespace kestrelvox
