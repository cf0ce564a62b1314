#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_phonemizer.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

using Map = StyleTTS2Phonemizer::WordMap;
using Words = std::vector<std::string>;

// A grapheme-to-phoneme model that answers from a table and records what it
// was asked.
struct ScriptedModel {
  std::map<std::string, Words> answers;
  Words asked;
  bool throws = false;

  StyleTTS2Phonemizer::WordPhonemizer function() {
    return [this](const std::string& word) -> std::optional<Words> {
      asked.push_back(word);
      if (throws) throw std::runtime_error("model exploded");
      const auto found = answers.find(word);
      if (found == answers.end()) return std::nullopt;
      return found->second;
    };
  }
};

const Map lower{{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}, {"us", {"ʌ", "s"}},
                {"apple", {"æ", "p", "ə", "l"}}};
const Map letters{{"U", {"j", "u"}}, {"S", {"ɛ", "s"}}, {"N", {"ɛ", "n"}}, {"A", {"A"}}, {"F", {"ɛ", "f"}},
                  {"B", {"b", "i"}}, {"I", {"I"}}};

Map with(Map map, const Map& more) {
  for (const auto& [word, tokens] : more) map.insert_or_assign(word, tokens);
  return map;
}

TEST(StyleTTS2PhonemizerTest, BlankTextIsEmptyWithoutAModelCall) {
  ScriptedModel model;
  const StyleTTS2Phonemizer phonemizer(lower, letters, model.function());
  std::string result = "x";
  const std::string log = test_support::captureLog([&] { result = phonemizer.phonemize("   "); });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(model.asked.empty());
  EXPECT_EQ(log.find("StyleTTS2Phonemizer"), std::string::npos) << log;
}

TEST(StyleTTS2PhonemizerTest, ResolutionOrder) {
  ScriptedModel model;
  model.answers = {{"ABCDEF", {"a", "b"}}, {"well-known", {"w", "ɛ", "l", "n", "O", "n"}}, {"APPLE", {"x"}}};
  const struct {
    Map lower;
    Map caseSensitive;
    std::string text;
    std::string phonemes;
    Words asked;
  } cases[] = {
      {lower, letters, "Hello, world.", "həloʊ , wɜɹld .", {}},
      // The case-sensitive table as written wins over the lower-case one.
      {lower, with(letters, {{"Hello", {"ç"}}}), "Hello", "ç", {}},
      // Found only as "Apple": not for "APPLE", unless the lower-case key exists.
      {{}, with(letters, {{"Apple", {"æ"}}}), "APPLE", "x", {"APPLE"}},
      {lower, with(letters, {{"Apple", {"æ"}}}), "APPLE", "æpəl", {}},
      // "US" is always spelled; "us" goes through the lexicon.
      {lower, letters, "US us", "ju ɛs ʌs", {}},
      // An initialism without an entry is spelled; with one it is looked up.
      {lower, letters, "NASA", "ɛn eɪ ɛs eɪ", {}},
      {with(lower, {{"nasa", {"n", "æ", "s", "ə"}}}), letters, "NASA", "næsə", {}},
      {lower, letters, "FBI", "ɛf bi aɪ", {}},
      {lower, letters, "ABCDEF", "ab", {"ABCDEF"}},
      // Hyphenated words: as written, under the key without the hyphen, then the model.
      {lower, letters, "well-known", "wɛlnoʊn", {"well-known"}},
      {with(lower, {{"wellknown", {"k"}}}), letters, "well-known", "k", {}},
      // The ASCII apostrophe keeps a word whole; the typographic one splits it.
      {with(lower, {{"don't", {"d", "O", "n", "t"}}}), letters, "don't", "doʊnt", {}},
      {lower, letters, "don\u2019t!", "don \u2019 t !", {"don", "\u2019", "t"}},
  };
  for (const auto& c : cases) {
    model.asked.clear();
    const StyleTTS2Phonemizer phonemizer(c.lower, c.caseSensitive, model.function());
    EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes) << c.text;
    EXPECT_EQ(model.asked, c.asked) << c.text;
  }
}

TEST(StyleTTS2PhonemizerTest, UnresolvedText) {
  ScriptedModel model;
  const StyleTTS2Phonemizer phonemizer({}, {}, model.function());
  const auto failure = [&](const std::string& text) -> std::string {
    try {
      phonemizer.phonemize(text);
    } catch (const StyleTTS2Error& error) {
      EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(failure("hello world"),
            "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='hello world')");
  const std::string sixty = "abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcde";
  ASSERT_EQ(sixty.size(), 60u);
  EXPECT_EQ(failure(sixty), "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='" +
                                sixty.substr(0, 40) + "')");
  EXPECT_EQ(failure("&"), "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='&')");
  // One punctuation mark is enough.
  EXPECT_EQ(phonemizer.phonemize("hello world!"), "hello world !");
}

TEST(StyleTTS2PhonemizerTest, ModelFailuresPassTheGraphemes) {
  ScriptedModel model;
  model.throws = true;
  const StyleTTS2Phonemizer phonemizer(lower, letters, model.function());
  std::string result;
  const std::string stderrText = test_support::captureStderr([&] { result = phonemizer.phonemize("hello zork"); });
  EXPECT_EQ(result, "həloʊ zork");
  EXPECT_NE(stderrText.find("G2P failed for 'zork': model exploded; passing graphemes"), std::string::npos)
      << stderrText;
}

TEST(StyleTTS2PhonemizerTest, DebugLineOnlyWithALowerCaseLexicon) {
  ScriptedModel model;
  model.answers = {{"zork", {"z", "O"}}};
  const StyleTTS2Phonemizer full(lower, letters, model.function());
  const std::string log = test_support::captureLog([&] { EXPECT_EQ(full.phonemize("hello, zork"), "həloʊ , zoʊ"); });
  EXPECT_NE(log.find("Phonemized 3 tokens \u2014 lexicon hits: 1, G2P fallback: 1"), std::string::npos) << log;
  const StyleTTS2Phonemizer empty({}, letters, model.function());
  const std::string quiet = test_support::captureLog([&] { empty.phonemize("zork"); });
  EXPECT_EQ(quiet.find("Phonemized"), std::string::npos) << quiet;
}

// Without a normalizer of its own the phonemizer reads numbers through the
// English front end.
TEST(StyleTTS2PhonemizerTest, DefaultNormalizerSpellsNumbers) {
  ScriptedModel model;
  model.answers = {{"nineteen", {"n"}}};
  const StyleTTS2Phonemizer phonemizer(lower, letters, model.function());
  phonemizer.phonemize("the 1960s");
  EXPECT_EQ(model.asked, (Words{"the", "nineteen", "sixties"}));
}

TEST(StyleTTS2PhonemizerTest, NormalizerShorthandAndEncoding) {
  ScriptedModel model;
  const StyleTTS2Phonemizer phonemizer(lower, letters, model.function(),
                                       [](std::string_view text) { return std::string(text) + " world"; });
  EXPECT_EQ(phonemizer.phonemize(" hello "), "həloʊ wɜɹld");
  EXPECT_EQ(phonemizer.encode("hello"), (std::vector<std::int32_t>{0, 50, 83, 54, 57, 135, 16, 65, 87, 123, 54, 46}));
  EXPECT_EQ(StyleTTS2Phonemizer::expandLexiconShorthand("AIOWY a"), "eɪaɪoʊaʊɔɪ a");
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Well-Known"), "wellknown");
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't"), "don't");
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a(b)\nc-d 1'2"), (Words{"a", "(", "b", ")", "c-d", "1'2"}));
}

}  // namespace
}  // namespace kestrelvox
