#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/manager/lux_tts_manager.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/lux_tts/lux_tts_hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::LuxTts;
using test_support::thrown;
using test_support::process::runCommand;
using test_support::process::shellQuoted;

class LuxTtsManagerTest : public test_support::lux_tts::LuxTtsHubTest {
 protected:
  // A 3-second 44.1 kHz stereo prompt made with sox.
  fs::path prompt() {
    const fs::path file = home / "prompt.wav";
    if (!fs::exists(file)) {
      const auto made = runCommand("sox -n -r 44100 -c 2 " + shellQuoted(file.string()) +
                                   " synth 3 sine 220 sine 330 vol 0.4 2>&1");
      EXPECT_EQ(made.exitCode, 0) << made.output;
    }
    return file;
  }

  test_support::ml::ProgrammaticModel& encoder() { return kit.program(names::textEncoderFile("gpu")); }
};

TEST_F(LuxTtsManagerTest, NotReadyUntilInitialized) {
  LuxTtsManager manager(std::nullopt, "gpu");
  EXPECT_FALSE(manager.isAvailable());
  const std::vector<std::int32_t> ids{10, 11};
  const std::vector<std::function<void()>> forms{
      [&] { manager.synthesize("Hello.", prompt(), "Hi."); },
      [&] { manager.synthesizePhonemes("ab", prompt(), "ab"); },
      [&] { manager.synthesize(ids, prompt(), ids); },
  };
  for (const auto& form : forms) {
    const auto error = thrown<LuxTtsError>(form);
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "LuxTTS is not initialized. Call initialize() first.");
  }

  const std::string log = test_support::captureLog([&] { manager.initialize(); });
  EXPECT_NE(log.find("LuxTTS ready (variant: gpu)"), std::string::npos) << log;
  EXPECT_TRUE(manager.isAvailable());
  hub->clearRequests();
  const int loads = encoder().loadCount();
  const std::string again = test_support::captureLog([&] { manager.initialize(); });
  EXPECT_EQ(again.find("LuxTTS"), std::string::npos) << again;
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(encoder().loadCount(), loads);

  const auto g2p = manager.englishG2p();
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  for (const auto& form : forms) EXPECT_EQ(test_support::thrownKind<LuxTtsError>(form), LuxTtsError::Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(encoder().loadCount(), loads + 1);
  EXPECT_EQ(manager.englishG2p(), g2p);
  EXPECT_EQ(manager.synthesize("Hello there.", prompt(), "This is my voice.").sampleRate, 48000);
}

TEST_F(LuxTtsManagerTest, AFailedLoadLeavesItNotReady) {
  LuxTtsManager manager(std::nullopt, "gpu");
  encoder().failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  const auto error = thrown<LuxTtsError>([&] { manager.initialize(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LuxTtsError::Kind::corruptedModel);
  EXPECT_FALSE(manager.isAvailable());
  encoder().failLoads(std::nullopt);
  const int loads = encoder().loadCount();
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(encoder().loadCount(), loads + 1);

  const auto created = LuxTtsManager::downloadAndCreate(home / "elsewhere", "ane");
  EXPECT_TRUE(created->isAvailable());
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "luxtts" / names::fmDecoderFile("ane")));
  kit.program(names::fmDecoderFile("ane")).failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "x");
  EXPECT_THROW(LuxTtsManager::downloadAndCreate(home / "other", "ane"), LuxTtsError);
}

TEST_F(LuxTtsManagerTest, PromptsAndIds) {
  LuxTtsManager manager(std::nullopt, "gpu");
  manager.initialize();

  const auto empty = thrown<LuxTtsError>([&] { manager.synthesizePhonemes("ab", prompt(), ""); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), "prompt produced no tokens");

  // The text's unknown scalars are reported before the prompt's.
  std::optional<LuxTtsError> unmapped;
  const std::string log = test_support::captureLog(
      [&] { unmapped = thrown<LuxTtsError>([&] { manager.synthesizePhonemes("a\u03A9b", prompt(), "\u0416\u0416"); }); });
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(unmapped->text(), "prompt produced no tokens");
  const std::size_t text = log.find("Skipped OOV phoneme tokens: \u03A9");
  const std::size_t promptWarning = log.find("Skipped OOV phoneme tokens: \u0416");
  ASSERT_NE(text, std::string::npos) << log;
  ASSERT_NE(promptWarning, std::string::npos) << log;
  EXPECT_LT(text, promptWarning);

  const fs::path missing = home / "no-such-prompt.wav";
  const auto unreadable = thrown<LuxTtsError>([&] { manager.synthesize("Hello.", missing, "Hi."); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->kind(), LuxTtsError::Kind::invalidPromptAudio);
  EXPECT_EQ(unreadable->text().rfind("cannot load " + missing.string() + ": ", 0), 0u) << unreadable->text();

  const fs::path notAudio = home / "notes.wav";
  test_support::writeTextFile(notAudio, "not audio at all");
  EXPECT_EQ(test_support::thrownKind<LuxTtsError>([&] { manager.synthesize("Hello.", notAudio, "Hi."); }),
            LuxTtsError::Kind::invalidPromptAudio);

  // Ids go to the text encoder as they are, in or out of the vocabulary.
  encoder().reset();
  const std::vector<std::int32_t> promptIds(30, 5000);
  const std::vector<std::int32_t> textIds{-3, 12, 9999, 12, 12, 40, 41, 42, 43, 44};
  manager.synthesize(textIds, prompt(), promptIds);
  const auto calls = encoder().calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<double>& tokens = calls[0].values.at("tokens");
  EXPECT_EQ(tokens[0], 5000);
  EXPECT_EQ(tokens[30], -3);
  EXPECT_EQ(tokens[32], 9999);
  EXPECT_EQ(tokens[40], 0);
}

TEST_F(LuxTtsManagerTest, EnglishTextToAWavFile) {
  const auto manager = LuxTtsManager::downloadAndCreate(std::nullopt, "gpu");
  const std::string text = "At 10:30, the well-known doctor didn't say much; she smiled.";
  const std::string transcript = "Hello there, this is how my voice sounds on a calm day.";
  const LuxTtsSynthesisResult result = manager->synthesize(text, prompt(), transcript, 1.0f, 7);
  EXPECT_EQ(result.sampleRate, 48000);
  EXPECT_EQ(result.promptFrames, 281);  // 3 s at 24 kHz
  ASSERT_GT(result.generatedFrames, 1);
  EXPECT_EQ(result.samples.size(), static_cast<std::size_t>((result.generatedFrames - 1) * 512));
  for (const float s : result.samples) ASSERT_LE(std::abs(s), 1.0f);

  const std::vector<std::uint8_t> wav = AudioWAV::data(result.samples, result.sampleRate, false);
  const fs::path file = home / "speech.wav";
  test_support::writeTextFile(file, std::string(wav.begin(), wav.end()));
  const auto query = [&](const char* option) {
    return runCommand("soxi " + std::string(option) + " " + shellQuoted(file.string())).output;
  };
  EXPECT_EQ(query("-r"), "48000\n");
  EXPECT_EQ(query("-c"), "1\n");
  EXPECT_EQ(query("-s"), std::to_string(result.samples.size()) + "\n");

  EXPECT_EQ(manager->synthesize(text, prompt(), transcript, 1.0f, 7), result);
}

}  // namespace
}  // namespace kestrelvox
