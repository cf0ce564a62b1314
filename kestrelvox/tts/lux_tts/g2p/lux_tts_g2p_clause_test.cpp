#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/lux_tts/g2p_files.h"

namespace kestrelvox {
namespace {

using Item = LuxTtsG2p::Item;
using WordUnits = std::vector<std::string>;

// Columns: word, mid, final, unstr, vowel, pause, start, rvar.
constexpr const char* kLexicon =
    "of\tʌv\t\təv\n"
    "it\tɪt\tɪt\n"
    "i\tˈaɪ\n"
    "a\tə\n"
    "thought\tθˈɔːt\n"
    "think\tθˈɪŋk\n"
    "me\tmˈiː\n"
    "the\tðə\t\t\tðiː\t\tðˌə\n"
    "apple\tˈæpəl\n"
    "cat\tkˈæt\n"
    "dog\tdˈɔːɡ\n"
    "one\twˈʌn\twˈʌnf\t\t\t\tSTART\n"
    "red\tɹˈɛd\n"
    "car\tkɑ\t\t\t\t\t\tkɑɹ\n"
    "record\tɹˈɛkɚd\n"
    "to\ttə\n"
    "not\tnˈɑːt\n"
    "had\thæd\n"
    "stop\tstˈɑːp\t\t\t\tstˈɑːpʔ\n"
    "and\tænd\n"
    "nasa\tnˈæsə\n"
    "as\tæz\n"
    "well\twˈɛl\n"
    "going\tɡˈoʊɪŋ\n"
    "thank\tθˈæŋk\n"
    "you\tjuː\n"
    "all\tˈɔːl\n"
    "there\tðeə\t\tðə\tðeəɹ\n"
    "at\tæt\t\tət\tæɾ\n"
    "well-known\tWK\n";

constexpr const char* kPhrases = R"({
  "as well as": {"mid": "PHRASE"},
  "as well": {"mid": "SHORT"},
  "going to": {"final": "FINAL", "flags": ["$atend"]},
  "thank you": {"start": "START", "startcap": "CAPSTART", "flags": ["$atend"]}
})";

class LuxTtsG2pClauseTest : public ::testing::Test {
 protected:
  LuxTtsG2pClauseTest()
      : files_(test_support::lux_tts::writeG2pFiles(
            folder_.path(), kLexicon,
            test_support::lux_tts::auxJson(
                kPhrases, R"({"record": {"noun": "NOUN", "verb": "VERB", "past": "PAST"}})",
                R"({"verbf": ["to"], "verbextend": ["not"], "pastf": ["had"], "nounf": ["the"], "pause": ["and"],
                    "allcaps": ["nasa"]})",
                R"({"f": "ˈɛf", "b": "bˈiː", "i": "ˈaɪ"})"))),
        g2p(files_.lexicon, files_.aux) {}

  // The clause of space-separated words.
  WordUnits words(const std::string& text, std::vector<bool> breaks = {}) const {
    std::vector<Item> items;
    std::istringstream in(text);
    for (std::string word; in >> word;) items.emplace_back(LuxTtsG2p::WordItem{word});
    breaks.resize(items.size(), false);
    return g2p.phonemizeClause(items, true, breaks);
  }

  test_support::TemporaryDirectory folder_;
  test_support::lux_tts::G2pFiles files_;

 public:
  const LuxTtsG2p g2p;
};

TEST_F(LuxTtsG2pClauseTest, VariantsFromTheNeighbours) {
  const std::pair<std::string, WordUnits> table[] = {
      // Unstressed "of" when no primary stress follows, its other forms when one does.
      {"I thought of it", {"ˈaɪ", "θˈɔːt", "əv", "ɪt"}},
      {"think of me", {"θˈɪŋk", "ʌv", "mˈiː"}},
      // One word is both the end and the start: the end wins.
      {"one", {"wˈʌnf"}},
      {"one cat", {"START", "kˈæt"}},
      // Before a vowel after the stress marks; the clause-start form otherwise.
      {"the apple", {"ðiː", "ˈæpəl"}},
      {"the cat", {"ðˌə", "kˈæt"}},
      {"cat the cat", {"kˈæt", "ðə", "kˈæt"}},
      {"car red", {"kɑɹ", "ɹˈɛd"}},
      // Linking r and flap on the unstressed form.
      {"there it", {"ðəɹ", "ɪt"}},
      {"at it", {"əɾ", "ɪt"}},
      {"at me", {"æt", "mˈiː"}},
  };
  for (const auto& [text, units] : table) EXPECT_EQ(words(text), units) << text;
}

TEST_F(LuxTtsG2pClauseTest, HomographsAndPauses) {
  const std::pair<std::string, WordUnits> table[] = {
      {"to record", {"tə", "VERB"}},
      {"to not record", {"tə", "nˈɑːt", "VERB"}},
      {"to cat record", {"tə", "kˈæt", "ɹˈɛkɚd"}},
      {"the record", {"ðˌə", "NOUN"}},
      {"had record record record", {"hæd", "PAST", "PAST", "ɹˈɛkɚd"}},
      // A pause word as the third item breaks before it; as the second or
      // the last item it does not.
      {"cat stop and dog", {"kˈæt", "stˈɑːpʔ", "ænd", "dˈɔːɡ"}},
      {"stop and dog", {"stˈɑːp", "ænd", "dˈɔːɡ"}},
      {"cat dog stop and", {"kˈæt", "dˈɔːɡ", "stˈɑːp", "ænd"}},
      // Capitals: listed words are looked up, others spelled; one letter is a word.
      {"NASA FBI A", {"nˈæsə", "ˌɛfbˌiːˈaɪ", "ə"}},
  };
  for (const auto& [text, units] : table) EXPECT_EQ(words(text), units) << text;
  // A break before a word (a bracket in the text) counts too.
  EXPECT_EQ(words("cat stop dog and it", {false, false, true, false, false}),
            (WordUnits{"kˈæt", "stˈɑːpʔ", "dˈɔːɡ", "ænd", "ɪt"}));
}

TEST_F(LuxTtsG2pClauseTest, PhrasesAndCompounds) {
  EXPECT_EQ(words("as well as cat"), (WordUnits{"PHRASE", "kˈæt"}));
  // At the clause end a phrase without an end form reads word by word.
  EXPECT_EQ(words("As Well As"), (WordUnits{"æz wˈɛl æz"}));
  EXPECT_EQ(words("as well as", {false, false, true}), (WordUnits{"SHORT", "æz"}));
  EXPECT_EQ(words("going to"), (WordUnits{"FINAL"}));
  EXPECT_EQ(words("going to cat"), (WordUnits{"ɡˈoʊɪŋ", "tə", "kˈæt"}));
  EXPECT_EQ(words("thank you"), (WordUnits{"START"}));
  EXPECT_EQ(words("Thank you"), (WordUnits{"CAPSTART"}));
  EXPECT_EQ(words("thank you all"), (WordUnits{"θˈæŋk", "juː", "ˈɔːl"}));
  EXPECT_EQ(words("cat thank you"), (WordUnits{"kˈæt", "θˈæŋk", "juː"}));

  const std::vector<Item> withCompound{LuxTtsG2p::WordItem{"as"}, LuxTtsG2p::WordItem{"well"},
                                       LuxTtsG2p::HyphItem{{"cat", "dog"}}, LuxTtsG2p::HyphItem{{"Well", "known"}}};
  EXPECT_EQ(g2p.phonemizeClause(withCompound, true, {false, false, false, false}),
            (WordUnits{"SHORT", "kˈætdˈɔːɡ", "WK"}));
  const std::vector<Item> withLiteral{LuxTtsG2p::WordItem{"as"}, LuxTtsG2p::LiteralItem{"dˈɑːt"},
                                      LuxTtsG2p::WordItem{"as"}};
  EXPECT_EQ(g2p.phonemizeClause(withLiteral, true, {false, false, false}), (WordUnits{"æz", "dˈɑːt", "æz"}));
}

}  // namespace
}  // namespace kestrelvox
