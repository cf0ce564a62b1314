#include <gtest/gtest.h>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"

namespace kestrelvox {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizerTest, ToneMarks) {
  const struct {
    const char* pinyin;
    Syllable expected;
  } cases[] = {
      {"zhōng", {"zhong", 1, false}},
      {"lüè", {"lve", 4, false}},
      {"ma", {"ma", 5, false}},
      {"nǚ", {"nv", 3, false}},
      {"ḿ", {"m", 2, false}},
      // A decomposed accent is not a tone mark: the pair stays.
      {"ma\u0301", {"ma\u0301", 5, false}},
      // Case is kept.
      {"Zhōng", {"Zhong", 1, false}},
      // The last mark wins.
      {"āà", {"aa", 4, false}},
      {"", {"", 5, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.pinyin), c.expected) << c.pinyin;
}

TEST(MandarinPinyinNormalizerTest, DigitForm) {
  const struct {
    const char* pinyin;
    std::optional<Syllable> expected;
  } cases[] = {
      {"zhong1", Syllable{"zhong", 1, false}},
      {"Lü4", Syllable{"lv", 4, false}},
      {"lu\u03084", Syllable{"lv", 4, false}},
      {"ma5", Syllable{"ma", 5, false}},
      {"ZI4", Syllable{"zi", 4, false}},
      {"zhong0", std::nullopt},
      {"zhong6", std::nullopt},
      {"zhong", std::nullopt},
      {"4", std::nullopt},
      {"", std::nullopt},
      {"zh-ong1", std::nullopt},
      {"zhōng1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.pinyin), c.expected) << c.pinyin;
}

TEST(MandarinBopomofoMapTest, Encode) {
  const struct {
    const char* base;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
  } cases[] = {
      {"zhong", 1, false, "ㄓ中1"},
      {"zhi", 4, false, "ㄓ十4"},
      {"si", 1, false, "ㄙㄭ1"},
      {"ri", 4, false, "ㄖ十4"},
      {"yi", 1, false, "ㄧ1"},
      {"gui", 4, false, "ㄍ为4"},
      {"xue", 2, false, "ㄒ月2"},
      {"lv", 4, false, "ㄌㄩ4"},
      {"hua", 1, true, "ㄏ穵ㄦ1"},
      {"n", 2, false, "ㄋ2"},
      {"ng", 2, false, std::nullopt},
      {"er", 2, false, "ㄦ2"},
      {"a", 5, false, "ㄚ5"},
      {"wu", 3, false, "ㄨ3"},
      {"yuan", 2, false, "元2"},
      {"jiong", 3, false, "ㄐ用3"},
      {"ju", 4, false, "ㄐㄩ4"},
      {"qun", 2, false, "ㄑ云2"},
      {"xuan", 1, false, "ㄒ元1"},
      {"liu", 2, false, "ㄌ又2"},
      {"dun", 4, false, "ㄉ文4"},
      {"lue", 4, false, std::nullopt},
      {"zhong", 0, false, "ㄓ中"},
      {"zhong", 7, false, "ㄓ中"},
      {"", 1, false, std::nullopt},
      {"xyz", 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.expected) << c.base << c.tone;
  }
}

TEST(MandarinBopomofoMapTest, PunctuationAndSymbols) {
  EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
  EXPECT_TRUE(MandarinBopomofoMap::isAllowedPunctuation(U' '));
  EXPECT_TRUE(MandarinBopomofoMap::isAllowedPunctuation(U'\u2026'));
  EXPECT_FALSE(MandarinBopomofoMap::isAllowedPunctuation(U'\uFF0C'));
  EXPECT_TRUE(MandarinBopomofoMap::symbolScalars().count(U'ㄓ'));
  EXPECT_TRUE(MandarinBopomofoMap::symbolScalars().count(U'中'));
  EXPECT_FALSE(MandarinBopomofoMap::symbolScalars().count(U'a'));
}

}  // namespace
}  // namespace kestrelvox
