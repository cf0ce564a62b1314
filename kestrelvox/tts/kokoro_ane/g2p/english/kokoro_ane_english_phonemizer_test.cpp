#include "kestrelvox/tts/kokoro_ane/g2p/english/kokoro_ane_english_phonemizer.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "test_support/base/capture_log.h"

namespace kestrelvox {
namespace {

using Phonemizer = KokoroAneEnglishPhonemizer;
using Words = std::vector<std::string>;

// Answers from a table and records the keys it was asked, in order.
struct RecordingFallback {
  RecordingFallback() = default;
  explicit RecordingFallback(std::map<std::string, Words> table) : answers(std::move(table)) {}

  std::map<std::string, Words> answers;
  bool throws = false;
  std::vector<std::string> asked;

  Phonemizer::Fallback function() {
    return [this](const std::string& key) -> std::optional<Words> {
      asked.push_back(key);
      if (throws) throw std::runtime_error("model exploded");
      const auto found = answers.find(key);
      if (found == answers.end()) return std::nullopt;
      return found->second;
    };
  }
};

// Lower-case entries, case-sensitive entries (the letters among them) and
// the usual punctuation.
Phonemizer::WordMap lowerLexicon() {
  return {{"hello", {"h", "ə", "l", "oʊ"}}, {"world", {"w", "ɜː", "l", "d"}}, {"'tis", {"t", "ɪ", "z"}},
          {"dogs", {"d", "ɑ", "g", "z"}},    {"bones", {"b", "oʊ", "n", "z"}},  {"rock", {"ɹ", "ɑ", "k"}},
          {"n", {"ə", "n"}},                 {"roll", {"ɹ", "oʊ", "l"}},        {"ai", {"aɪ"}},
          {"nasa", {"n", "æ", "s", "ə"}},    {"kokoro", {"k", "o"}},            {"empty", {}}};
}

Phonemizer::WordMap letters() {
  return {{"A", {"eɪ"}}, {"I", {"aɪ"}}, {"N", {"ɛ", "n"}}, {"S", {"ɛ", "s"}}, {"F", {"ɛ", "f"}}};
}

Phonemizer make(Phonemizer::WordMap lower = lowerLexicon(), Phonemizer::WordMap caseSensitive = letters(),
                std::unordered_map<std::string, std::string> custom = {},
                std::unordered_set<std::string> punctuation = {",", "!", "."}) {
  return Phonemizer(std::move(lower), std::move(caseSensitive), std::move(custom), std::move(punctuation));
}

std::string failure(const Phonemizer& phonemizer, const std::string& text, RecordingFallback& fallback) {
  try {
    phonemizer.phonemize(text, fallback.function());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(KokoroAneEnglishPhonemizerTest, SplitsWordsAndPunctuation) {
  const struct {
    std::string text;
    Words tokens;
  } cases[] = {
      {"Hello, world!", {"Hello", ",", "world", "!"}},
      {"don't stop", {"don't", "stop"}},
      {"dogs' bones", {"dogs", "'", "bones"}},
      {"'Tis 'twas 'Twere", {"'Tis", "'twas", "'Twere"}},
      {"'hello 'x", {"'", "hello", "'", "x"}},
      {"rock-n-roll --", {"rock-n-roll", "--"}},
      {"#1 50%", {"#", "1", "50", "%"}},
      {"caf\u00e9 na\u0131\u0308ve", {"caf\u00e9", "na\u0131\u0308ve"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Phonemizer::splitWords(c.text), c.tokens) << c.text;
}

TEST(KokoroAneEnglishPhonemizerTest, LexiconWordsAndPunctuation) {
  const struct {
    std::string text;
    std::unordered_set<std::string> punctuation;
    std::string phonemes;
  } cases[] = {
      {"Hello, world!", {",", "!"}, "həloʊ, wɜːld!"},
      {"  Hello, world!\n", {}, "həloʊ wɜːld"},
      // The typographic apostrophe reads as the plain one.
      {"\u2019Tis", {}, "tɪz"},
      {"dogs' bones", {}, "dɑgz boʊnz"},
      {"dogs' bones", {"'"}, "dɑgz' boʊnz"},
      {"#hello%", {}, "həloʊ"},
      {"#hello%", {"#", "%"}, "# həloʊ%"},
      // Hyphens alone have an empty key: dropped without asking anyone.
      {"hello -- world", {}, "həloʊ wɜːld"},
  };
  for (const auto& c : cases) {
    RecordingFallback fallback;
    std::string phonemes;
    const std::string log = test_support::captureLog(
        [&] { phonemes = make(lowerLexicon(), letters(), {}, c.punctuation).phonemize(c.text, fallback.function()); });
    EXPECT_EQ(phonemes, c.phonemes) << c.text;
    EXPECT_TRUE(fallback.asked.empty()) << c.text;
    EXPECT_EQ(log.find("G2P"), std::string::npos) << c.text << log;
  }
}

TEST(KokoroAneEnglishPhonemizerTest, HyphenatedCompounds) {
  const struct {
    const char* name;
    Phonemizer::WordMap lexicon;
    std::map<std::string, Words> answers;
    std::string phonemes;
    Words asked;
  } cases[] = {
      {"all parts known", lowerLexicon(), {}, "ɹɑk ən ɹoʊl", {}},
      {"a part from the fallback", {{"rock", {"ɹɑk"}}, {"roll", {"ɹoʊl"}}}, {{"n", {"ən"}}}, "ɹɑk ən ɹoʊl", {"n"}},
      {"a part unknown", {{"rock", {"ɹɑk"}}, {"roll", {"ɹoʊl"}}}, {{"rocknroll", {"ɹɑkənɹoʊl"}}}, "ɹɑkənɹoʊl",
       {"n", "rocknroll"}},
      {"no part known", {}, {{"rocknroll", {"ɹɑkən", "ɹoʊl"}}}, "ɹɑkənɹoʊl", {"rock", "rocknroll"}},
  };
  for (const auto& c : cases) {
    RecordingFallback fallback(c.answers);
    std::string phonemes;
    test_support::captureLog([&] { phonemes = make(c.lexicon).phonemize("rock-n-roll", fallback.function()); });
    EXPECT_EQ(phonemes, c.phonemes) << c.name;
    EXPECT_EQ(fallback.asked, c.asked) << c.name;
  }
}

TEST(KokoroAneEnglishPhonemizerTest, LetterNamesAndInitialisms) {
  const std::string unspellable =
      "Letter-name override 'AI' unspellable (missing per-letter lexicon entries); falling back to the bundled "
      "pronunciation";
  const struct {
    std::string text;
    Phonemizer::WordMap caseSensitive;
    std::string phonemes;
    Words asked;
    bool warned;
  } cases[] = {
      {"AI", letters(), "eɪ aɪ", {}, false},
      {"AI", {}, "aɪ", {}, true},
      {"NASA", letters(), "næsə", {}, false},
      {"NSF", letters(), "ɛn ɛs ɛf", {}, false},
      {"Nsf", letters(), "ɛnɛsɛf", {"nsf"}, false},
  };
  for (const auto& c : cases) {
    RecordingFallback fallback(std::map<std::string, Words>{{"nsf", {"ɛnɛsɛf"}}});
    std::string phonemes;
    const std::string log =
        test_support::captureLog([&] { phonemes = make(lowerLexicon(), c.caseSensitive).phonemize(c.text, fallback.function()); });
    EXPECT_EQ(phonemes, c.phonemes) << c.text;
    EXPECT_EQ(fallback.asked, c.asked) << c.text;
    EXPECT_EQ(test_support::loggedAtWarningOrAbove(log, unspellable), c.warned) << c.text << log;
  }
}

TEST(KokoroAneEnglishPhonemizerTest, CustomEntriesWinByWordOrKey) {
  const struct {
    std::unordered_map<std::string, std::string> custom;
    std::string text;
    std::string phonemes;
  } cases[] = {
      {{{"kokoro", "kəkɔɹo"}}, "kokoro Kokoro KOKORO", "kəkɔɹo kəkɔɹo kəkɔɹo"},
      {{{"Kokoro", "KƏKƆɹo"}}, "Kokoro kokoro", "KƏKƆɹo ko"},
  };
  for (const auto& c : cases) {
    RecordingFallback fallback;
    EXPECT_EQ(make(lowerLexicon(), letters(), c.custom).phonemize(c.text, fallback.function()), c.phonemes) << c.text;
    EXPECT_TRUE(fallback.asked.empty()) << c.text;
  }
}

TEST(KokoroAneEnglishPhonemizerTest, FallbackAnswersAndFailures) {
  const Phonemizer phonemizer = make();
  {
    // An empty lexicon entry ends the lexicon chain; the model is asked.
    RecordingFallback fallback(std::map<std::string, Words>{{"empty", {"ɛm", "ti"}}});
    EXPECT_EQ(phonemizer.phonemize("Empty hello", fallback.function()), "ɛmti həloʊ");
    EXPECT_EQ(fallback.asked, Words{"empty"});
  }
  {
    RecordingFallback fallback;
    std::string phonemes;
    const std::string log =
        test_support::captureLog([&] { phonemes = phonemizer.phonemize("Zyx's hello", fallback.function()); });
    EXPECT_EQ(phonemes, "həloʊ");
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "G2P returned nil for word 'zyx's' \u2014 skipping")) << log;
  }
  {
    RecordingFallback fallback;
    fallback.throws = true;
    std::string error;
    const std::string log = test_support::captureLog([&] { error = failure(phonemizer, "hello zyx world", fallback); });
    EXPECT_EQ(error, "model exploded");
    EXPECT_EQ(fallback.asked, Words{"zyx"});
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "G2P failed on word 'zyx': model exploded")) << log;
  }
  RecordingFallback fallback;
  EXPECT_EQ(failure(phonemizer, "   ", fallback), "KokoroAne input processing failed: (empty input)");
  test_support::captureLog([&] {
    EXPECT_EQ(failure(phonemizer, " ?? zyx ", fallback),
              "KokoroAne input processing failed: produced no phonemes for input '?? zyx'");
  });
}

}  // namespace
}  // namespace kestrelvox
