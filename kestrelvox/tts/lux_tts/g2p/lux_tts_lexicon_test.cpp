// The shipped English lexicon (made by data/ from the CMU Pronouncing
// Dictionary, festlex-cmu and wordnet-base) on a frequency list of common
// words, against espeak-ng, and in the contexts that pick homographs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "platform/sys/resources.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

// The shipped lexicon, read once for the tests of this file.
const LuxTtsG2p& shippedG2p() {
  static const LuxTtsG2p g2p;
  return g2p;
}

bool lexiconBuilt() { return platform::sys::resourcePath("luxtts_en_us_lexicon.tsv", "zz").has_value(); }

constexpr const char* kNotBuilt =
    "luxtts_en_us_lexicon.tsv.zz is not built (the CMU Pronouncing Dictionary " KV_LUX_FULL_DICTIONARY
    ", festlex-cmu or wordnet-base missing? scripts/setup fetches and installs them)";

// The words of the frequency list, most frequent first.
std::vector<std::string> commonWords() {
  std::ifstream list(KV_LUX_COMMON_WORDS);
  std::vector<std::string> words;
  for (std::string word; list >> word;) words.push_back(word);
  return words;
}

// Every word the full dictionary holds, in lower case ("WORD(2)  ..." is a
// second reading of WORD; ";;;" opens a comment).
std::unordered_set<std::string> dictionaryWords() {
  std::ifstream dictionary(KV_LUX_FULL_DICTIONARY);
  std::unordered_set<std::string> words;
  for (std::string line; std::getline(dictionary, line);) {
    if (line.starts_with(";;;")) continue;
    std::string word = line.substr(0, line.find_first_of(" \t("));
    if (!word.empty()) words.insert(lowercasedAscii(word));
  }
  return words;
}

// Whether the front end says `word` letter by letter: no lexicon row and no
// lexicon word with an "s" ending resolves it.
bool spelled(const LuxTtsG2p& g2p, const std::string& word) {
  return g2p.lookup(word) == nullptr && g2p.oovPron(word) == g2p.spellLetters(word);
}

// The pronunciations of `words`, each spoken alone, by espeak-ng in one run.
std::vector<std::string> espeakReadings(const std::vector<std::string>& words) {
  test_support::TemporaryDirectory folder;
  std::string text;
  for (const std::string& word : words) text.append(word).append(".\n");
  test_support::writeTextFile(folder / "words.txt", text);
  const auto result = test_support::process::runCommand("espeak-ng -v en-us -q --ipa -f " +
                                                        test_support::process::shellQuoted((folder / "words.txt").string()));
  std::vector<std::string> readings;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view reading = trimUnicodeWhitespace(line);
    if (!reading.empty()) readings.emplace_back(reading);
  }
  return readings;
}

// A pronunciation with what two American transcriptions of one reading may
// differ in set aside: stress marks and length marks go; the reduced vowels
// (ə, ɐ, ᵻ, ɨ) go, and so does every vowel without stress in a word that
// stresses one (an unstressed ɪ and ə are one sound to a listener); ɚ is ɹ,
// and ɹɹ one ɹ. Vowels are told by the longest match, diphthongs first.
std::u32string comparable(std::string_view pronunciation) {
  static const std::u32string vowels[] = {U"aɪ", U"aʊ", U"eɪ", U"oʊ", U"ɔɪ", U"iə", U"a", U"e", U"i",
                                          U"o",  U"u",  U"æ",  U"ɑ",  U"ɐ",  U"ɔ",  U"ə", U"ɛ", U"ɜ",
                                          U"ɪ",  U"ʊ",  U"ʌ",  U"ɚ",  U"ᵻ",  U"ɒ",  U"ɨ", U"ɝ"};
  struct Piece {
    std::u32string text;
    bool vowel = false;
    bool stressed = false;
  };
  std::u32string scalars;
  for (const char32_t c : unicodeScalars(pronunciation)) {
    if (c != U'ː' && c != U'ˑ' && c != U'\u0329' && c != U'\u032F') scalars += c;
  }
  std::vector<Piece> pieces;
  bool stress = false;
  bool anyStress = false;
  for (std::size_t i = 0; i < scalars.size();) {
    if (scalars[i] == U'ˈ' || scalars[i] == U'ˌ') {
      stress = true;
      ++i;
      continue;
    }
    std::u32string_view rest = std::u32string_view(scalars).substr(i);
    const std::u32string* vowel = nullptr;
    for (const std::u32string& candidate : vowels) {
      if (rest.starts_with(candidate)) {
        vowel = &candidate;
        break;
      }
    }
    if (vowel == nullptr) {
      pieces.push_back({std::u32string(1, scalars[i]), false, false});
      ++i;
      continue;
    }
    pieces.push_back({*vowel, true, stress});
    anyStress = anyStress || stress;
    stress = false;
    i += vowel->size();
  }
  std::u32string result;
  for (const Piece& piece : pieces) {
    if (piece.vowel && piece.text == U"ɚ") {
      if (result.empty() || result.back() != U'ɹ') result += U'ɹ';
      continue;
    }
    if (piece.vowel && (piece.text == U"ə" || piece.text == U"ɐ" || piece.text == U"ᵻ" || piece.text == U"ɨ" ||
                        (anyStress && !piece.stressed))) {
      continue;
    }
    if (piece.text == U"ɹ" && !result.empty() && result.back() == U'ɹ') continue;
    result += piece.text;
  }
  return result;
}

// Whether two comparable pronunciations agree, a flap (ɾ) on either side
// reading as t or d, a glottal stop as t.
bool agree(const std::u32string& ours, const std::u32string& theirs) {
  if (ours.size() != theirs.size()) return false;
  const auto flapOf = [](char32_t flap, char32_t c) {
    return (flap == U'ɾ' && (c == U't' || c == U'd')) || (flap == U'ʔ' && c == U't');
  };
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != theirs[i] && !flapOf(ours[i], theirs[i]) && !flapOf(theirs[i], ours[i])) return false;
  }
  return true;
}

TEST(LuxTtsLexiconComparison, SetsAsideStressLengthFlapsAndReducedVowels) {
  const struct {
    const char* ours;
    const char* theirs;
    bool agreeing;
  } cases[] = {
      {"wˈɔːtɚ", "wˈɔːɾɚ", true},      // flap
      {"bˈʌtən", "bˈʌʔn̩", true},       // glottal stop, syllabic n
      {"ɹɪmˈɛmbɚ", "ɹᵻmˈɛmbɚ", true},  // reduced vowels
      {"hˈɪstɚiː", "hˈɪstɚɹi", true},   // unstressed vowel, ɚɹ
      {"tuː", "tˈuː", true},            // a word alone is stressed
      {"dˈoʊz", "dˈʌz", false},
      {"ɹˈɛd", "ɹˈiːd", false},
      {"bˈæt", "bˈæd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agree(comparable(c.ours), comparable(c.theirs)), c.agreeing) << c.ours;
}

// No common word that the dictionary holds is spelled letter by letter, nor
// any of a few words that a dictionary without its predictable words left
// out. The report gives the count of spelled words and lists them.
TEST(LuxTtsLexiconTest, SpellsNoCommonWordTheDictionaryHolds) {
  ASSERT_TRUE(lexiconBuilt()) << kNotBuilt;
  const LuxTtsG2p& g2p = shippedG2p();
  const std::vector<std::string> words = commonWords();
  ASSERT_GE(words.size(), 1000u) << KV_LUX_COMMON_WORDS;
  const std::unordered_set<std::string> held = dictionaryWords();
  ASSERT_GE(held.size(), 100000u) << KV_LUX_FULL_DICTIONARY;

  std::size_t spelledCount = 0;
  std::string spelledHeld;
  std::string spelledOthers;
  for (const std::string& word : words) {
    if (!spelled(g2p, word)) continue;
    ++spelledCount;
    (held.contains(word) ? spelledHeld : spelledOthers).append(" ").append(word);
  }
  std::cout << spelledCount << " of " << words.size()
            << " common words are spelled letter by letter\nheld by the dictionary:" << spelledHeld
            << "\nnot in the dictionary:" << spelledOthers << "\n";
  EXPECT_EQ(spelledHeld, "");
  for (const char* word : {"approaches", "grazed", "learnt", "podcasts", "gnome"}) {
    EXPECT_FALSE(spelled(g2p, word)) << word << ": " << g2p.phonemize(word);
  }
}

// Most common words read alone as espeak-ng reads them: 88% of the list
// when it was made, whose names and contractions the lexicon may not hold;
// many of the other words differ in how the two write an American vowel
// ("door" dˈɔːɹ and dˈoːɹ, "want" wˈɑːnt and wˈɔnt). The report lists the
// homographs among the words with all their readings, then the other words
// that do not agree.
TEST(LuxTtsLexiconTest, AgreesWithEspeakOnCommonWords) {
  ASSERT_TRUE(lexiconBuilt()) << kNotBuilt;
  const LuxTtsG2p& g2p = shippedG2p();
  const std::vector<std::string> words = commonWords();
  ASSERT_GE(words.size(), 1000u) << KV_LUX_COMMON_WORDS;
  const std::vector<std::string> espeak = espeakReadings(words);
  ASSERT_EQ(espeak.size(), words.size()) << "espeak-ng gave one line per word";

  std::size_t agreeing = 0;
  std::string homographs;
  std::string others;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string ours = g2p.phonemize(words[i]);
    const bool same = agree(comparable(ours), comparable(espeak[i]));
    if (same) ++agreeing;
    const auto found = g2p.homographs().find(words[i]);
    if (found == g2p.homographs().end()) {
      if (!same) others.append(" ").append(words[i]);
      continue;
    }
    homographs.append(same ? "  = " : "  x ").append(words[i]).append(" ").append(ours).append(" (");
    for (const auto& [key, reading] : found->second) homographs.append(key).append(" ").append(reading).append(", ");
    homographs.append("espeak-ng ").append(espeak[i]).append(")\n");
  }
  const double share = static_cast<double>(agreeing) / static_cast<double>(words.size());
  std::cout << agreeing << " of " << words.size() << " common words agree with espeak-ng (" << share * 100
            << "%)\nhomographs among them (= agrees, x does not):\n"
            << homographs << "other words that do not agree:" << others << "\n";
  EXPECT_GE(share, 0.87);
}

// The reading of a homograph alone is the one a speaker expects; the
// contexts the front end recognises pick the others.
TEST(LuxTtsLexiconTest, HomographsAloneAndInContext) {
  ASSERT_TRUE(lexiconBuilt()) << kNotBuilt;
  const LuxTtsG2p& g2p = shippedG2p();
  const struct {
    const char* text;
    const char* word;  // the pronunciation the text must hold
  } cases[] = {
      {"does", "dˈʌz"},
      {"What does it mean?", "dˈʌz"},
      {"The does ran.", "dˈoʊz"},
      {"read", "ɹˈiːd"},
      {"Please read this.", "ɹˈiːd"},
      {"I have read it.", "ɹˈɛd"},
      {"lead", "lˈiːd"},
      {"the lead", "lˈɛd"},
      {"live", "lˈɪv"},
      // A word spelled as another verb's past reads as itself alone; the
      // past reading serves the past-tense contexts.
      {"wound", "wˈuːnd"},
      {"The wound healed.", "wˈuːnd"},
      {"She has wound the clock.", "wˈaʊnd"},
      {"moped", "mˈoʊpɛd"},
      {"He had moped all day.", "mˈoʊpt"},
      // Those whose one reading serves both stay as they are.
      {"bound", "bˈaʊnd"},
      {"dove", "dˈʌv"},
  };
  for (const auto& c : cases) {
    const std::string phonemes = g2p.phonemize(c.text);
    std::vector<std::string> words;
    std::istringstream pieces(phonemes);
    for (std::string word; pieces >> word;) words.push_back(word);
    EXPECT_TRUE(std::find(words.begin(), words.end(), c.word) != words.end())
        << c.text << ": " << phonemes << ", not " << c.word;
  }
}

}  // namespace
}  // namespace kestrelvox
