#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/tts/g2p/multilingual_g2p_model.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using Language = MultilingualG2PLanguage;
using test_support::g2p::Ending;
using Symbols = std::optional<std::vector<std::string>>;
using Values = std::vector<double>;

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
  EXPECT_EQ(prefix(Language::french), "<fra>: ");
  EXPECT_EQ(charsiuCode(Language::brazilianPortuguese), "por-bz");
  for (const Language language : allMultilingualG2PLanguages) {
    EXPECT_EQ(multilingualG2PLanguageFromRawValue(rawValue(language)), language);
  }
  EXPECT_EQ(multilingualG2PLanguageFromRawValue("ENG-US"), std::nullopt);
  const struct {
    std::string voice;
    std::optional<Language> language;
  } cases[] = {
      {"af_heart", Language::americanEnglish}, {"am_adam", Language::americanEnglish},
      {"bm_george", Language::britishEnglish}, {"ef_dora", Language::spanish},
      {"ff_siwis", Language::french},          {"hm_omega", Language::hindi},
      {"if_sara", Language::italian},          {"jf_alpha", Language::japanese},
      {"pm_alex", Language::brazilianPortuguese}, {"zm_yunxi", Language::mandarinChinese},
      {"zf", Language::mandarinChinese},       {"a", std::nullopt},
      {"", std::nullopt},                      {"AF_heart", std::nullopt},
      {"xx_voice", std::nullopt},              {"a\xCC\x81" "f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice(c.voice), c.language) << c.voice;
}

class MultilingualG2PModelTest : public testing::Test {
 protected:
  MultilingualG2PModelTest() { kit.install(test_support::g2p::kokoroFolder()); }

  static Values bytesPlusThree(const std::string& text) {
    Values ids;
    for (const char c : text) ids.push_back(static_cast<unsigned char>(c) + 3);
    return ids;
  }

  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache{"XDG_CACHE_HOME", home.path().string()};
  test_support::process::ScopedEnvironmentVariable ci{"CI", std::nullopt};
  test_support::g2p::SyntheticMultilingualG2P kit;
  std::unique_ptr<MultilingualG2PModel> model = MultilingualG2PModel::makeForTesting();
};

TEST_F(MultilingualG2PModelTest, ThePrefixGoesBeforeTheWord) {
  kit.setOutput("<fra>: Bonjour ", "b\xC9\x94\xCC\x83\xCA\x92u\xCA\x81");  // bɔ̃ʒuʁ
  const std::string log = test_support::captureLog([&] {
    EXPECT_EQ(model->phonemize("Bonjour ", Language::french),
              (Symbols{{"b", "\xC9\x94\xCC\x83", "\xCA\x92", "u", "\xCA\x81"}}));
  });
  EXPECT_NE(log.find("Loaded multilingual G2P CoreML models from " + test_support::g2p::kokoroFolder().string()),
            std::string::npos)
      << log;
  const auto encoderCall = kit.encoderProgram().calls().at(0);
  EXPECT_EQ(encoderCall.values.at("input_ids"), bytesPlusThree("<fra>: Bonjour "));
  EXPECT_EQ(encoderCall.values.at("attention_mask"), Values(15, 1));
  EXPECT_EQ(encoderCall.computeUnits, platform::ml::ComputeUnits::cpuOnly);
  const auto decoderCalls = kit.decoderProgram().calls();
  ASSERT_EQ(decoderCalls.size(), 11u);
  EXPECT_EQ(decoderCalls[0].values.at("decoder_input_ids"), Values{0});
  EXPECT_EQ(decoderCalls[2].values.at("decoder_input_ids"), (Values{0, 'b' + 3, 0xC9 + 3}));
  EXPECT_EQ(decoderCalls[10].values.at("encoder_attention_mask"), Values(15, 1));
  EXPECT_EQ(decoderCalls[10].computeUnits, platform::ml::ComputeUnits::cpuOnly);
}

TEST_F(MultilingualG2PModelTest, Decoding) {
  const std::string word = "w";
  const std::string text = prefix(Language::americanEnglish) + word;
  const struct {
    const char* name;
    std::vector<std::int32_t> script;
    Ending ending;
    Symbols expected;
  } cases[] = {
      {"ids 0, 2 and 259 up are no bytes", {0, 2, 259, 383, 'x' + 3}, Ending::normal, Symbols{{"x"}}},
      {"the bytes of one character join", {'x' + 3, 0xC3 + 3, 0xA9 + 3}, Ending::normal, Symbols{{"x", "\xC3\xA9"}}},
      {"byte 255 is no UTF-8", {'x' + 3, 258}, Ending::normal, std::nullopt},
      {"a lone lead byte", {0xC3 + 3}, Ending::normal, std::nullopt},
      {"the end first", {'x' + 3}, Ending::first, std::nullopt},
      {"blanks only", {' ' + 3, '\t' + 3, 0xE3 + 3, 0x80 + 3, 0x80 + 3}, Ending::normal,
       Symbols{std::vector<std::string>{}}},
      {"line breaks stay", {'a' + 3, '\n' + 3, ' ' + 3, 'b' + 3}, Ending::normal, Symbols{{"a", "\n", "b"}}},
  };
  for (const auto& c : cases) {
    kit.setScript(text, c.script);
    kit.decoding().setEnding(c.ending);
    EXPECT_EQ(model->phonemize(word, Language::americanEnglish), c.expected) << c.name;
  }

  kit.decoderProgram().reset();
  kit.decoding().setEnding(Ending::never);
  kit.setScript(text, {});
  const Symbols endless = model->phonemize(word, Language::americanEnglish);
  ASSERT_TRUE(endless);
  EXPECT_EQ(*endless, std::vector<std::string>(128, "a"));
  EXPECT_EQ(kit.decoderProgram().callCount(), 128);
}

TEST_F(MultilingualG2PModelTest, Errors) {
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string text;
  } cases[] = {
      {"encoder fails", [&] { kit.encoderProgram().failOnCall(1); }, "Multilingual G2P encoder prediction failed."},
      {"no hidden state", [&] { kit.encoderProgram().omitOutput("last_hidden_state"); },
       "Multilingual G2P encoder prediction failed."},
      {"decoder fails", [&] { kit.decoderProgram().failOnCall(1); }, "Multilingual G2P decoder prediction failed."},
      {"logits too short", [&] { kit.decoding().setLogitsShape(platform::ml::Shape{1, 0, 384}); },
       "Multilingual G2P decoder prediction failed."},
  };
  for (const auto& c : cases) {
    kit.encoderProgram().reset();
    kit.decoderProgram().reset();
    kit.decoding().setLogitsShape(std::nullopt);
    c.fault();
    try {
      model->phonemize("x", Language::spanish);
      ADD_FAILURE() << c.name;
    } catch (const MultilingualG2PError& error) {
      EXPECT_EQ(std::string(error.what()), c.text) << c.name;
    }
  }
}

TEST(MultilingualG2PModelLoadTest, MissingBundles) {
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache{"XDG_CACHE_HOME", home.path().string()};
  test_support::process::ScopedEnvironmentVariable ci{"CI", std::nullopt};
  const auto folder = test_support::g2p::kokoroFolder();
  auto model = MultilingualG2PModel::makeForTesting();
  const auto text = [&](auto body) -> std::string {
    try {
      body();
    } catch (const MultilingualG2PError& error) {
      EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
      return error.what();
    }
    return "nothing thrown";
  };
  EXPECT_EQ(text([&] { model->ensureModelsAvailable(); }),
            "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                (folder / "MultilingualG2PEncoder.mlmodelc").string());
  {
    test_support::process::ScopedEnvironmentVariable onCi("CI", "1");
    const std::string log = test_support::captureLog(
        [&] { EXPECT_EQ(model->phonemize("mot", Language::french), std::nullopt); });
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(
        log, "Multilingual G2P unavailable in CI, returning nil for word: mot"))
        << log;
    EXPECT_THROW(model->ensureModelsAvailable(), MultilingualG2PError);
  }
  test_support::g2p::SyntheticMultilingualG2P kit;
  kit.install(folder);
  std::filesystem::remove_all(folder / "MultilingualG2PDecoder.mlmodelc");
  EXPECT_EQ(text([&] { model->phonemize("mot", Language::french); }),
            "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
                (folder / "MultilingualG2PDecoder.mlmodelc").string());
  kit.install(folder);
  EXPECT_EQ(model->phonemize("mot", Language::french), std::nullopt);  // no script: the end at once
  EXPECT_EQ(&MultilingualG2PModel::shared(), &MultilingualG2PModel::shared());
}

}  // namespace
}  // namespace kestrelvox
