#include "kestrelvox/tts/shared/english_text_normalizer.h"

#include "kestrelvox/tts/shared/nemo_text_normalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

namespace ETN = EnglishTextNormalizer;

TEST(EnglishTextNormalizer, PatternCascade) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      // Clock times with a.m. or p.m.; without one, or with an hour from 0, nothing.
      {"at 10:30 pm", "at ten thirty p m"},
      {"10:05 a.m.", "ten oh five a m"},
      {"10:00 AM", "ten o'clock a m"},
      {"12:45PM", "twelve forty five p m"},
      {"05:30 pm", "05:30 pm"},
      {"10:30", "10:30"},
      // Decades.
      {"the 1960s", "the nineteen sixties"},
      {"the '90s", "the nineties"},
      {"the 80s", "the eighties"},
      {"the 2000s", "the two thousands"},
      {"the 1900s", "the nineteen hundreds"},
      {"the 2010s", "the twenty tens"},
      {"1985s", "1985s"},
      {"00s", "00s"},
      // Decimals.
      {"3.14", "three point one four"},
      {"0.5", "zero point five"},
      {"3.14.15", "3.14.15"},
      // Ordinals, with the suffix the number takes.
      {"21st", "twenty first"},
      {"11th", "eleventh"},
      {"112th", "one hundred twelfth"},
      {"101st", "one hundred first"},
      {"3th", "3th"},
      {"1th", "1th"},
      {"1ST", "1ST"},
      // Leading zeros, years and integers.
      {"007", "zero zero seven"},
      {"0", "zero"},
      {"in 1999", "in nineteen ninety nine"},
      {"2005", "two thousand five"},
      {"2000", "two thousand"},
      {"1000", "ten hundred"},
      {"2100", "two thousand one hundred"},
      {"42 apples", "forty two apples"},
      {"1,000", "1,000"},
      {"-5", "-five"},
      // Beyond 64 bits the interpreter gives the digits back: refused.
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"no numbers here", "no numbers here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ETN::normalize(c.text), c.expected) << c.text;
}

// The grammars' answer is final when it changes the text; otherwise the
// cascade reads it.
TEST(EnglishTextNormalizer, FrontEndAsksTheGrammarsFirst) {
  const std::string text = "It costs $25 on 3/14/2024.";
  const std::string grammar = NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::english);
  ASSERT_NE(grammar, text);
  EXPECT_NE(ETN::normalize(text), grammar);
  EXPECT_EQ(ETN::normalizeForFrontend(text), grammar) << "the cascade does not run on the grammars' words";

  // Left alone by the grammars.
  EXPECT_EQ(ETN::normalizeForFrontend("the 1960s"), "the nineteen sixties");
  EXPECT_EQ(ETN::normalizeForFrontend("007"), "zero zero seven");
  EXPECT_EQ(ETN::normalizeForFrontend(""), "");
}

TEST(EnglishTextNormalizer, DigitGuardAndPlurals) {
  EXPECT_TRUE(ETN::containsDigit("abc 4"));
  EXPECT_TRUE(ETN::containsDigit("\xD9\xA3"));      // Arabic-Indic three
  EXPECT_TRUE(ETN::containsDigit("\xC2\xBD"));      // one half
  EXPECT_TRUE(ETN::containsDigit("x\xC2\xB2"));     // superscript two
  EXPECT_FALSE(ETN::containsDigit("twenty-five"));
  EXPECT_FALSE(ETN::containsDigit(""));

  EXPECT_EQ(ETN::pluralizeLastWord("nineteen  sixty"), "nineteen sixties");
  EXPECT_EQ(ETN::pluralizeLastWord("\ttwo thousand "), "two thousands");
  EXPECT_EQ(ETN::pluralizeLastWord("  "), "  ");
}

TEST(EnglishTextNormalizer, ConcurrentCallsAgree) {
  const std::string text = "At 10:30 pm in the 1960s, 3.14 and the 21st of 007 items in 1999: 42.";
  const std::string expected = ETN::normalize(text);
  const std::string expectedFrontEnd = ETN::normalizeForFrontend(text);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        mismatches[static_cast<std::size_t>(t)] +=
            (ETN::normalize(text) != expected) + (ETN::normalizeForFrontend(text) != expectedFrontEnd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace kestrelvox
