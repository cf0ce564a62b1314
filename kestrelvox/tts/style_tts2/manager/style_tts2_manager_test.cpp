#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/shared/seeded_gaussian_source.h"
#include "kestrelvox/tts/style_tts2/manager/style_tts2_manager.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/style_tts2/style_tts2_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::StyleTTS2;
using test_support::style_tts2::thrown;
using Floats = std::vector<float>;
using Ids = std::vector<std::int32_t>;

constexpr const char* lexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
        "caseSensitive": {"A": ["A"]}})";

class StyleTTS2ManagerTest : public test_support::style_tts2::StyleTTS2HubTest {
 protected:
  void SetUp() override {
    StyleTTS2HubTest::SetUp();
    serveKokoro(lexicon);
    g2pKit.setScript("zork", {4, 5});  // "h", "ə"
    reference = writeReference("reference.wav", 12000);
  }

  void serveKokoro(const std::optional<std::string>& lexiconJson) {
    test_support::g2p::serveKokoro(*hub, g2pKit, lexiconJson);
  }

  fs::path writeReference(const std::string& name, std::size_t samples) const {
    Floats tone(samples);
    for (std::size_t i = 0; i < samples; ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const std::vector<std::uint8_t> bytes = AudioWAV::data(tone, 24000, false);
    const fs::path path = home / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::unique_ptr<StyleTTS2Manager> makeManager(std::optional<fs::path> directory = std::nullopt) {
    return std::make_unique<StyleTTS2Manager>(std::move(directory), ml::ComputeUnits::all, g2p.get());
  }

  std::string errorText(const std::function<void()>& body) {
    const auto error = thrown<StyleTTS2Error>(body);
    return error ? error->what() : "";
  }

  int upsamplerCalls() const { return kit.program(names::decoderUpsampleFile).callCount(); }

  test_support::process::ScopedEnvironmentVariable ci{"CI", std::nullopt};
  test_support::g2p::SyntheticG2P g2pKit;
  std::unique_ptr<G2PModel> g2p = G2PModel::makeForTesting();
  fs::path reference;
};

TEST_F(StyleTTS2ManagerTest, NothingWorksBeforeInitialize) {
  const auto manager = makeManager();
  EXPECT_FALSE(manager->isAvailable());
  const std::string text = "StyleTTS2 manager has not been initialized. Call initialize() first.";
  const Ids ids{0, 43};
  const Floats mel(80, 0.0f);
  EXPECT_EQ(errorText([&] { manager->synthesize("hello", reference); }), text);
  EXPECT_EQ(errorText([&] { manager->synthesizeIpa("a", reference); }), text);
  EXPECT_EQ(errorText([&] { manager->synthesize(ids, reference); }), text);
  EXPECT_EQ(errorText([&] { manager->synthesize(ids, mel, 1); }), text);
  EXPECT_EQ(errorText([&] { manager->referenceMel(reference); }), text);
}

TEST_F(StyleTTS2ManagerTest, InitializesOnceAndSpeaks) {
  const auto manager = makeManager();
  const std::string log = test_support::captureLog([&] { manager->initialize(); });
  EXPECT_NE(log.find("Loaded English lexicon cache: 2 lower entries, 1 case-sensitive entries"), std::string::npos)
      << log;
  EXPECT_NE(log.find("StyleTTS2 ready (compute units: all)"), std::string::npos) << log;
  EXPECT_TRUE(manager->isAvailable());
  hub->clearRequests();
  manager->initialize();
  EXPECT_TRUE(hub->requests().empty());

  // "həloʊ , wɜɹld ." with the pad: 16 ids of 2 frames each, less the tail.
  const Floats samples = manager->synthesize("Hello, world.", reference);
  EXPECT_EQ(samples.size(), 16u * 600 - 50);
  EXPECT_EQ(manager->synthesize("Hello, world.", reference), samples);
  EXPECT_EQ(upsamplerCalls(), 2);

  // Seed 0 is the noise source's fixed seed.
  manager->synthesize("Hello, world.", reference, 0.3f, 0.7f, 0);
  const auto zeroSeed = kit.program(names::fusedDiffusionSamplerFile).calls().back().values.at("noise_init");
  manager->synthesize("Hello, world.", reference, 0.3f, 0.7f, SeededGaussianSource::zeroSeedReplacement);
  EXPECT_EQ(kit.program(names::fusedDiffusionSamplerFile).calls().back().values.at("noise_init"), zeroSeed);

  // The computed reference spectrogram stands for the file.
  const Ids ids = StyleTTS2TextCleaner::encode("h\u0259lo\u028A", true);
  const StyleTTS2MelExtractor::Mel mel = manager->referenceMel(reference);
  EXPECT_EQ(mel.frames, 12000 / 300 + 1);
  EXPECT_EQ(manager->synthesize(ids, mel.mel, mel.frames), manager->synthesize(ids, reference));
}

TEST_F(StyleTTS2ManagerTest, WithoutAUsableLexiconWordsGoToTheModel) {
  serveKokoro(std::string(R"({"lower": {}, "caseSensitive": {}})"));
  const auto manager = makeManager();
  const std::string stderrText = test_support::captureStderr([&] { manager->initialize(); });
  EXPECT_NE(stderrText.find("Lexicon cache load failed (Processing failed: us_lexicon_cache.json had no entries "
                            "within the allowed token set); falling back to G2P-only path"),
            std::string::npos)
      << stderrText;
  // "zork" → "hə" from the model: the pad and two ids.
  EXPECT_EQ(manager->synthesize("zork", reference).size(), 3u * 600 - 50);
}

TEST_F(StyleTTS2ManagerTest, LongPhonemeStringsAreCutIntoPieces) {
  const auto manager = makeManager();
  manager->initialize();
  std::string shortText;
  for (int i = 0; i < 20; ++i) shortText += "hello ";  // 19 × 6 + 5 = 119 phoneme characters
  manager->synthesize(shortText, reference);
  EXPECT_EQ(upsamplerCalls(), 1);

  std::string longText;
  for (int i = 0; i < 45; ++i) longText += "hello ";  // 269 phoneme characters
  const int before = upsamplerCalls();
  const Floats samples = manager->synthesize(longText, reference);
  const auto calls = kit.program(names::decoderUpsampleFile).calls();
  ASSERT_GE(calls.size() - static_cast<std::size_t>(before), 2u);
  std::size_t expected = 0;
  for (std::size_t i = static_cast<std::size_t>(before); i < calls.size(); ++i) {
    expected += static_cast<std::size_t>(150 * calls[i].inputs.multiArray("x_pre").shape()[2]) - 50;
  }
  EXPECT_EQ(samples.size(), expected);

  // A phoneme string is never cut: over 256 tokens it fails.
  EXPECT_EQ(errorText([&] { manager->synthesizeIpa(std::string(256, 'a'), reference); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
}

TEST_F(StyleTTS2ManagerTest, ReferenceRecordings) {
  const auto manager = makeManager();
  manager->initialize();
  const fs::path tiny = writeReference("tiny.wav", 299);
  EXPECT_EQ(manager->referenceMel(tiny).frames, 1);
  EXPECT_FALSE(manager->synthesize("hello", tiny).empty());

  std::ofstream(home / "not-audio.wav") << "this is not audio";
  for (const fs::path& bad : {home / "not-audio.wav", home / "missing.wav"}) {
    const std::string text = errorText([&] { manager->synthesize("hello", bad); });
    EXPECT_EQ(text.rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u) << text;
  }
}

TEST_F(StyleTTS2ManagerTest, AFailingPieceLosesTheWholeText) {
  const auto manager = makeManager();
  manager->initialize();
  std::string longText;
  for (int i = 0; i < 45; ++i) longText += "hello ";
  kit.program(names::decoderUpsampleFile).failOnCall(2, "second piece broke");
  EXPECT_EQ(errorText([&] { manager->synthesize(longText, reference); }),
            "StyleTTS2 decoder_upsample inference failed: second piece broke");
}

// Blank text has no phonemes: no model runs and nothing is said.
TEST_F(StyleTTS2ManagerTest, BlankTextIsSilentWithoutAModel) {
  const auto manager = makeManager();
  manager->initialize();
  const int textEncoderCalls = kit.program(names::textEncoderFile).callCount();
  EXPECT_TRUE(manager->synthesize(" \n\t ", reference).empty());
  EXPECT_EQ(kit.program(names::textEncoderFile).callCount(), textEncoderCalls);
}

TEST_F(StyleTTS2ManagerTest, CleanupAndInitializeAgain) {
  const auto manager = makeManager();
  manager->initialize();
  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_EQ(test_support::style_tts2::thrownKind<StyleTTS2Error>([&] { manager->synthesize("hello", reference); }),
            StyleTTS2Error::Kind::notInitialized);
  manager->initialize();
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_FALSE(manager->synthesize("hello", reference).empty());
}

// The grapheme-to-phoneme model reads the default root, so its files go
// there even when the models use the caller's folder.
TEST_F(StyleTTS2ManagerTest, ACallersFolderStillGetsTheModelItsFiles) {
  const fs::path custom = home / "custom";
  const auto manager = makeManager(custom);
  manager->initialize();
  EXPECT_TRUE(fs::exists(custom / "styletts2" / names::textEncoderFile / "coremldata.bin"));
  for (const std::string& name : ModelNames::G2P::requiredModels()) {
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / name)) << name;
    EXPECT_FALSE(fs::exists(custom / "kokoro" / name)) << name;
  }
  EXPECT_FALSE(manager->synthesize("zork", reference).empty());
}

}  // namespace
}  // namespace kestrelvox
