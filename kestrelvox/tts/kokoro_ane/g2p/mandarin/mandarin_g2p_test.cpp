#include <gtest/gtest.h>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/kokoro/mandarin_tables.h"
#include "test_support/kokoro/synthetic_g2pw.h"

namespace kestrelvox {
namespace {

using test_support::kokoro::SyntheticG2pw;

// Readings chosen for the cases below: 好 and 行 and 中 have two.
MandarinPinyinDict handMadeDict() {
  MandarinPinyinDict::Singles singles{
      {U'你', {"nǐ"}},  {U'好', {"hǎo", "hào"}}, {U'我', {"wǒ"}},  {U'他', {"tā"}},   {U'爱', {"ài"}},
      {U'北', {"běi"}}, {U'京', {"jīng"}},       {U'行', {"xíng", "háng"}}, {U'中', {"zhōng", "zhòng"}},
      {U'不', {"bù"}},  {U'去', {"qù"}},         {U'一', {"yī"}},  {U'个', {"gè"}},   {U'花', {"huā"}},
      {U'儿', {"ér"}},  {U'字', {"zì"}},         {U'嗯', {"ng"}},  {U'银', {"yín"}},  {U'长', {"cháng", "zhǎng"}},
      {U'《', {}},
  };
  return MandarinPinyinDict({}, std::move(singles));
}

std::string phonemesOrError(const MandarinG2P& g2p, std::string_view text) {
  try {
    return g2p.phonemize(text);
  } catch (const KokoroAneError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(MandarinG2PTest, HandMadeTables) {
  const MandarinG2P g2p(handMadeDict(), MandarinCustomLexicon::empty());
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"", "error: KokoroAne input processing failed: (empty input)"},
      {" \n\t ", "error: KokoroAne input processing failed: (empty input)"},
      {"\uFF0C", ","},
      // A space ends the sandhi stretch; without it both syllables are one.
      {"你 好", "ㄋㄧ3 ㄏㄠ3"},
      {"你好", "ㄋㄧ2ㄏㄠ3"},
      {"你，好", "ㄋㄧ3,ㄏㄠ3"},
      {"我ABC你", "我3ABCㄋㄧ3"},
      // Characters without a reading are copied.
      {"《你》", "《ㄋㄧ3》"},
      {"花儿", "ㄏ穵ㄦ1"},
      {"不去", "ㄅㄨ2ㄑㄩ4"},
      {"一个", "ㄧ2ㄍㄜ4"},
      // A polyphone without a model reads as its first reading.
      {"行", "ㄒ应2"},
      {"你好。\n\n他爱北京！", "ㄋㄧ2ㄏㄠ3. ㄊㄚ1ㄞ4ㄅㄟ3ㄐ应1!"},
      {"「好」", "\u201Cㄏㄠ3\u201D"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonemesOrError(g2p, c.text), c.expected) << c.text;
}

TEST(MandarinG2PTest, UnencodableSyllablesAreDroppedWithAWarningEach) {
  const MandarinG2P g2p(handMadeDict(), MandarinCustomLexicon::empty());
  std::string result;
  const std::string log = test_support::captureStderr([&] { result = phonemesOrError(g2p, "嗯嗯"); });
  EXPECT_EQ(result, "error: KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯嗯'");
  std::size_t warnings = 0;
  for (std::size_t at = log.find("dropped untranslatable syllable 'ng5'"); at != std::string::npos;
       at = log.find("dropped untranslatable syllable 'ng5'", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_NE(log.find("[Kestrelvox.MandarinG2P]"), std::string::npos);
}

TEST(MandarinG2PTest, CustomLexicon) {
  MandarinG2P g2p(handMadeDict(), MandarinCustomLexicon::empty());
  g2p.setCustomLexicon(MandarinCustomLexicon::parse("北京 bei4 jing1\nA字 zi3\n好人 @ㄏㄠ3 hao3 @ㄖㄣ2 @ㄖㄣ2\n"));
  // Text order holds: 他 and 爱 before the lexicon's tokens.
  EXPECT_EQ(g2p.phonemize("他爱北京"), "ㄊㄚ1ㄞ4ㄅㄟ4ㄐ应1");
  // A key that starts with an ASCII letter never matches.
  EXPECT_EQ(g2p.phonemize("A字"), "Aㄗㄭ4");
  // Bopomofo tokens pass as one piece and end the sandhi stretch; the
  // lexicon's pinyin joins the syllables around it.
  EXPECT_EQ(g2p.phonemize("好人"), "ㄏㄠ3ㄏㄠ3ㄖㄣ2ㄖㄣ2");
  EXPECT_EQ(g2p.phonemize("你好人"), "ㄋㄧ3ㄏㄠ3ㄏㄠ3ㄖㄣ2ㄖㄣ2");
  const MandarinG2P copy = g2p;
  g2p.setCustomLexicon(MandarinCustomLexicon::empty());
  EXPECT_EQ(g2p.phonemize("北京"), "ㄅㄟ3ㄐ应1");
  EXPECT_EQ(copy.phonemize("北京"), "ㄅㄟ4ㄐ应1");
}

TEST(MandarinG2PTest, LooksLikeHanzi) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"\u3007", true}, {"abc中", true}, {"\U00020000", true}, {"\U00030000", true}, {"\uF900", true},
      {"", false},      {"abc", false},  {"ひらがなカタカナ", false}, {"ㄓ中1", true}, {"ㄓㄨㄥ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.expected) << c.text;
}

TEST(MandarinG2PTest, NormalizeText) {
  EXPECT_EQ(MandarinG2P::normalizeText("  你，好、\n\n我。  "), "你,好, 我.");
  EXPECT_EQ(MandarinG2P::normalizeText("『（／）』！？；："), "\u201C(/)\u201D!?;:");
}

class MandarinG2PDebianTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path folder = test_support::kokoro::mandarinTablesDir();
    dict_ = new MandarinPinyinDict(MandarinPinyinDict::load(folder / "pinyin_single.bin",
                                                            folder / "pinyin_phrases.bin"));
    tables_ = new MandarinHmmTables(MandarinHmmTables::load(folder));
  }
  static void TearDownTestSuite() {
    delete dict_;
    delete tables_;
  }
  static MandarinPinyinDict* dict_;
  static MandarinHmmTables* tables_;
};

MandarinPinyinDict* MandarinG2PDebianTest::dict_ = nullptr;
MandarinHmmTables* MandarinG2PDebianTest::tables_ = nullptr;

TEST_F(MandarinG2PDebianTest, Sentences) {
  const MandarinG2P g2p(*dict_, MandarinHmmSegmenter(*tables_), nullptr);
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"我们去北京。", "我3ㄇㄣ5ㄑㄩ4ㄅㄟ3ㄐ应1."},
      {"你 好", "ㄋㄧ3 ㄏㄠ3"},
      {"你好，银行很大", "ㄋㄧ2ㄏㄠ3,阴2ㄏㄤ2ㄏㄣ3ㄉㄚ4"},
      {"2024年3月5日", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4"},
      // 二 is no erhua suffix: 十二 stays two syllables.
      {"12个人", "ㄕ十2ㄦ4ㄍㄜ4ㄖㄣ2"},
      {"花儿", "ㄏ穵ㄦ1"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonemesOrError(g2p, c.text), c.expected) << c.text;
}

TEST_F(MandarinG2PDebianTest, TheSegmenterNeverChangesTheReading) {
  const MandarinG2P withSegmenter(*dict_, MandarinHmmSegmenter(*tables_), nullptr);
  const MandarinG2P without(*dict_, std::nullopt, nullptr);
  for (const auto& [sentence, words] : test_support::kokoro::referenceCuts()) {
    EXPECT_EQ(withSegmenter.phonemize(sentence), without.phonemize(sentence)) << sentence;
  }
}

class MandarinG2PPolyphoneTest : public ::testing::Test {
 protected:
  MandarinG2P make() {
    kit.writeAssets(folder.path());
    auto model = std::make_shared<MandarinG2pwModel>(platform::ml::Model::load(folder / "g2pw.mlmodelc"),
                                                     MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                     MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
    return MandarinG2P(handMadeDict(), std::nullopt, std::move(model));
  }
  SyntheticG2pw kit;
  test_support::TemporaryDirectory folder;
};

TEST_F(MandarinG2PPolyphoneTest, ModelChoices) {
  const MandarinG2P g2p = make();
  kit.setLabel("行", "ㄏㄤˊ");
  kit.setLabel("中", "ㄓㄨㄥˋ");
  // The label is written in the model alphabet, as the dictionary path
  // writes the same syllable (ㄓ中4, not ㄓㄨㄥ4), and takes no part in
  // sandhi.
  EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");
  EXPECT_EQ(g2p.phonemize("中"), "ㄓ中4");
  // 好 has two readings in the dictionary but is not in the model's
  // catalog: the dictionary's pick stays, silently.
  std::string result;
  const std::string log = test_support::captureStderr([&] { result = g2p.phonemize("你好"); });
  EXPECT_EQ(result, "ㄋㄧ2ㄏㄠ3");
  EXPECT_EQ(log, "");
  // All targets go to the model in one call.
  kit.program().reset();
  EXPECT_EQ(g2p.phonemize("行长中"), "ㄏㄤ2ㄔㄤ2ㄓ中4");
  EXPECT_EQ(kit.program().callCount(), 3);
}

TEST_F(MandarinG2PPolyphoneTest, AFailingModelFallsBackToTheDictionary) {
  const MandarinG2P g2p = make();
  kit.setLabel("行", "ㄏㄤˊ");
  kit.program().failOnCall(1);
  std::string result;
  const std::string log = test_support::captureStderr([&] { result = g2p.phonemize("银行"); });
  EXPECT_EQ(result, "阴2ㄒ应2");
  EXPECT_NE(log.find("g2pW disambiguation failed (Injected prediction failure) — falling back to dict pick"),
            std::string::npos);
  EXPECT_EQ(log.find("g2pW disambiguation failed", log.find("g2pW disambiguation failed") + 1), std::string::npos);
}

}  // namespace
}  // namespace kestrelvox
