#include "kestrelvox/tts/kokoro_ane/manager/kokoro_ane_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/operating_system_version.h"
#include "test_support/base/capture_log.h"
#include "test_support/kokoro/kokoro_hub_test.h"
#include "test_support/kokoro/synthetic_kokoro.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::kokoro;

class KokoroAneManagerTest : public kit::KokoroHubTest {
 protected:
  void SetUp() override {
    KokoroHubTest::SetUp();
    options.lexiconJson = R"({"lower": {"hello": ["h", "ə", "l", "o", "ʊ"], "world": ["w", "ɜ", "ː", "l", "d"]},)"
                          R"( "caseSensitive": {"A": ["eɪ"]}})";
    serve();
  }

  // A manager whose English fallback records the words it is asked and
  // spells them, and whose Mandarin normalizer marks the text.
  KokoroAneManager manager(KokoroAneVariant variant) {
    KokoroAneManager::FrontEnd frontEnd;
    frontEnd.englishFallback = [this](const std::string& key) -> std::optional<std::vector<std::string>> {
      asked.push_back(key);
      return std::vector<std::string>{"z", "ɪ", "k", "s"};
    };
    frontEnd.loadEnglishFallback = [] {};
    frontEnd.mandarinNormalizer = [](std::string_view text) { return std::string(text) + "ˉ"; };
    return KokoroAneManager(variant, std::nullopt, std::nullopt, KokoroAneComputeUnits::aneTailGpu(), nullptr, frontEnd);
  }

  // Sample count, silence over the pause symbols' frames, no NaN, 24 kHz.
  void expectSpeech(const KokoroAneSynthesisResult& result) {
    EXPECT_EQ(result.sampleRate, 24000);
    long long frames = 0;
    for (const auto duration : result.predictedDurations) frames += duration;
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(600 * frames));
    std::size_t frame = 0;
    for (std::size_t i = 0; i < result.inputIds.size(); ++i) {
      const bool pause = stages.token(result.inputIds[i]).amplitude == 0.0f;
      for (int f = 0; f < result.predictedDurations[i]; ++f, ++frame) {
        float peak = 0;
        for (std::size_t k = frame * 600; k < (frame + 1) * 600; ++k) {
          ASSERT_FALSE(std::isnan(result.samples[k]));
          peak = std::max(peak, std::abs(result.samples[k]));
        }
        EXPECT_EQ(peak == 0.0f, pause) << "frame " << frame;
      }
    }
  }

  // What sox reads of the WAV bytes: rate, channels, bits and samples.
  std::string soxi(const std::vector<std::uint8_t>& bytes) {
    const fs::path file = home / "speech.wav";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string out;
    for (const char* option : {"-r", "-c", "-b", "-s"}) {
      const std::string command = std::string("soxi ") + option + " '" + file.string() + "'";
      FILE* pipe = ::popen(command.c_str(), "r");
      char buffer[64] = {};
      if (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      if (pipe != nullptr) ::pclose(pipe);
    }
    return out;
  }

  kit::SyntheticKokoro stages;
  std::vector<std::string> asked;
};

template <typename Body>
std::string managerFailure(Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(KokoroAneManagerTest, EnglishEndToEnd) {
  auto english = manager(KokoroAneVariant::english);
  EXPECT_FALSE(english.isAvailable());
  english.initialize();
  EXPECT_TRUE(english.isAvailable());
  EXPECT_EQ(english.phonemes("Hello, world! Zyx."), "həloʊ, wɜːld! zɪks.");
  EXPECT_EQ(asked, std::vector<std::string>{"zyx"});
  const auto result = english.synthesizeDetailed("Hello, world!");
  expectSpeech(result);
  const auto bytes = english.synthesize("Hello, world!");
  EXPECT_EQ(soxi(bytes), "24000\n1\n16\n" + std::to_string(result.samples.size()) + "\n");

  english.setEnglishCustomLexicon({{"world", "wɔɹ"}});
  EXPECT_EQ(english.phonemes("hello world"), "həloʊ wɔɹ");

  // Numbers are spelled out before the words are looked up.
  asked.clear();
  english.phonemes("hello 7");
  EXPECT_EQ(asked, std::vector<std::string>{"seven"});
}

TEST_F(KokoroAneManagerTest, MandarinEndToEnd) {
  auto mandarin = manager(KokoroAneVariant::mandarin);
  mandarin.initialize();
  hub->clearRequests();
  // Without ideographs the text is taken for phonemes: no pipeline is built.
  EXPECT_EQ(mandarin.phonemes("ㄋㄧ3ㄏㄠ3"), "ㄋㄧ3ㄏㄠ3ˉ");
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_FALSE(mandarin.phonemes("我们去银行").empty());
  EXPECT_FALSE(hub->requests().empty());
  const auto result = mandarin.synthesizeDetailed("我们去银行。");
  expectSpeech(result);
  EXPECT_EQ(soxi(mandarin.synthesize("我们去银行。")), "24000\n1\n16\n" + std::to_string(result.samples.size()) + "\n");
}

TEST_F(KokoroAneManagerTest, JapaneseTakesPhonemesOnly) {
  auto japanese = manager(KokoroAneVariant::japanese);
  EXPECT_EQ(managerFailure([&] { japanese.phonemes("こんにちは"); }),
            "KokoroAne input processing failed: Japanese variant has no text G2P frontend; call "
            "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.");
  const auto result = japanese.synthesizeFromPhonemesDetailed("koɲɲiʨiwa");
  expectSpeech(result);
  EXPECT_EQ(soxi(japanese.synthesizeFromPhonemes("koɲɲiʨiwa")),
            "24000\n1\n16\n" + std::to_string(result.samples.size()) + "\n");
}

TEST_F(KokoroAneManagerTest, VoicesSpeedAndWarnings) {
  auto english = manager(KokoroAneVariant::english);
  for (const float speed : {0.0f, -1.0f, NAN, INFINITY}) {
    const std::string error = managerFailure([&] { english.synthesizeFromPhonemes("hə", std::nullopt, speed); });
    EXPECT_EQ(error.rfind("KokoroAne input processing failed: speed must be a finite positive number, got ", 0), 0u)
        << error;
  }
  EXPECT_EQ(stages.program(KokoroAneStage::albert).callCount(), 0);

  english.synthesizeFromPhonemes("hə");
  english.setDefaultVoice("am_adam");
  hub->clearRequests();
  english.synthesizeFromPhonemes("hə");
  EXPECT_EQ(fileRequests().front(), resolvePath("ANE/am_adam.bin"));

  {
    platform::sys::ScopedOperatingSystemVersion os({26, 5, 0});
    for (int i = 0; i < 2; ++i) {
      const std::string log = test_support::captureLog([&] { english.initialize(); });
      EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "known Apple BNNS bug")) << log;
    }
  }
  const std::string log = test_support::captureLog([&] { english.initialize(); });
  EXPECT_FALSE(test_support::loggedAtWarningOrAbove(log, "BNNS")) << log;

  english.cleanup();
  EXPECT_FALSE(english.isAvailable());
  EXPECT_FALSE(english.synthesizeFromPhonemes("hə").empty());
  EXPECT_TRUE(english.isAvailable());
}

TEST_F(KokoroAneManagerTest, UnreadableLexiconFallsBackOnEveryCall) {
  auto english = manager(KokoroAneVariant::english);
  english.synthesizeFromPhonemes("hə");
  const fs::path lexicon = defaultRoot() / "kokoro" / "us_lexicon_cache.json";
  fs::create_directories(lexicon.parent_path());
  std::ofstream(lexicon) << "{not json";
  for (int i = 0; i < 2; ++i) {
    std::string phonemes;
    const std::string log = test_support::captureLog([&] { phonemes = english.phonemes("hello"); });
    EXPECT_EQ(phonemes, "zɪks");
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "English lexicon unavailable (")) << log;
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "); using BART G2P only")) << log;
  }
}

}  // namespace
}  // namespace kestrelvox
