#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "platform/sys/resources.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/lux_tts/g2p_files.h"
#include "test_support/lux_tts/synthetic_lux_tts.h"

namespace kestrelvox {
namespace {

using RawToken = LuxTtsG2p::RawToken;

class LuxTtsG2pTextTest : public ::testing::Test {
 protected:
  LuxTtsG2pTextTest()
      : files_(test_support::lux_tts::writeG2pFiles(
            folder_.path(),
            "hello\thəlˈoʊ\nworld\twˈɜːld\nwait\twˈeɪt\nwhat\twˈʌt\na\tə\nb\tbˈiː\nc\tsˈiː\n"
            "example\tɪɡzˈæmpəl\ncom\tkˈɑːm\nwell\twˈɛl\nknown\tnˈoʊn\nthree\tθɹˈiː\nfour\tfˈɔːɹ\n"
            "he\thiː\t\t\t\thiːʔ\nsaid\tsˈɛd\t\t\t\tsˈɛdʔ\nyes\tjˈɛs\nhi\thˈaɪ\nbye\tbˈaɪ\nwow\twˈaʊ\nthat\tðˈæt\n",
            test_support::lux_tts::auxJson())),
        g2p(files_.lexicon, files_.aux) {}

  test_support::TemporaryDirectory folder_;
  test_support::lux_tts::G2pFiles files_;

 public:
  const LuxTtsG2p g2p;
};

TEST_F(LuxTtsG2pTextTest, RawTokens) {
  EXPECT_EQ(LuxTtsG2p::rawTokens("don't caf\u00E9 e-mail 42x\u2019"),
            (std::vector<RawToken>{{"don't", 0, 5},
                                   {"caf", 6, 9},
                                   {"\u00E9", 9, 10},
                                   {"e", 11, 12},
                                   {"-", 12, 13},
                                   {"mail", 13, 17},
                                   {"42", 18, 20},
                                   {"x", 20, 21},
                                   {"\u2019", 21, 22}}));
  EXPECT_TRUE(LuxTtsG2p::rawTokens(" \t\n\u00A0").empty());
}

TEST_F(LuxTtsG2pTextTest, ClausesAndPunctuation) {
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"  \"(\u201C\u201D)\" [ ] \u00AB \u00BB ' ", ""},
      {"\u2014", ";"},
      {"Hello, world.", "həlˈoʊ, wˈɜːld."},
      {"Wait... what?", "wˈeɪtwˈʌt?"},
      {"a?b", "əbˈiː"},
      {"a? b", "ə?bˈiː"},
      {"example.com", "ɪɡzˈæmpəl dˈɑːt kˈɑːm"},
      {"wow!that", "wˈaʊ ˈɛkskləmˌeɪʃən ðˈæt"},
      {"wow! that", "wˈaʊ!ðˈæt"},
      {"a,b", "ə bˈiː"},
      {"a; b: c", "ə; bˈiː: sˈiː"},
      {"a \u2013 b", "ə; bˈiː"},
      {"well-known", "wˈɛlnˈoʊn"},
      {"well - known", "wˈɛl nˈoʊn"},
      {"3-4", "θɹˈiː fˈɔːɹ"},
      {"He said (yes)", "hiː sˈɛdʔ jˈɛs"},
      {"He \"said\" yes", "hiːʔ sˈɛdʔ jˈɛs"},
      {"hello\nworld", "həlˈoʊ wˈɜːld"},
      {"Hi. Bye.", "hˈaɪ.bˈaɪ."},
      {"a & b / c", "ə bˈiː sˈiː"},
  };
  for (const auto& [text, phonemes] : table) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
}

const LuxTtsG2p& shipped() {
  static const LuxTtsG2p instance;
  return instance;
}

TEST(LuxTtsG2pShippedTest, EveryCharacterIsAToken) {
  ASSERT_TRUE(platform::sys::resourcePath("luxtts_en_us_lexicon.tsv", "zz"));
  const std::string phonemes = shipped().phonemize(
      "On May 3rd, I'll pay $12.50 for the well-known record; it's 75% off! Don't you think so? "
      "Dr. Smith read 1/2 of it in 1999\u2026 then NASA's XYZ-Parser and iPhone work.");
  ASSERT_FALSE(phonemes.empty());
  std::set<std::string> tokens;
  for (const std::string& token : test_support::lux_tts::SyntheticLuxTts::tokens()) tokens.insert(token);
  for (const char32_t scalar : unicodeScalars(phonemes)) {
    EXPECT_TRUE(tokens.count(utf8FromScalars(std::u32string_view(&scalar, 1))))
        << "U+" << std::hex << static_cast<unsigned>(scalar) << " in " << phonemes;
  }
}

TEST(LuxTtsG2pShippedTest, ManyThreadsOnOneValue) {
  ASSERT_TRUE(platform::sys::resourcePath("luxtts_en_us_lexicon.tsv", "zz"));
  const std::vector<std::string> texts{"The quick brown fox jumps over the lazy dog.",
                                       "I'll record the record, won't I?", "It costs $3.99 on the 2nd of May."};
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back(shipped().phonemize(text));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 30; ++repeat) {
        for (std::size_t i = 0; i < texts.size(); ++i) mismatches[t] += shipped().phonemize(texts[i]) != expected[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int count : mismatches) EXPECT_EQ(count, 0);
  // After "I'll" the homograph reads as a verb, after "the" as a noun.
  EXPECT_NE(expected[1].find("ɹəkˈɔːɹd ðə ɹˈɛkɚd"), std::string::npos) << expected[1];
}

}  // namespace
}  // namespace kestrelvox
