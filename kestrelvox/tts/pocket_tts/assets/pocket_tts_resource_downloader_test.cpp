#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_resource_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"
#include "test_support/base/capture_log.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/pocket_tts/pocket_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
namespace names = ModelNames::PocketTTS;
using Downloader = PocketTtsResourceDownloader;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using test_support::captureLog;
using test_support::loggedAtWarningOrAbove;

class PocketTtsDownloaderTest : public kit::PocketTtsHubTest {
 protected:
  bool requested(const std::string& needle) const {
    const auto paths = fileRequests();
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(needle) != std::string::npos; });
  }
  kit::PocketTtsKitModels six{6};
};

TEST(PocketTtsSkipRule, PathsTable) {
  const std::set<std::string> required = names::requiredModels(Precision::int8, Placement::gpu);
  const std::pair<const char*, bool> cases[] = {
      {"v2.1/english/.DS_Store", true},
      {"v2.1/english/verify.wav", true},
      {"v2.1/english/cond_prefill.mlpackage", true},
      {"v2.1/english/cond_prefill.mlpackage/Data/weights.bin", true},
      {"v2.1/english/constants/bos_emb.bin", true},
      {"constants", true},
      {"v2.1/english/flowlm_step.mlmodelc/coremldata.bin", true},  // the fp16 variant under int8
      {"v2.1/english/cond_prefill_ane.mlmodelc", true},
      {"v2.1/english/pocket_state.mlmodelc/model.mil", true},
      {"v2.1/english/flowlm_stepv2.mlmodelc/weights/weight.bin", false},
      {"v2.1/english/constants_bin/alba.safetensors", false},
      {"v2.1/english/constants_bin", false},
      {"v2.1/english/readme.md", false},
      {"v2.1//english/cond_prefill.mlmodelc/coremldata.bin", false},
      {"v2.1/english/mlpackage.txt", false},
  };
  for (const auto& [path, skip] : cases) EXPECT_EQ(Downloader::shouldSkipAsset(path, required), skip) << path;
}

TEST_F(PocketTtsDownloaderTest, CachedPacksFetchOnlyWhatTheyLack) {
  // A complete 6-layer pack: nothing is requested; the unused variant goes.
  six.writePack(languageRoot("english"));
  const std::string log = captureLog([&] {
    EXPECT_EQ(Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::gpu),
              languageRoot("english"));
  });
  EXPECT_NE(log.find("PocketTTS english (int8) models found in cache"), std::string::npos) << log;
  EXPECT_NE(log.find("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"), std::string::npos) << log;
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_FALSE(fs::exists(languageRoot("english") / names::flowlmStepFile));
  EXPECT_TRUE(fs::exists(languageRoot("english") / names::flowlmStepV2File));

  // fp16 keeps the other one; an empty constants_bin counts as present, and
  // only the missing bos_before_voice.bin is fetched.
  six.writePack(languageRoot("german"));
  fs::remove_all(languageRoot("german") / names::constantsBinDir);
  fs::create_directories(languageRoot("german") / names::constantsBinDir);
  hub->addFile(kit::kPocketTtsRepo, "v2.1/german/constants_bin/bos_before_voice.bin",
               kit::floatBytes(kit::bosBeforeVoiceValues()));
  Downloader::ensureModels(Language::german, std::nullopt, Precision::fp16, Placement::gpu);
  EXPECT_EQ(fileRequests(), std::vector<std::string>{"v2.1/german/constants_bin/bos_before_voice.bin"});
  EXPECT_TRUE(fs::exists(languageRoot("german") / names::flowlmStepFile));
  EXPECT_FALSE(fs::exists(languageRoot("german") / names::flowlmStepV2File));
  EXPECT_EQ(platform::sys::readFile(languageRoot("german") / "constants_bin/bos_before_voice.bin"),
            kit::floatBytes(kit::bosBeforeVoiceValues()));

  // A 24-layer pack also backfills its projection files, only those missing.
  hub->clearRequests();
  const kit::PocketTtsKitModels big(24);
  big.writePack(languageRoot("french_24l"), {.speakerProjWeight = false});
  hub->addFile(kit::kPocketTtsRepo, "v2.1/french_24l/constants_bin/speaker_proj_weight.bin",
               kit::floatBytes(kit::PocketTtsKitModels::projectionValues(1)));
  big.serveRoot(*hub);
  Downloader::ensureModels(Language::french24L, std::nullopt, Precision::int8, Placement::ane);
  std::vector<std::string> fetched = fileRequests();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"encoder_recover_pinv.bin",
                                               "v2.1/french_24l/constants_bin/speaker_proj_weight.bin"}));
  EXPECT_TRUE(fs::exists(repoFolder() / names::encoderRecoverPinvFile));
  hub->clearRequests();
  Downloader::ensureModels(Language::french24L, std::nullopt, Precision::int8, Placement::ane);
  EXPECT_TRUE(fileRequests().empty());
}

// A backfill body its reader refuses is not kept, so the next load fetches
// it again; neither that nor a missing file stops the load.
TEST_F(PocketTtsDownloaderTest, FailedBackfillsAreLoggedAndRetried) {
  six.writePack(languageRoot("english"), {.files = {.bosBeforeVoice = false}});
  const std::string path = "v2.1/english/constants_bin/bos_before_voice.bin";
  const fs::path target = languageRoot("english") / "constants_bin/bos_before_voice.bin";
  hub->script("/" + kit::kPocketTtsRepo + "/resolve/main/" + path,
              {test_support::HubAnswer::with(404), test_support::HubAnswer::with(200, std::string(4000, 'x'))});
  for (const char* reason : {"404", "bytes"}) {
    const std::string log = captureLog([&] {
      EXPECT_EQ(Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::gpu),
                languageRoot("english"));
    });
    EXPECT_TRUE(loggedAtWarningOrAbove(log, "Failed to backfill bos_before_voice.bin for english: ")) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(target)) << reason;
  }
  hub->addFile(kit::kPocketTtsRepo, path, kit::floatBytes(kit::bosBeforeVoiceValues()));
  Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::gpu);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fileRequests().size(), 3u);
}

TEST_F(PocketTtsDownloaderTest, PackDownloadsTakeOnlyWhatThePlacementNeeds) {
  six.servePack(*hub, "english", {.pocketState = false});
  const fs::path root = Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::gpu);
  EXPECT_EQ(root, languageRoot("english"));
  for (const std::string& item : names::requiredModels(Precision::int8, Placement::gpu))
    EXPECT_TRUE(fs::exists(root / item)) << item;
  EXPECT_TRUE(fs::exists(root / "constants_bin/alba.safetensors"));
  for (const char* refused : {".mlpackage", ".DS_Store", "verify.wav", "/constants/", "flowlm_step.mlmodelc",
                              "cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc"})
    EXPECT_FALSE(requested(refused)) << refused;
  EXPECT_FALSE(fs::exists(root / names::flowlmStepFile));

  // aneState without the stateful bundle: the pack is fetched, then refused.
  try {
    Downloader::ensureModels(Language::english, std::nullopt, Precision::int8, Placement::aneState);
    FAIL() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
    EXPECT_EQ(error.text(), "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
                            "upstream. Install the multifunction artifact (pocket_flowlm_mf_state.mlmodelc) at " +
                                root.string() + ".");
  }
}

TEST_F(PocketTtsDownloaderTest, Voices) {
  // Punctuation only: refused before any file access.
  const fs::path nowhere = home / "nowhere";
  try {
    Downloader::ensureVoice("?!.", Language::english, nowhere);
    FAIL() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.text(), "Invalid voice name: ?!.");
  }
  EXPECT_FALSE(fs::exists(nowhere));

  const fs::path root = languageRoot("english");
  kit::writeLanguagePack(root, {.voices = {"alba"}});
  EXPECT_TRUE(Downloader::ensureVoice("alba", Language::english, root).cacheSnapshot);
  EXPECT_TRUE(hub->requests().empty());

  // 404: invalidResponse with the sanitized name, nothing written.
  try {
    Downloader::ensureVoice("bo-b", Language::english, root);
    FAIL() << "no error";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.description(), "bob voice prompt (english)");
    EXPECT_EQ(error.statusCode(), 404);
  }
  EXPECT_FALSE(fs::exists(root / "constants_bin/bob.safetensors"));

  // A body that is no voice, or whose cache holds less than its shape, is
  // not kept; a good one then is.
  const std::string path = "/" + kit::kPocketTtsRepo + "/resolve/main/v2.1/english/constants_bin/bob.safetensors";
  const std::string shortCache = kit::SafetensorsWriter()
                                     .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 64},
                                             kit::floatBytes(kit::voiceCacheValues(0, 3)))
                                     .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, std::string(8, '\0'))
                                     .bytes();
  for (const std::string& body : {std::string("not a voice"), shortCache}) {
    hub->script(path, {test_support::HubAnswer::with(200, body)});
    try {
      Downloader::ensureVoice("bob", Language::english, root);
      FAIL() << "no error";
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.kind(), PocketTTSError::Kind::downloadFailed);
      EXPECT_NE(error.text().find("bob voice prompt (english) was rejected"), std::string::npos) << error.text();
    }
    EXPECT_FALSE(fs::exists(root / "constants_bin/bob.safetensors"));
  }
  hub->addFile(kit::kPocketTtsRepo, "v2.1/english/constants_bin/bob.safetensors", kit::voiceSafetensors(6, 3));
  EXPECT_EQ(Downloader::ensureVoice("bob", Language::english, root).cacheSnapshot->cacheSeqLen, 3);
  EXPECT_TRUE(fs::exists(root / "constants_bin/bob.safetensors"));
}

TEST_F(PocketTtsDownloaderTest, MimiEncoders) {
  six.serveRoot(*hub);
  const fs::path shared = Downloader::ensureMimiEncoder(std::nullopt);
  EXPECT_EQ(shared, repoFolder() / names::mimiEncoderFile);
  EXPECT_TRUE(fs::exists(shared / "coremldata.bin"));
  hub->clearRequests();
  EXPECT_EQ(Downloader::ensureMimiEncoder(std::nullopt), shared);
  EXPECT_TRUE(hub->requests().empty());

  // No pack-local encoder on the hub: none, and no error.
  std::optional<fs::path> local;
  const std::string log = captureLog([&] { local = Downloader::ensurePackMimiEncoder(Language::german, std::nullopt); });
  EXPECT_FALSE(local);
  EXPECT_TRUE(loggedAtWarningOrAbove(log, "german")) << log;

  // A bundle left corrupt by an earlier run is removed and fetched once more.
  six.servePack(*hub, "italian", {.packMimiEncoder = true});
  const fs::path bundle = languageRoot("italian") / names::mimiEncoderV3File;
  six.packEncoder().writeBundle(bundle.parent_path(), names::mimiEncoderV3File);
  std::ofstream(bundle / "weights.bin.partial") << "half";
  hub->clearRequests();
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::italian, std::nullopt), bundle);
  EXPECT_FALSE(fs::exists(bundle / "weights.bin.partial"));
  EXPECT_TRUE(requested("v2.1/italian/mimi_encoderv3.mlmodelc/coremldata.bin"));
  hub->clearRequests();
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::italian, std::nullopt), bundle);
  EXPECT_TRUE(hub->requests().empty());

  // A cancellation is thrown, not swallowed.
  std::stop_source stop;
  stop.request_stop();
  six.servePack(*hub, "spanish", {.packMimiEncoder = true});
  EXPECT_THROW(Downloader::ensurePackMimiEncoder(Language::spanish, std::nullopt, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace kestrelvox
