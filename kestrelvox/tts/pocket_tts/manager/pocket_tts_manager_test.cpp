#include "kestrelvox/tts/pocket_tts/manager/pocket_tts_manager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrelvox/download/asset_downloader.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"
#include "test_support/base/text_file.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/pocket_tts_hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
using Frame = PocketTtsSynthesizer::AudioFrame;
using Placement = PocketTtsModelPlacement;
using test_support::process::runCommand;
using test_support::process::shellQuoted;

std::string notInitialized(const std::function<void()>& call) {
  try {
    call();
  } catch (const PocketTTSError& error) {
    return error.text();
  }
  return "no error";
}

std::vector<float> tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) / 9);
  return samples;
}

std::string soxi(const std::string& option, const fs::path& file) { return test_support::process::soxiField(option, file.string()); }

class PocketTtsManagerTest : public kit::PocketTtsHubTest {
 protected:
  void SetUp() override {
    PocketTtsHubTest::SetUp();
    models.writePack(languageRoot("english"));
    models.serveRoot(*hub);
  }
  kit::PocketTtsKitModels models{6};
};

TEST_F(PocketTtsManagerTest, CallsNeedInitialization) {
  PocketTtsManager manager;
  EXPECT_EQ(manager.language(), PocketTtsLanguage::english);
  const auto calls = [&] {
    return std::vector<std::function<void()>>{
        [&] { manager.synthesize("Hi."); },
        [&] { manager.synthesize("Hi.", PocketTtsVoiceData{}); },
        [&] { manager.synthesizeDetailed("Hi."); },
        [&] { manager.synthesizeStreaming("Hi."); },
        [&] { manager.synthesizeStreaming("Hi.", PocketTtsVoiceData{}); },
        [&] { manager.makeSession(); },
        [&] { manager.makeSession(PocketTtsVoiceData{}); },
        [&] { manager.synthesizeToFile("Hi.", home / "out.wav"); },
    };
  };
  for (const auto& call : calls()) EXPECT_EQ(notInitialized(call), "PocketTTS model not initialized");
  EXPECT_FALSE(fs::exists(home / "out.wav"));

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesizeDetailed("Hi.", std::nullopt, 0.0f).frameCount, 9);
  manager.cleanup();
  for (const auto& call : calls()) EXPECT_EQ(notInitialized(call), "PocketTTS model not initialized");
  // A second initialize finds everything loaded.
  const int loads = models.stacked().condPrefill().model().loadCount();
  manager.initialize();
  EXPECT_EQ(models.stacked().condPrefill().model().loadCount(), loads);
  EXPECT_FALSE(manager.synthesize("Hi.").empty());

  // An absent voice is the default of the moment.
  manager.setDefaultVoice("nobody");
  try {
    manager.synthesize("Hi.");
    FAIL() << "no error";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.description(), "nobody voice prompt (english)");
  }
  manager.setDefaultVoice("alba");
  EXPECT_NO_THROW(manager.synthesize("Hi."));
}

TEST_F(PocketTtsManagerTest, CloningWithoutInitializationAndVoiceFiles) {
  PocketTtsManager manager;
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  const PocketTtsVoiceData voice = manager.cloneVoice(tone(48000));
  EXPECT_EQ(voice.promptLength, 25);
  const fs::path file = home / "voice.bin";
  PocketTtsManager::saveClonedVoice(voice, file);
  EXPECT_EQ(PocketTtsManager::loadClonedVoice(file), voice);
  EXPECT_FALSE(manager.isAvailable());
}

// A voice file whose cache holds fewer values than its shape declares (cut
// short, say) is refused when the voice is loaded, naming the file and the
// tensor, and not read as a smaller cache.
TEST_F(PocketTtsManagerTest, AVoiceShorterThanItsShapeIsRefusedByName) {
  kit::SafetensorsWriter writer;
  for (int i = 0; i < models.layers(); ++i) {
    const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
    const std::int64_t stored = i == models.layers() - 1 ? 3 : 4;
    writer.tensor(prefix + "cache", "F32", {2, 1, 4, 16, 64}, kit::floatBytes(kit::voiceCacheValues(i, stored)));
    writer.tensor(prefix + "offset", "I64", {1}, std::string("\x04\0\0\0\0\0\0\0", 8));
  }
  test_support::writeTextFile(languageRoot("english") / "constants_bin" / "clipped.safetensors", writer.bytes());
  PocketTtsManager manager;
  manager.initialize();
  manager.setDefaultVoice("clipped");
  try {
    manager.synthesize("Hi.");
    FAIL() << "no error";
  } catch (const PocketTtsConstantsLoader::LoadError& error) {
    EXPECT_EQ(error.kind(), PocketTtsConstantsLoader::LoadError::Kind::invalidSize);
    EXPECT_EQ(error.message(), "clipped.safetensors: tensor 'transformer.layers.5.self_attn/cache' holds 24576 "
                               "bytes, its shape [2, 1, 4, 16, 64] of F32 needs 32768");
  }
  manager.setDefaultVoice("alba");
  EXPECT_NO_THROW(manager.synthesize("Hi."));
}

// The target is replaced only when synthesis succeeds.
TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesOnlyOnSuccess) {
  PocketTtsManager manager;
  manager.initialize();
  const fs::path out = home / "speech.wav";
  test_support::writeTextFile(out, "old");
  manager.synthesizeToFile("Hello there.", out);
  EXPECT_EQ(platform::sys::readFile(out).substr(0, 4), "RIFF");
  const std::string good = platform::sys::readFile(out);
  models.flowDecoder().model().reset();
  models.flowDecoder().model().failOnCall(2);
  EXPECT_ANY_THROW(manager.synthesizeToFile("Something else entirely.", out));
  EXPECT_EQ(platform::sys::readFile(out), good);
}

TEST_F(PocketTtsManagerTest, EndToEndOnEveryPlacement) {
  const std::string text = "Good morning to you. The weather is lovely today.";
  const fs::path clip = home / "clip.wav";
  ASSERT_EQ(runCommand("sox -n -r 24000 -c 1 -b 16 " + shellQuoted(clip.string()) + " synth 2 sine 300 vol 0.4")
                .exitCode,
            0);
  for (const Placement placement : {Placement::gpu, Placement::ane, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    PocketTtsManager manager("alba", PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::int8, placement);
    manager.initialize();

    // The kit ends speech at step 4 of every chunk: silence from there on.
    PocketTtsFrameStream stream = manager.synthesizeStreaming(text, std::nullopt, 0.0f);
    std::vector<Frame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    ASSERT_FALSE(frames.empty());
    for (const Frame& frame : frames) {
      ASSERT_EQ(frame.samples.size(), 1920u);
      EXPECT_TRUE(std::all_of(frame.samples.begin(), frame.samples.end(), [](float s) { return std::isfinite(s); }));
      const bool silent =
          std::all_of(frame.samples.begin(), frame.samples.end(), [](float s) { return s == 0.0f; });
      EXPECT_EQ(silent, frame.frameIndex >= 4);
    }

    const fs::path wav = home / ("speech-" + std::string(toString(placement)) + ".wav");
    manager.synthesizeToFile(text, wav);
    const PocketTtsSynthesizer::SynthesisResult detailed = manager.synthesizeDetailed(text);
    EXPECT_EQ(soxi("-r", wav), "24000");
    EXPECT_EQ(soxi("-c", wav), "1");
    EXPECT_EQ(soxi("-b", wav), "16");
    EXPECT_EQ(soxi("-s", wav), std::to_string(1920 * detailed.frameCount));

    // A session with a voice cloned from a recording speaks two texts.
    const std::shared_ptr<PocketTtsSession> session = manager.makeSession(manager.cloneVoice(clip), 0.7f, 5);
    session->enqueue("First text.");
    session->enqueue("Second text.");
    session->finish();
    std::set<int> utterances;
    const AsyncStream<Frame> sessionFrames = session->frames();
    while (auto frame = sessionFrames.next()) utterances.insert(*frame->utteranceIndex);
    EXPECT_EQ(utterances, (std::set<int>{0, 1}));
  }
}

}  // namespace
}  // namespace kestrelvox
