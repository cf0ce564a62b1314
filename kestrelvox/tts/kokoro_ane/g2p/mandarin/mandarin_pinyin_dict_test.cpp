#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "test_support/kokoro/mandarin_tables.h"

namespace kestrelvox {
namespace {

std::string u32le(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}

std::string u16le(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

std::string readings(std::initializer_list<std::string> texts) {
  std::string out(1, static_cast<char>(texts.size()));
  for (const std::string& text : texts) out += static_cast<char>(text.size()) + text;
  return out;
}

std::string single(std::uint32_t scalar, std::initializer_list<std::string> texts) {
  return u32le(scalar) + readings(texts);
}

std::string phrase(const std::string& key, std::initializer_list<std::string> texts) {
  return u16le(static_cast<std::uint16_t>(key.size())) + key + readings(texts);
}

std::string errorOf(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const MandarinPinyinDict::LoadError& error) {
    return error.what();
  }
  return "";
}

TEST(MandarinPinyinDictTest, Singles) {
  const std::string zhong = single(0x4E2D, {"zhōng", "zhòng"});
  const struct {
    std::string data;
    std::string error;
    MandarinPinyinDict::Singles expected;
  } cases[] = {
      {"", "", {}},
      {zhong, "", {{0x4E2D, {"zhōng", "zhòng"}}}},
      {single(0x4E00, {}), "", {{0x4E00, {}}}},
      {single(0x4E00, {""}), "", {{0x4E00, {""}}}},
      {zhong + single(0x4E2D, {"zhòng"}), "", {{0x4E2D, {"zhòng"}}}},
      {zhong + "\x01", "Mandarin G2P dict singles is truncated", {}},
      {zhong + u32le(0x4E00), "Mandarin G2P dict singles is truncated", {}},
      {u32le(0x4E00) + "\x02" + "\x01" + "a", "Mandarin G2P dict singles pinyin is truncated", {}},
      {u32le(0x4E00) + "\x01" + "\x03" + "ab", "Mandarin G2P dict singles pinyin payload is truncated", {}},
      {u32le(0x4E00) + "\x01" + "\x02" + "\xC3\x28", "Mandarin G2P dict singles pinyin utf8 is truncated", {}},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(MandarinPinyinDict::parseSingles(c.data), c.expected);
    } else {
      EXPECT_EQ(errorOf([&] { MandarinPinyinDict::parseSingles(c.data); }), c.error);
    }
  }
}

TEST(MandarinPinyinDictTest, Phrases) {
  const std::string hello = phrase("你好", {"nǐ", "hǎo"});
  const struct {
    std::string data;
    std::string error;
    MandarinPinyinDict::Phrases expected;
  } cases[] = {
      {"", "", {}},
      {hello, "", {{"你好", {"nǐ", "hǎo"}}}},
      {hello + phrase("你好", {"ni3"}), "", {{"你好", {"ni3"}}}},
      // Keys are kept in NFC.
      {phrase("e\xCC\x81", {"e"}), "", {{"\xC3\xA9", {"e"}}}},
      {hello + std::string("\x01\x00", 2), "Mandarin G2P dict phrases is truncated", {}},
      {u16le(4) + "abcd", "Mandarin G2P dict phrases payload is truncated", {}},
      {u16le(9) + "ab", "Mandarin G2P dict phrases payload is truncated", {}},
      {u16le(1) + "\xFF" + std::string(1, '\0'), "Mandarin G2P dict phrases utf8 is truncated", {}},
      {u16le(1) + "a" + "\x01", "Mandarin G2P dict phrases pinyin is truncated", {}},
      {u16le(1) + "a" + "\x01" + "\x05" + "ab", "Mandarin G2P dict phrases pinyin payload is truncated", {}},
      {u16le(1) + "a" + "\x01" + "\x01" + "\x80", "Mandarin G2P dict phrases pinyin utf8 is truncated", {}},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(MandarinPinyinDict::parsePhrases(c.data), c.expected);
    } else {
      EXPECT_EQ(errorOf([&] { MandarinPinyinDict::parsePhrases(c.data); }), c.error);
    }
  }
}

TEST(MandarinPinyinDictTest, LongestPhrase) {
  EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
  // Six bytes, two characters.
  const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(phrase("你好", {"nǐ", "hǎo"})), {});
  EXPECT_EQ(dict.maxPhraseCharCount(), 2);
  const MandarinPinyinDict copy = dict;
  EXPECT_EQ(&copy.phrases(), &dict.phrases());
}

TEST(MandarinPinyinDictTest, TablesFromDebianData) {
  const std::filesystem::path folder = test_support::kokoro::mandarinTablesDir();
  const MandarinPinyinDict dict = MandarinPinyinDict::load(folder / "pinyin_single.bin", folder / "pinyin_phrases.bin");
  EXPECT_EQ(dict.singles().at(U'中'), (std::vector<std::string>{"zhōng", "zhòng"}));
  EXPECT_EQ(dict.singles().at(U'行'), (std::vector<std::string>{"xíng", "háng", "héng", "hàng", "xìng"}));
  EXPECT_GT(dict.singles().size(), 20000u);
  EXPECT_EQ(dict.phrases().at("银行"), (std::vector<std::string>{"yín", "háng"}));
  EXPECT_EQ(dict.maxPhraseCharCount(), 2);
  EXPECT_THROW(MandarinPinyinDict::load(folder / "missing.bin", folder / "pinyin_phrases.bin"),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kestrelvox
