#include "kestrelvox/tts/neu_tts/neu_tts_manager.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/comma_locale.h"
#include "test_support/base/text_file.h"
#include "test_support/neu_tts/neu_tts_hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;
using test_support::thrown;
using test_support::neu_tts::SyntheticNeuTts;
using test_support::process::runCommand;
using test_support::process::shellQuoted;

// The speaker files are in the cache (the repository download brings the
// models and the tokenizer, not the samples).
class NeuTtsManagerTest : public test_support::neu_tts::NeuTtsHubTest {
 protected:
  void SetUp() override {
    NeuTtsHubTest::SetUp();
    for (const auto& [name, json] : SyntheticNeuTts::speakerFiles()) {
      test_support::writeTextFile(repoFolder() / "samples" / (name + ".json"), json);
    }
  }
  // The codes the codec was given, per call.
  std::vector<std::vector<double>> codecCodes() const {
    std::vector<std::vector<double>> all;
    for (const auto& call : kit.codec().calls()) all.push_back(call.values.at("codes"));
    return all;
  }
};

TEST_F(NeuTtsManagerTest, LoadsOnFirstUseAndOnlyOnce) {
  NeuTtsManager manager;
  EXPECT_TRUE(manager.speakers().empty());
  kit.setScript({SyntheticNeuTts::speech0 + 100, SyntheticNeuTts::speech0 + 200});
  std::optional<NeuTtsManager::Audio> audio;
  const std::string log = test_support::captureLog([&] { audio = manager.synthesize("hello", 1); });
  EXPECT_FALSE(hub->requests().empty());
  EXPECT_NE(log.find("NeuTTS-2E models ready"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(Synthesized 1\.00s \(50 codes\): prefill \d+ms, decode \d+\.\dms/token, codec \d+ms)")))
      << log;
  EXPECT_EQ(audio->sampleRate, 24000);
  EXPECT_EQ(audio->samples.size(), 50u * 480);
  EXPECT_EQ(manager.speakers(), (std::vector<std::string>{"anna", "bruno"}));

  hub->clearRequests();
  const std::string again = test_support::captureLog([&] { manager.initialize(); });
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(again.find("NeuTTS"), std::string::npos) << again;
  EXPECT_EQ(kit.decode().loadCount(), 1);
}

TEST_F(NeuTtsManagerTest, AFailedLoadIsTriedAgain) {
  NeuTtsManager manager;
  kit.decode().failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  EXPECT_THROW(manager.initialize(), platform::ml::ModelLoadError);
  EXPECT_THROW(manager.synthesize("hello", 1), platform::ml::ModelLoadError);
  EXPECT_TRUE(manager.speakers().empty());
  kit.decode().failLoads(std::nullopt);
  EXPECT_EQ(manager.synthesize("hello", 1).sampleRate, 24000);
  EXPECT_EQ(kit.decode().loadCount(), 3);
}

TEST_F(NeuTtsManagerTest, RequestErrors) {
  NeuTtsManager manager;
  const auto speaker = thrown<NeuTtsPrompt::PromptError>(
      [&] { manager.synthesize("hello", "Anna", "neutral", 1.0f, 50, 1); });
  ASSERT_TRUE(speaker);
  EXPECT_EQ(std::string(speaker->what()), "Unknown speaker 'Anna'. Available: anna, bruno");
  EXPECT_EQ(test_support::thrownKind<NeuTtsPrompt::PromptError>(
                [&] { manager.synthesize("hello", "anna", "Neutral", 1.0f, 50, 1); }),
            NeuTtsPrompt::PromptError::Kind::unknownEmotion);
}

TEST_F(NeuTtsManagerTest, SeedsDecideAndCallsOverlap) {
  NeuTtsManager manager;
  kit.setPeak(0);  // flat speech logits: top-k draws among codes 0 ... 49
  const auto run = [&](std::uint64_t seed) { return manager.synthesize("hello", "bruno", "happy", 1.0f, 50, seed); };
  const NeuTtsManager::Audio first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  const auto codes = codecCodes();
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0], codes[1]);
  EXPECT_NE(codes[0][0], codes[2][0]);  // different from the first token on

  NeuTtsManager::Audio a, b;
  std::thread one([&] { a = run(7); });
  std::thread two([&] { b = run(8); });
  one.join();
  two.join();
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, run(8));
}

TEST(NeuTtsManagerSummaryTest, FormatsWithAPointWhateverTheLocale) {
  NeuTtsSynthesizer::Result result;
  result.samples.resize(29520);  // 1.23 s
  result.codeCount = 61;
  result.prefillSeconds = 0.0129;
  result.decodeSeconds = 0.1;
  result.generatedTokenCount = 40;
  result.codecSeconds = 0.0057;
  const std::string expected = "Synthesized 1.23s (61 codes): prefill 12ms, decode 2.5ms/token, codec 5ms";
  EXPECT_EQ(NeuTtsManager::summary(result), expected);
  {
    test_support::CommaNumericLocale comma;
    ASSERT_FALSE(comma.name().empty());
    EXPECT_EQ(NeuTtsManager::summary(result), expected);
  }
  result.generatedTokenCount = 0;
  EXPECT_NE(NeuTtsManager::summary(result).find("decode 100.0ms/token"), std::string::npos);
}

TEST_F(NeuTtsManagerTest, TwoEmotionsToWavFiles) {
  NeuTtsManager manager;
  // Fifty scripted codes, every third one 0, then end-of-speech.
  Ids script;
  for (int i = 0; i < 50; ++i) script.push_back(SyntheticNeuTts::speech0 + (i % 3 == 0 ? 0 : 500));
  kit.setScript(script);
  for (const char* emotion : {"neutral", "angry"}) {
    const NeuTtsManager::Audio audio = manager.synthesize("Hello, world!", "anna", emotion, 1.0f, 50, 3);
    ASSERT_EQ(audio.samples.size(), 50u * 480) << emotion;
    for (int code = 0; code < 50; ++code) {
      float peak = 0;
      for (int s = code * 480; s < (code + 1) * 480; ++s) peak = std::max(peak, std::abs(audio.samples[s]));
      if (code % 3 == 0) {
        ASSERT_EQ(peak, 0.0f) << emotion << " " << code;
      } else {
        ASSERT_GT(peak, 0.4f) << emotion << " " << code;
      }
    }
    const std::vector<std::uint8_t> wav = AudioWAV::data(audio.samples, audio.sampleRate, false);
    const fs::path file = home / (std::string(emotion) + ".wav");
    test_support::writeTextFile(file, std::string(wav.begin(), wav.end()));
    const auto query = [&](const char* option) {
      return runCommand("soxi " + std::string(option) + " " + shellQuoted(file.string())).output;
    };
    EXPECT_EQ(query("-r"), "24000\n");
    EXPECT_EQ(query("-c"), "1\n");
    EXPECT_EQ(query("-s"), std::to_string(50 * 480) + "\n");
  }
  // The emotion tag reached the prompt only for "angry".
  const auto calls = kit.prefill().calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto holds = [](const std::vector<double>& ids, double id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_FALSE(holds(calls[0].values.at("input_ids"), 304));
  EXPECT_TRUE(holds(calls[1].values.at("input_ids"), 304));
}

}  // namespace
}  // namespace kestrelvox
