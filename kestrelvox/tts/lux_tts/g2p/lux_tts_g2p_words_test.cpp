#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/lux_tts/g2p_files.h"

namespace kestrelvox {
namespace {

// Placeholder pronunciations; the letter names of the letters used here
// (no "q").
class LuxTtsG2pWordsTest : public ::testing::Test {
 protected:
  LuxTtsG2pWordsTest()
      : files_(test_support::lux_tts::writeG2pFiles(
            folder_.path(),
            "cat\tkˈæt\ndog\tdˈɔːɡ\nbus\tbˈʌs\njohn\tdʒˈɑːn\nsomething\tsˈʌmθɪŋ\nit's\tˈɪts\n"
            "Reading\tɹˈɛdɪŋ\nreading\tɹˈiːdɪŋ\nparser\tpˈɑːɹsɚ\n",
            test_support::lux_tts::auxJson("{}", "{}", "{}",
                                           R"({"a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "d": "dˈiː", "e": "ˈiː",
                                               "f": "ˈɛf", "i": "ˈaɪ", "l": "ˈɛl", "m": "ˈɛm", "n": "ˈɛn",
                                               "o": "ˈoʊ", "t": "tˈiː", "x": "ˈɛks", "y": "wˈaɪ", "z": "zˈiː"})"))),
        g2p(files_.lexicon, files_.aux) {}

  test_support::TemporaryDirectory folder_;
  test_support::lux_tts::G2pFiles files_;

 public:
  const LuxTtsG2p g2p;
};

TEST_F(LuxTtsG2pWordsTest, LookupAndUnknownWords) {
  ASSERT_NE(g2p.lookup("It\u2019s"), nullptr);
  EXPECT_EQ(g2p.lookup("It\u2019s")->mid, "ˈɪts");
  EXPECT_EQ(g2p.lookup("Reading")->mid, "ɹˈɛdɪŋ");
  EXPECT_EQ(g2p.lookup("READING")->mid, "ɹˈiːdɪŋ");
  EXPECT_EQ(g2p.lookup("cats"), nullptr);

  const std::pair<std::string, std::string> table[] = {
      {"cats", "kˈæts"},
      {"dogs", "dˈɔːɡz"},
      {"John's", "dʒˈɑːnz"},
      {"John\u2019s", "dʒˈɑːnz"},
      {"dogs'", "dˈɔːɡz"},
      {"XYZ", "ˌɛkswˌaɪzˈiː"},
      {"FBI", "ˌɛfbˌiːˈaɪ"},
      {"xyzzy", "ˌɛkswˌaɪzˌiːzˌiːwˈaɪ"},
      {"O'NEIL", "ˈoʊ ˌɛnˌiːˌaɪˈɛl"},
      {"McSomething", "ˌɛmsˈiː sˈʌmθɪŋ"},
      {"xParser", "ˈɛks pˈɑːɹsɚ"},
      {"don't", "dˌiːˌoʊˌɛntˈiː"},
      {"Q", "ˈ"},
      {"QT", "ˌtˈiː"},
  };
  for (const auto& [word, pronunciation] : table) EXPECT_EQ(g2p.oovPron(word), pronunciation) << word;
}

TEST_F(LuxTtsG2pWordsTest, CamelParts) {
  const std::pair<std::string, std::vector<std::string>> table[] = {
      {"HTMLParser", {"HTML", "Parser"}}, {"abc", {"abc"}},          {"McSomething", {"Mc", "Something"}},
      {"xRay", {"x", "Ray"}},             {"iPhone", {"i", "Phone"}}, {"O'NEIL", {"O'", "NEIL"}},
      {"ABC12", {"ABC", "1", "2"}},       {"don't", {"don't"}},      {"", {}},
  };
  for (const auto& [word, parts] : table) EXPECT_EQ(LuxTtsG2p::camelParts(word), parts) << word;
}

TEST_F(LuxTtsG2pWordsTest, EndingsStressAndFlagWords) {
  const std::pair<std::string, std::string> endings[] = {
      {"kˈæt", "kˈæts"}, {"dˈɔːɡ", "dˈɔːɡz"}, {"bˈʌs", "bˈʌsɪz"}, {"ɹˈʌʃ", "ɹˈʌʃɪz"},
      {"ɡˈæɹɪdʒ", "ɡˈæɹɪdʒɪz"}, {"klˈɪf", "klˈɪfs"}, {"bˈæθ", "bˈæθs"}, {"", ""},
  };
  for (const auto& [pronunciation, plural] : endings) EXPECT_EQ(LuxTtsG2p::suffixS(pronunciation), plural);

  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ˈɛks", "ˌ"), "ˌɛks");
  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("wˈaɪ", "ˈ"), "wˈaɪ");
  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("mm", "ˈ"), "ˈmm");
  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "ˌ"), "ˌ");

  EXPECT_EQ(LuxTtsG2p::firstPhone("ˈɛks"), "ɛ");
  EXPECT_EQ(LuxTtsG2p::firstPhone("ˌˈ"), std::nullopt);
  EXPECT_EQ(LuxTtsG2p::firstPhone(""), std::nullopt);

  const std::pair<std::string, std::optional<std::string>> flags[] = {
      {"I'll", "will"},    {"It's", "is"},     {"i", std::nullopt}, {"I", "i"},         {"won't", "will"},
      {"can't", "can"},    {"shan't", "shall"}, {"Doesn\u2019t", "does"}, {"we've", "have"}, {"don't", "do"},
      {"Hello", "hello"},
  };
  for (const auto& [token, flag] : flags) EXPECT_EQ(g2p.flagWord(token), flag) << token;
}

}  // namespace
}  // namespace kestrelvox
