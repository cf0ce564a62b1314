#include <gtest/gtest.h>

#include <fstream>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

using Lexicon = MandarinCustomLexicon;
using Syllable = MandarinPinyinNormalizer::Syllable;

std::string parseError(std::string_view text) {
  try {
    Lexicon::parse(text);
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
    return error.what();
  }
  return "";
}

TEST(MandarinCustomLexiconTest, ParseErrors) {
  const std::string prefix = "KokoroAne input processing failed: MandarinCustomLexicon: ";
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      // Line faults come before any token fault.
      {"行 xing2\n行 hang2\n", "duplicate word '行' on line 2"},
      {"好 zz9\n行 xing2\n\n行 hang2", "duplicate word '行' on line 4"},
      {"# readings\n  北京  \n", "line 2 has no tokens: '北京'"},
      {"字 zi", "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
      {"字 @", "'字' has a bare '@' token"},
      {"字 @ㄗa", "'字' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
      {"字 ng2", "'字' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
      {"北京 bei3 # capital", "'北京' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), prefix + c.error) << c.text;
}

TEST(MandarinCustomLexiconTest, Parse) {
  EXPECT_EQ(Lexicon::parse(""), Lexicon::empty());
  EXPECT_EQ(Lexicon::parse("# only comments\n\n   \t\n#x y\n"), Lexicon::empty());
  EXPECT_EQ(Lexicon::empty().maxKeyCharCount(), 0u);

  const Lexicon lexicon = Lexicon::parse("\t北京  bei3\u3000jing1 \n行长 @ㄏㄤ2 zhang3 @ㄓ中3\n");
  ASSERT_EQ(lexicon.count(), 2u);
  EXPECT_EQ(lexicon.entries().at("北京"),
            (std::vector<Lexicon::Token>{Syllable{"bei", 3, false}, Syllable{"jing", 1, false}}));
  EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
}

TEST(MandarinCustomLexiconTest, CarriageReturnLineEnds) {
  const Lexicon lexicon = Lexicon::parse("北京 bei3 jing1\r\n# note\r\n行 xing2\r\n");
  EXPECT_EQ(lexicon.count(), 2u);
  EXPECT_EQ(lexicon.entries().at("行"), (std::vector<Lexicon::Token>{Syllable{"xing", 2, false}}));
}

TEST(MandarinCustomLexiconTest, MapEntries) {
  const auto error = [](const std::map<std::string, std::vector<std::string>>& entries) -> std::string {
    try {
      Lexicon::fromStrings(entries);
    } catch (const KokoroAneError& e) {
      return e.what();
    }
    return "";
  };
  const std::string prefix = "KokoroAne input processing failed: MandarinCustomLexicon: ";
  EXPECT_EQ(error({{"", {"a1"}}}), prefix + "empty word");
  EXPECT_EQ(error({{"字", {}}}), prefix + "'字' has no tokens");
  EXPECT_EQ(error({{"字", {"zi4", ""}}}), prefix + "'字' has an empty token");
  const Lexicon lexicon = Lexicon::fromStrings({{"儿", {"@ㄦ2"}}});
  EXPECT_EQ(lexicon.entries().at("儿"), (std::vector<Lexicon::Token>{Lexicon::Bopomofo{"ㄦ2"}}));
}

TEST(MandarinCustomLexiconTest, MergeAndLongestMatch) {
  const Lexicon two = Lexicon::parse("北京 bei3 jing1\n北 bei4\n");
  EXPECT_EQ(two.merged(two), two);
  const Lexicon merged = two.merged(Lexicon::parse("北京市 bei3 jing1 shi4\n北 bei3\n"));
  EXPECT_EQ(merged.maxKeyCharCount(), 3u);
  EXPECT_EQ(merged.entries().at("北"), (std::vector<Lexicon::Token>{Syllable{"bei", 3, false}}));
  EXPECT_EQ(merged.count(), 3u);

  const std::vector<std::string> characters{"去", "北", "京", "玩"};
  const auto match = two.longestMatch(characters, 1);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->length, 2u);
  EXPECT_EQ(match->tokens->size(), 2u);
  const std::vector<std::string> single{"北", "方"};
  ASSERT_TRUE(two.longestMatch(single, 0));
  EXPECT_EQ(two.longestMatch(single, 0)->length, 1u);
  EXPECT_FALSE(two.longestMatch(characters, 0));
  EXPECT_FALSE(two.longestMatch(characters, 4));
  EXPECT_FALSE(Lexicon::empty().longestMatch(characters, 1));

  // Words compare under canonical equivalence.
  const Lexicon accented = Lexicon::parse("e\xCC\x81 e2\n");
  const std::vector<std::string> composed{"\xC3\xA9"};
  EXPECT_TRUE(accented.longestMatch(composed, 0));
}

TEST(MandarinCustomLexiconTest, Load) {
  test_support::TemporaryDirectory folder;
  {
    std::ofstream(folder / "good.txt") << "北京 bei3 jing1\n";
    std::ofstream(folder / "bad.txt") << "\xFF\xFE";
  }
  EXPECT_EQ(Lexicon::load(folder / "good.txt").count(), 1u);
  try {
    Lexicon::load(folder / "bad.txt");
    ADD_FAILURE();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(std::string(error.what()), "KokoroAne input processing failed: MandarinCustomLexicon: file is not valid "
                                         "UTF-8 at " + (folder / "bad.txt").string());
  }
  EXPECT_THROW(Lexicon::load(folder / "missing.txt"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kestrelvox
