#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/quenlet/manager/quenlet_manager.h"
#include "kestrelvox/tts/quenlet/pipeline/quenlet_noise_source.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/thrown.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/quenlet/quenlet_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Quenlet;
using test_support::thrown;
using Floats = std::vector<float>;

constexpr const char* lexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
        "caseSensitive": {"A": ["A"]}})";
const std::string notInitialized = "Quenlet backend is not initialized; call initialize() first.";

// The kit gives every token 2 frames of 256 samples.
std::size_t chunkSamples(std::size_t symbols) { return (2 * symbols + 1) * 2 * 256; }

Floats joined(const std::vector<Floats>& parts) {
  Floats all;
  for (const Floats& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class QuenletManagerTest : public test_support::quenlet::QuenletHubTest {
 protected:
  void SetUp() override {
    QuenletHubTest::SetUp();
    test_support::g2p::serveKokoro(*hub, g2pKit, std::string(lexicon));
    g2pKit.setScript("zork", {4, 5});  // "h", "ə"
  }

  std::unique_ptr<QuenletManager> makeManager(std::optional<fs::path> directory = std::nullopt) {
    return std::make_unique<QuenletManager>(QuenletVariant::micro, std::move(directory), ml::ComputeUnits::all,
                                            0.667f, 1.0f, g2p.get());
  }
  std::unique_ptr<QuenletManager> readyManager() {
    auto manager = makeManager();
    manager->initialize();
    return manager;
  }

  std::string errorText(const std::function<void()>& body) {
    const auto error = thrown<QuenletError>(body);
    return error ? error->what() : "";
  }

  test_support::process::ScopedEnvironmentVariable ci{"CI", std::nullopt};
  test_support::g2p::SyntheticG2P g2pKit;
  std::unique_ptr<G2PModel> g2p = G2PModel::makeForTesting();
};

TEST_F(QuenletManagerTest, LifecycleAndNotInitialized) {
  const auto manager = makeManager();
  EXPECT_EQ(manager->sampleRate(), 24000);
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_EQ(errorText([&] { manager->synthesize("hello", 1); }), notInitialized);
  EXPECT_EQ(errorText([&] { manager->synthesizeIpa("ab", 1); }), notInitialized);

  const std::string log = test_support::captureLog([&] { manager->initialize(); });
  EXPECT_NE(log.find("Quenlet micro ready \u2014 lexicon 2 entries, compute all"), std::string::npos) << log;
  EXPECT_TRUE(manager->isAvailable());
  hub->clearRequests();
  manager->initialize();
  EXPECT_TRUE(hub->requests().empty());
  // "həloʊ , wɜɹld ." in one chunk.
  EXPECT_EQ(manager->synthesize("Hello, world.", 1).size(), chunkSamples(15));

  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_EQ(errorText([&] { manager->synthesize("hello", 1); }), notInitialized);
  EXPECT_EQ(errorText([&] { manager->synthesizeIpa("ab", 1); }), notInitialized);
  manager->initialize();
  EXPECT_EQ(manager->synthesizeIpa("ab", 1).size(), chunkSamples(2));
  EXPECT_EQ(kit.program(QuenletVariant::micro, names::encoderFile).loadCount(), 2);
}

TEST_F(QuenletManagerTest, InputsWithoutSpeech) {
  const auto manager = readyManager();
  const struct {
    std::string ipa;
    std::string error;
  } cases[] = {
      {"", "Quenlet input processing failed: no speakable phonemes in input"},
      {" \t\n ", "Quenlet input processing failed: no speakable phonemes in input"},
      {"123", "Quenlet input processing failed: synthesis produced no audio"},
      // A letter with a combining mark is one character but two symbols:
      // 130 of them are 260 symbols, 521 tokens.
      {[] {
         std::string marked;
         for (int i = 0; i < 130; ++i) marked += "a\u0329";
         return marked;
       }(),
       "Quenlet input processing failed: token count 521 out of range (1...512)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { manager->synthesizeIpa(c.ipa, 1); }), c.error) << c.ipa;
}

TEST_F(QuenletManagerTest, PauseAfterAChunk) {
  const struct {
    const char* chunk;
    int samples;
  } cases[] = {
      {"a?", 6720}, {"a!", 5760}, {"a.", 5280},     {"a;", 3840},          {"a:", 3120}, {"a,", 2160},
      {"a", 1920},  {"", 1920},   {"a\u2026", 1920}, {"a\u2014", 1920},   {"1", 1920},
      {"a? \t\u00A0\u3000", 6720},  // spaces and tabs are trimmed
      {"a?\n", 1920},               // line breaks are not
      {"a.\u0301", 1920},           // the last character is the whole grapheme
  };
  for (const auto& c : cases) EXPECT_EQ(QuenletManager::pauseSamples(c.chunk), c.samples) << c.chunk;
}

// The silence lies between the two chunks' audio, counted from the chunks'
// own lengths (their faded edges are zeros too).
TEST_F(QuenletManagerTest, SilenceSitsBetweenTheChunks) {
  const auto manager = readyManager();
  const std::string second(20, 'b');
  const struct {
    const char* mark;
    std::size_t pause;
  } cases[] = {{"?", 6720}, {",", 2160}, {"\u2014", 1920}};
  for (const auto& c : cases) {
    const std::string first = std::string(230, 'a') + c.mark;
    const Floats samples = manager->synthesizeIpa(first + " " + second, 7);
    const Floats expected =
        joined({manager->synthesizeIpa(first, 7), Floats(c.pause, 0.0f), manager->synthesizeIpa(second, 8)});
    EXPECT_EQ(samples.size(), chunkSamples(231) + c.pause + chunkSamples(20)) << c.mark;
    EXPECT_EQ(samples, expected) << c.mark;
  }

  // An unspeakable first chunk adds only its silence.
  const Floats afterDigits = manager->synthesizeIpa(std::string(239, '1') + " ab", 7);
  EXPECT_EQ(afterDigits, joined({Floats(1920, 0.0f), manager->synthesizeIpa("ab", 8)}));
}

// Chunk i draws its noise from noiseSeed + i alone, wrapping at 2^64.
TEST_F(QuenletManagerTest, EachChunkHasItsOwnSeed) {
  kit.setLogStd(0.0f);
  const auto manager = readyManager();
  constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  const Floats secondAlone = manager->synthesizeIpa("ab", 0);
  EXPECT_EQ(manager->synthesizeIpa("ab", QuenletNoiseSource::zeroSeedReplacement), secondAlone);
  EXPECT_NE(manager->synthesizeIpa("ab", 1), secondAlone);
  for (const std::string& first : {std::string(238, 'a') + ".", std::string(237, 'o') + "!"}) {
    const Floats samples = manager->synthesizeIpa(first + " ab", last);
    const Floats firstAlone = manager->synthesizeIpa(first, last);
    const std::size_t pause = static_cast<std::size_t>(QuenletManager::pauseSamples(first));
    ASSERT_EQ(samples.size(), firstAlone.size() + pause + secondAlone.size());
    EXPECT_EQ(Floats(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(firstAlone.size())), firstAlone);
    EXPECT_EQ(Floats(samples.end() - static_cast<std::ptrdiff_t>(secondAlone.size()), samples.end()), secondAlone);
  }
}

TEST_F(QuenletManagerTest, AFailingChunkLosesTheWholeText) {
  const auto manager = readyManager();
  auto& smallBucket = kit.program(QuenletVariant::micro, names::synthesizerFile(256));
  smallBucket.failOnCall(smallBucket.callCount() + 1, "second chunk broke");
  const std::string text = errorText([&] { manager->synthesizeIpa(std::string(238, 'a') + ". ab", 1); });
  EXPECT_EQ(text.rfind("Quenlet CoreML prediction failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("second chunk broke"), std::string::npos) << text;
}

// Without its lexicon the engine still speaks: IPA as ever, text through the
// grapheme-to-phoneme model alone; the front end is not tried again.
TEST_F(QuenletManagerTest, AFailedFrontEndLeavesIpaWorking) {
  test_support::g2p::serveKokoro(*hub, g2pKit, std::string(R"({"lower": {}, "caseSensitive": {}})"));
  const auto manager = makeManager();
  const std::string log = test_support::captureLog([&] { manager->initialize(); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(
      log, "English frontend load failed (Processing failed: us_lexicon_cache.json had no entries within the allowed "
           "token set); text synthesis unavailable, use synthesize(ipa:). Detail: Processing failed:"))
      << log;
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(manager->synthesizeIpa("ab", 1).size(), chunkSamples(2));
  EXPECT_EQ(manager->synthesize("zork", 1).size(), chunkSamples(2));  // "hə" from the model
  const std::string unresolved =
      "Quenlet phonemization failed: StyleTTS2 phonemization failed: no words resolved by lexicon or G2P "
      "(input='hello')";
  EXPECT_EQ(errorText([&] { manager->synthesize("hello", 1); }), unresolved);

  test_support::g2p::serveKokoro(*hub, g2pKit, std::string(lexicon));
  hub->clearRequests();
  manager->initialize();
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(errorText([&] { manager->synthesize("hello", 1); }), unresolved);
}

// The shared grapheme-to-phoneme model reads the default root, so its files
// go there even when the models use the caller's folder.
TEST_F(QuenletManagerTest, ACallersFolderStillGetsTheFrontEndItsFiles) {
  const fs::path custom = home / "custom";
  const auto manager = makeManager(custom);
  const std::string log = test_support::captureLog([&] { manager->initialize(); });
  EXPECT_NE(log.find("lexicon 2 entries"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(custom / "quenlet-v2-coreml" / "micro" / names::encoderFile / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(defaultRoot() / "quenlet-v2-coreml"));
  for (const std::string& name : ModelNames::G2P::requiredModels()) {
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / name)) << name;
    EXPECT_FALSE(fs::exists(custom / "kokoro" / name)) << name;
  }
  EXPECT_EQ(manager->synthesize("zork hello", 1).size(), chunkSamples(8));  // "hə həloʊ"
}

// The ready manager takes the default noise scale (and speed).
TEST_F(QuenletManagerTest, DownloadAndCreateUsesTheDefaults) {
  kit.setLogStd(0.0f);
  const auto manager = QuenletManager::downloadAndCreate(QuenletVariant::nano, std::nullopt, ml::ComputeUnits::all);
  ASSERT_TRUE(manager->isAvailable());
  EXPECT_EQ(manager->synthesizeIpa("a", 5).size(), chunkSamples(1));
  const auto call = kit.program(QuenletVariant::nano, names::synthesizerFile(256)).calls().back();
  const std::vector<double>& latent = call.values.at("z_p");
  ASSERT_EQ(latent.size(), 128u * 256);
  QuenletNoiseSource noise(5);
  EXPECT_EQ(latent[0], kit.mean(0, 0) + 0.667f * noise.nextGaussian());
}

}  // namespace
}  // namespace kestrelvox
