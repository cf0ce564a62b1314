#include <gtest/gtest.h>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2pw.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/kokoro/synthetic_g2pw.h"

namespace kestrelvox {
namespace {

using test_support::kokoro::SyntheticG2pw;

std::vector<std::string> characters(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(MandarinBertTokenizerTest, Encode) {
  const MandarinBertTokenizer tokenizer = MandarinBertTokenizer::parse(SyntheticG2pw::vocabText());
  EXPECT_EQ(tokenizer.padId(), 0);
  EXPECT_EQ(tokenizer.unkId(), 1);
  EXPECT_EQ(tokenizer.clsId(), 2);
  EXPECT_EQ(tokenizer.sepId(), 3);

  const MandarinBertTokenizer::Encoded encoded = tokenizer.encode(characters({"我", "x", "们"}), 512);
  std::vector<std::int32_t> ids{2, 4, 1, 5, 3};
  ids.resize(512, 0);
  std::vector<std::int32_t> mask(5, 1);
  mask.resize(512, 0);
  EXPECT_EQ(encoded.inputIds, ids);
  EXPECT_EQ(encoded.attentionMask, mask);
  EXPECT_EQ(encoded.tokenTypeIds, std::vector<std::int32_t>(512, 0));
  EXPECT_EQ(encoded.tokenPositionForChar, (std::vector<int>{1, 2, 3}));

  // At most 510 characters are kept.
  const std::vector<std::string> long_(600, "我");
  const MandarinBertTokenizer::Encoded cut = tokenizer.encode(long_, 512);
  EXPECT_EQ(cut.inputIds.size(), 512u);
  EXPECT_EQ(cut.tokenPositionForChar.size(), 510u);
  EXPECT_EQ(cut.inputIds[511], 3);
  EXPECT_EQ(cut.attentionMask[511], 1);
}

TEST(MandarinBertTokenizerTest, VocabularyFiles) {
  const std::string special = "[CLS]\n[SEP]\n[PAD]\n[UNK]\n";
  // No final line feed: the last token still counts.
  EXPECT_EQ(MandarinBertTokenizer::parse(special + "我").vocab().at("我"), 4);
  // An empty middle line is the empty token and shifts later ids.
  EXPECT_EQ(MandarinBertTokenizer::parse(special + "\n我\n").vocab().at("我"), 5);
  EXPECT_EQ(MandarinBertTokenizer::parse(special + "\n我\n").vocab().at(""), 4);
  // CR LF line ends.
  const MandarinBertTokenizer crlf = MandarinBertTokenizer::parse("[CLS]\r\n[SEP]\r\n[PAD]\r\n[UNK]\r\n我\r\n");
  EXPECT_EQ(crlf.vocab().at("我"), 4);
  EXPECT_EQ(crlf.clsId(), 0);
  // A repeated token takes the later id; spaces belong to the token.
  EXPECT_EQ(MandarinBertTokenizer::parse(special + "我\n我\n 我\n").vocab().at("我"), 5);

  const auto error = [](std::string_view text) -> std::string {
    try {
      MandarinBertTokenizer::parse(text);
    } catch (const MandarinBertTokenizer::LoadError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error(""), "BERT vocab is missing required special token '[CLS]'");
  EXPECT_EQ(error("[CLS]\n[PAD]\n[UNK]\n"), "BERT vocab is missing required special token '[SEP]'");
  EXPECT_THROW(MandarinBertTokenizer::load("/nonexistent/vocab.txt"), std::filesystem::filesystem_error);
}

TEST(MandarinPolyphoneCatalogTest, Catalog) {
  const MandarinPolyphoneCatalog catalog(SyntheticG2pw::polyphonicCharsText());
  EXPECT_EQ(catalog.labels(), SyntheticG2pw::labels());
  EXPECT_EQ(catalog.chars(), characters({"行", "长", "中", "重", "了"}));
  const std::vector<int>* xing = catalog.candidates("行");
  ASSERT_NE(xing, nullptr);
  ASSERT_EQ(xing->size(), 2u);
  EXPECT_EQ(catalog.bopomofo((*xing)[0]), "ㄒㄧㄥˊ");
  EXPECT_EQ(catalog.bopomofo((*xing)[1]), "ㄏㄤˊ");
  EXPECT_EQ(catalog.bopomofoDigitForm((*xing)[1]), "ㄏㄤ2");
  EXPECT_EQ(catalog.candidates("我"), nullptr);
  EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
  EXPECT_EQ(catalog.bopomofo(static_cast<int>(catalog.labels().size())), std::nullopt);
  // 中 ㄓㄨㄥˋ and 重 ㄓㄨㄥˋ are one label.
  EXPECT_EQ(catalog.candidates("中")->at(1), catalog.candidates("重")->at(0));
  EXPECT_EQ(catalog.charIndex().at("了"), 4);
}

TEST(MandarinPolyphoneCatalogTest, Lines) {
  const MandarinPolyphoneCatalog catalog("# comment\r\n\r\n  行\t\tㄒㄧㄥˊ \r行 ㄏㄤˊ\n行\tㄒㄧㄥˊ\n");
  EXPECT_EQ(catalog.labels(), characters({"ㄏㄤˊ", "ㄒㄧㄥˊ"}));
  EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{1, 0}));

  const auto error = [](std::string_view text) -> std::string {
    try {
      MandarinPolyphoneCatalog catalog(text);
    } catch (const MandarinPolyphoneCatalog::LoadError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("行长了\tㄒㄧㄥˊ\n"), "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行长了'");
  EXPECT_EQ(error("行\n"), "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'");

  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(""), "");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄓㄨㄥ"), "ㄓㄨㄥ1");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄇㄚ˙"), "ㄇㄚ5");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄓㄨㄥˋ"), "ㄓㄨㄥ4");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄓㄤˇ"), "ㄓㄤ3");
}

class MandarinG2pwModelTest : public ::testing::Test {
 protected:
  MandarinG2pwModel make() {
    kit.writeAssets(folder.path());
    return MandarinG2pwModel(platform::ml::Model::load(folder / "g2pw.mlmodelc"),
                             MandarinBertTokenizer::load(folder / "vocab.txt"),
                             MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"), 512);
  }

  SyntheticG2pw kit;
  test_support::TemporaryDirectory folder;
};

TEST_F(MandarinG2pwModelTest, ChoosesTheHighestScoredCandidate) {
  MandarinG2pwModel model = make();
  kit.setLabel("行", "ㄏㄤˊ");
  const std::vector<std::string> text = characters({"银", "行", "我", "中", "行"});
  // 我 is not polyphonic; 9 and -1 are outside; 中 has equal scores, so its
  // first listed reading stands.
  const std::vector<int> targets{1, 2, 3, 9, -1, 4};
  const std::map<int, std::string> chosen = model.disambiguate(text, targets);
  EXPECT_EQ(chosen, (std::map<int, std::string>{{1, "ㄏㄤˊ"}, {3, "ㄓㄨㄥ"}, {4, "ㄏㄤˊ"}}));
  EXPECT_EQ(kit.program().callCount(), 3);
  EXPECT_TRUE(model.disambiguate(text, {}).empty());
  EXPECT_EQ(kit.program().callCount(), 3);
}

TEST_F(MandarinG2pwModelTest, TargetsCutAwayAreSkipped) {
  MandarinG2pwModel model = make();
  kit.setLabel("行", "ㄏㄤˊ");
  std::vector<std::string> text(600, "我");
  text[509] = "行";
  text[510] = "行";
  const std::vector<int> targets{509, 510, 599};
  EXPECT_EQ(model.disambiguate(text, targets), (std::map<int, std::string>{{509, "ㄏㄤˊ"}}));
}

TEST_F(MandarinG2pwModelTest, LogitsOfAnyTypeAndLayout) {
  MandarinG2pwModel model = make();
  kit.setLabel("长", "ㄓㄤˇ");
  kit.setLogitsShape({static_cast<std::int64_t>(SyntheticG2pw::labels().size())});
  kit.program().setStridedOutputs(true);
  const std::vector<std::string> text = characters({"长"});
  const std::vector<int> targets{0};
  EXPECT_EQ(model.disambiguate(text, targets).at(0), "ㄓㄤˇ");
  kit.program().setStridedOutputs(false);
  kit.program().setFloat16Outputs(true);
  EXPECT_EQ(model.disambiguate(text, targets).at(0), "ㄓㄤˇ");
}

TEST_F(MandarinG2pwModelTest, ModelFaultsPassOn) {
  MandarinG2pwModel model = make();
  const std::vector<std::string> text = characters({"行", "长"});
  const std::vector<int> targets{0, 1};
  kit.program().failOnCall(2);
  EXPECT_THROW(model.disambiguate(text, targets), std::exception);
  kit.program().reset();
  kit.program().omitOutput("logits");
  try {
    model.disambiguate(text, targets);
    ADD_FAILURE();
  } catch (const platform::ml::MLError& error) {
    EXPECT_EQ(std::string(error.what()), "Model g2pw.mlmodelc: the prediction did not produce output 'logits'");
  }
}

}  // namespace
}  // namespace kestrelvox
