#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_tone_sandhi.h"

namespace kestrelvox {
namespace {

// "hua1 er2 r" style: base, tone and "r" for erhua.
MandarinSyllables syllables(std::initializer_list<const char*> texts) {
  MandarinSyllables out;
  for (std::string text : texts) {
    MandarinPinyinNormalizer::Syllable syllable;
    if (text.back() == 'r' && text.size() > 2 && text[text.size() - 2] >= '0' && text[text.size() - 2] <= '9') {
      syllable.erhua = true;
      text.pop_back();
    }
    syllable.tone = text.back() - '0';
    text.pop_back();
    syllable.base = text;
    out.push_back(syllable);
  }
  return out;
}

TEST(MandarinErhuaTest, Merge) {
  const struct {
    MandarinSyllables input, expected;
  } cases[] = {
      {syllables({"hua1", "er2"}), syllables({"hua1r"})},
      {syllables({"er4"}), syllables({"er4"})},
      {syllables({"er2", "er2"}), syllables({"er2", "er2"})},
      {syllables({"ma1", "er2", "er2"}), syllables({"ma1r", "er2"})},
      {syllables({"yi1", "dian3", "er5", "hao3", "wan2", "er2"}), syllables({"yi1", "dian3r", "hao3", "wan2r"})},
      {{{"", 5, false}, {"er", 2, false}}, {{"", 5, false}, {"er", 2, false}}},
      {{}, {}},
  };
  for (auto c : cases) {
    MandarinErhua::merge(c.input);
    EXPECT_EQ(c.input, c.expected);
  }
}

TEST(MandarinToneSandhiTest, Apply) {
  const struct {
    MandarinSyllables input, expected;
  } cases[] = {
      {syllables({"ni3", "hao3"}), syllables({"ni2", "hao3"})},
      {syllables({"wo3", "hen3", "hao3"}), syllables({"wo2", "hen2", "hao3"})},
      {syllables({"bu4", "qu4"}), syllables({"bu2", "qu4"})},
      {syllables({"bu4", "hao3"}), syllables({"bu4", "hao3"})},
      {syllables({"yi1", "ge4"}), syllables({"yi2", "ge4"})},
      {syllables({"yi1", "tian1"}), syllables({"yi4", "tian1"})},
      {syllables({"yi1", "qi3"}), syllables({"yi4", "qi3"})},
      {syllables({"yi1", "le5"}), syllables({"yi1", "le5"})},
      {syllables({"di4", "yi1"}), syllables({"di4", "yi1"})},
      {syllables({"qu4", "bu4", "qu4"}), syllables({"qu4", "bu2", "qu4"})},
      // The next syllable's tone is read as it was before the pass: 一 before
      // 不 (tone 4, turning 2) still reads tone 4.
      {syllables({"yi1", "bu4", "qu4"}), syllables({"yi2", "bu2", "qu4"})},
      // Third tones after 不/一.
      {syllables({"yi1", "zhong3", "zhong3"}), syllables({"yi4", "zhong2", "zhong3"})},
      {syllables({"mai3", "ma3", "ma1", "ni3", "hao3"}), syllables({"mai2", "ma3", "ma1", "ni2", "hao3"})},
      {syllables({"hao3"}), syllables({"hao3"})},
  };
  for (auto c : cases) {
    MandarinToneSandhi::apply(c.input);
    EXPECT_EQ(c.input, c.expected);
  }
}

TEST(MandarinToneSandhiPOSTest, Apply) {
  using W = MandarinToneSandhiPOS::WordRange;
  const struct {
    MandarinSyllables input;
    std::vector<W> words;
    std::vector<std::string> tags;
    MandarinSyllables expected;
  } cases[] = {
      // A 不 A keeps 不 in tone 4.
      {syllables({"qu4", "bu4", "qu4"}), {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, syllables({"qu4", "bu4", "qu4"})},
      {syllables({"bu4", "qu4"}), {{0, 2}}, {"v"}, syllables({"bu2", "qu4"})},
      // A numeral 一 of its own keeps tone 1.
      {syllables({"yi1", "ge4"}), {{0, 1}, {1, 2}}, {"m", "q"}, syllables({"yi1", "ge4"})},
      {syllables({"yi1", "ge4"}), {{0, 2}}, {"m"}, syllables({"yi2", "ge4"})},
      {syllables({"yi1", "tian1"}), {{0, 1}, {1, 2}}, {"d", "n"}, syllables({"yi4", "tian1"})},
      {syllables({"yi1", "le5"}), {}, {}, syllables({"yi1", "le5"})},
      // Across words, and within one.
      {syllables({"ni3", "hao3"}), {{0, 1}, {1, 2}}, {"r", "a"}, syllables({"ni2", "hao3"})},
      {syllables({"mai3", "ma3"}), {{0, 2}}, {"v"}, syllables({"mai2", "ma3"})},
      {syllables({"wo3", "xiang3", "mai3"}), {{0, 1}, {1, 3}}, {"r", "v"}, syllables({"wo3", "xiang2", "mai3"})},
      // Without words no third-tone change.
      {syllables({"ni3", "hao3"}), {}, {}, syllables({"ni3", "hao3"})},
      // Empty words take no part in the cross-word pairs.
      {syllables({"ni3", "hao3"}), {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, syllables({"ni3", "hao3"})},
  };
  for (auto c : cases) {
    MandarinToneSandhiPOS::apply(c.input, c.words, c.tags);
    EXPECT_EQ(c.input, c.expected);
  }
}

TEST(MandarinToneSandhiPOSTest, RefusesInconsistentWordsBeforeChangingAnything) {
  using W = MandarinToneSandhiPOS::WordRange;
  const MandarinSyllables original = syllables({"ni3", "hao3"});
  const struct {
    std::vector<W> words;
    std::vector<std::string> tags;
  } cases[] = {
      {{{0, 2}}, {}},
      {{{0, 1}, {1, 2}}, {"r"}},
      {{{0, 3}}, {"v"}},
      {{{2, 1}}, {"v"}},
  };
  for (const auto& c : cases) {
    MandarinSyllables input = original;
    EXPECT_THROW(MandarinToneSandhiPOS::apply(input, c.words, c.tags), std::invalid_argument);
    EXPECT_EQ(input, original);
  }
  // An empty range past the end touches nothing and is accepted.
  MandarinSyllables input = original;
  MandarinToneSandhiPOS::apply(input, {{0, 2}, {5, 5}}, {"v", "x"});
  EXPECT_EQ(input, syllables({"ni2", "hao3"}));
}

}  // namespace
}  // namespace kestrelvox
