#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_resource_downloader.h"
#include "kestrelvox/tts/supertonic3/manager/supertonic3_manager.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "test_support/base/text_file.h"
#include "test_support/process/process_helpers.h"
#include "test_support/supertonic3/supertonic3_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Supertonic3;
using test_support::thrown;
using test_support::thrownKind;
using VE = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;

Supertonic3VoiceStyle plainVoice() { return test_support::supertonic3::SyntheticSupertonic3::plainStyle(); }

class Supertonic3ManagerTest : public test_support::supertonic3::Supertonic3HubTest {
 protected:
  // A manager over a caller's folder that holds the fp16 option's files.
  std::unique_ptr<Supertonic3Manager> ready() {
    kit.install(mine / "supertonic-3", names::requiredFiles(std::nullopt));
    auto manager = std::make_unique<Supertonic3Manager>(mine.path(), platform::ml::ComputeUnits::all, VE::fp16Dynamic());
    manager->initialize();
    return manager;
  }
  test_support::ml::ProgrammaticModel& durations() { return kit.program(names::durationPredictorFile); }

  // The processed texts the duration predictor was given, tags included.
  std::vector<std::u32string> processedTexts() {
    std::vector<std::u32string> texts;
    for (const auto& call : durations().calls()) {
      const auto& ids = call.values.at("text_ids");
      const auto& mask = call.values.at("text_mask");
      std::u32string text;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (mask[i] != 0) text.push_back(static_cast<char32_t>(ids[i]));
      }
      texts.push_back(text);
    }
    return texts;
  }

  test_support::TemporaryDirectory mine;
};

TEST_F(Supertonic3ManagerTest, Lifecycle) {
  Supertonic3Manager manager(std::nullopt, platform::ml::ComputeUnits::all, VE::dynamic(Supertonic3Quantization::int8));
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { manager.synthesize("Hi", "en", plainVoice()); }), Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesize("Hi", "en", plainVoice(), 2).samples.empty(), false);
  manager.initialize();
  EXPECT_EQ(durations().loadCount(), 1);
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { manager.synthesize("Hi", "en", plainVoice()); }), Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(durations().loadCount(), 2);
}

TEST_F(Supertonic3ManagerTest, CharacterTableFailures) {
  const fs::path table = mine / "supertonic-3" / "unicode_indexer.json";
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      // Gone by the time it is read (the download check found it).
      {"missing", [&] { kit.program(names::vocoderFile).setLoadHook([&] { fs::remove(table); }); }},
      {"unreadable", [&] {
         fs::remove(table);
         fs::create_directory(table);
       }},
      {"fraction", [&] { test_support::writeTextFile(table, "[1, 2.5]"); }},
      {"beyond 64 bits", [&] { test_support::writeTextFile(table, "[18446744073709551615]"); }},
      {"object", [&] { test_support::writeTextFile(table, "{}"); }},
      {"not json", [&] { test_support::writeTextFile(table, "[1,"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mine / "supertonic-3");
    kit.install(mine / "supertonic-3", names::requiredFiles(std::nullopt));
    c.prepare();
    Supertonic3Manager manager(mine.path(), platform::ml::ComputeUnits::all, VE::fp16Dynamic());
    const auto error = thrown<Supertonic3Error>([&] { manager.initialize(); });
    kit.program(names::vocoderFile).setLoadHook(nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::unicodeIndexerLoadFailed);
    EXPECT_FALSE(manager.isAvailable());
  }
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(Supertonic3ManagerTest, TextAndLanguage) {
  const auto manager = ready();
  for (const char* language : {"en", "xx"}) {
    EXPECT_EQ(thrownKind<Supertonic3Error>([&] { manager->synthesize(" \n \n\t", language, plainVoice()); }), Kind::emptyText);
  }
  EXPECT_EQ(durations().callCount(), 0);

  const auto unsupported = thrown<Supertonic3Error>([&] { manager->synthesize("Hello", "xx", plainVoice()); });
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(std::string(unsupported->what()),
            "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, "
            "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
  EXPECT_EQ(thrownKind<Supertonic3Error>([&] { manager->synthesize("Hello", "EN", plainVoice()); }),
            Kind::unsupportedLanguage);

  // 62 characters in one sentence: one chunk at 70, two at 57.
  const std::string text = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mm";
  ASSERT_EQ(text.size(), 62u);
  for (const auto& [language, chunks] : {std::pair{"en", 1}, std::pair{"na", 1}, std::pair{"ja", 2}, std::pair{"ko", 2}}) {
    durations().reset();
    manager->synthesize(text, language, plainVoice(), 0);
    EXPECT_EQ(durations().callCount(), chunks) << language;
  }
}

TEST_F(Supertonic3ManagerTest, ChunksJoinWithGaps) {
  const auto manager = ready();
  kit.scriptDurations({0.5f, 0.3f, 0.2f});
  const auto result = manager->synthesize("One.\n\nTwo.\n\nThree.", "en", plainVoice(), 2, 1.0f, 0.05f);
  const std::size_t lengths[] = {22050, 13230, 8820};
  ASSERT_EQ(result.samples.size(), 22050u + 2205 + 13230 + 2205 + 8820);
  std::size_t position = 0;
  for (std::size_t chunk = 0; chunk < 3; ++chunk) {
    for (std::size_t i = 0; i < lengths[chunk]; ++i) ASSERT_FLOAT_EQ(result.samples[position + i], 0.5f) << chunk << " " << i;
    position += lengths[chunk];
    if (chunk == 2) break;
    for (std::size_t i = 0; i < 2205; ++i) ASSERT_EQ(result.samples[position + i], 0.0f) << chunk << " " << i;
    position += 2205;
  }
  EXPECT_NEAR(result.duration, 1.1f, 1e-6);

  // A single chunk: exactly its samples and duration.
  kit.scriptDurations({0.3f});
  const auto single = manager->synthesize("Just one.", "en", plainVoice(), 2, 1.0f, 0.05f);
  EXPECT_EQ(single.samples.size(), 13230u);
  EXPECT_FLOAT_EQ(single.duration, 0.3f);
}

// A negative or NaN silence is no silence, in the samples and in the
// duration; one too long to count fails before any model runs.
TEST_F(Supertonic3ManagerTest, Silences) {
  const auto manager = ready();
  for (const float silence : {-0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f}) {
    kit.scriptDurations({0.5f, 0.3f});
    const auto result = manager->synthesize("One.\n\nTwo.", "en", plainVoice(), 1, 1.0f, silence);
    EXPECT_EQ(result.samples.size(), 22050u + 13230u) << silence;
    EXPECT_FLOAT_EQ(result.duration, 0.8f) << silence;
  }
  durations().reset();
  for (const float silence : {std::numeric_limits<float>::infinity(), 1e6f}) {
    const auto error = thrown<Supertonic3Error>([&] { manager->synthesize("One.\n\nTwo.", "en", plainVoice(), 1, 1.0f, silence); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::inferenceFailed);
    EXPECT_EQ(error->text(), "silence");
  }
  EXPECT_EQ(durations().callCount(), 0);
  EXPECT_EQ(thrown<Supertonic3Error>([&] { manager->synthesize("One.", "en", plainVoice(), -2); })->text(), "vector_estimator");
  EXPECT_EQ(durations().callCount(), 0);
}

// Korean syllables decompose into two or three scalars each, so a chunk of
// 57 characters can exceed the models' 128: it is cut again and nothing of
// it is lost.
TEST_F(Supertonic3ManagerTest, LongProcessedChunksAreCutAgain) {
  const auto manager = ready();
  std::string words;
  for (int i = 0; i < 9; ++i) words.append(i ? " 한국어문장" : "한국어문장");
  std::string word;
  for (int i = 0; i < 57; ++i) word += "한";
  for (const std::string& text : {words, word}) {
    durations().reset();
    manager->synthesize(text, "ko", plainVoice(), 0);
    const auto texts = processedTexts();
    EXPECT_GT(texts.size(), 1u);
    std::u32string content;
    for (const std::u32string& processed : texts) {
      ASSERT_LT(processed.size(), 128u);
      ASSERT_TRUE(processed.starts_with(U"<ko>") && processed.ends_with(U".</ko>"));
      for (const char32_t c : processed.substr(4, processed.size() - 10)) {
        if (c != U' ') content.push_back(c);
      }
    }
    std::u32string expected;
    const std::u32string whole = Supertonic3UnicodeProcessor::preprocessScalars(text, "ko");
    for (const char32_t c : whole.substr(4, whole.size() - 10)) {
      if (c != U' ') expected.push_back(c);
    }
    EXPECT_EQ(content, expected);
  }
}

TEST_F(Supertonic3ManagerTest, EndToEndWav) {
  const auto manager = Supertonic3Manager::downloadAndCreate();
  ASSERT_TRUE(manager->isAvailable());
  const Supertonic3VoiceStyle style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);
  const std::string text =
      "The weather was calm this morning, and the harbour was quiet.\n\nBy noon the wind rose and the boats came home.";
  const auto result = manager->synthesize(text, "en", style);

  // The kit predicts 0.06 s per processed scalar; the default speed and gap.
  std::size_t expected = 0;
  float duration = 0;
  for (const char* paragraph : {"The weather was calm this morning, and the harbour was quiet.",
                                "By noon the wind rose and the boats came home."}) {
    const auto scalars = Supertonic3UnicodeProcessor::preprocessScalars(paragraph, "en").size();
    const float seconds = 0.06f * static_cast<float>(scalars) / Supertonic3Constants::defaultSpeed;
    expected += static_cast<std::size_t>(seconds * 44100.0f);
    duration += seconds;
  }
  expected += static_cast<std::size_t>(Supertonic3Constants::defaultSilenceDuration * 44100.0f);
  ASSERT_EQ(result.samples.size(), expected);
  EXPECT_NEAR(result.duration, duration + Supertonic3Constants::defaultSilenceDuration, 1e-5);

  const auto bytes = AudioWAV::data(result.samples, 44100, false);
  const fs::path wav = mine / "speech.wav";
  test_support::writeTextFile(wav, std::string(bytes.begin(), bytes.end()));
  const auto soxi = [&](const char* option) {
    const auto run = test_support::process::runCommand(std::string("soxi ") + option + " " +
                                                       test_support::process::shellQuoted(wav.string()));
    EXPECT_EQ(run.exitCode, 0) << option;
    return run.output;
  };
  EXPECT_EQ(soxi("-r"), "44100\n");
  EXPECT_EQ(soxi("-c"), "1\n");
  EXPECT_EQ(soxi("-s"), std::to_string(expected) + "\n");
}

}  // namespace
}  // namespace kestrelvox
