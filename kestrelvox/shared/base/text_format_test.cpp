#include "kestrelvox/shared/base/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "test_support/base/comma_locale.h"

namespace kestrelvox {
namespace {

TEST(TextFormat, ShortestNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{100.0, "100.0"},
                        Case{1e-7, "1e-07"}, Case{1e21, "1e+21"}, Case{0.0, "0.0"}, Case{-0.0, "-0.0"},
                        // Decimal notation from 0.0001 up to 2^53.
                        Case{48000.0, "48000.0"}, Case{100000.0, "100000.0"}, Case{1e15, "1000000000000000.0"},
                        Case{9007199254740992.0, "9007199254740992.0"}, Case{1e16, "1e+16"},
                        Case{1.5e17, "1.5e+17"}, Case{123456.789, "123456.789"}, Case{0.0001, "0.0001"},
                        Case{0.00012, "0.00012"}, Case{0.001, "0.001"}, Case{1e-5, "1e-05"},
                        Case{-2.5e-5, "-2.5e-05"}, Case{1e-300, "1e-300"}, Case{1e100, "1e+100"},
                        Case{1.0 / 3.0, "0.3333333333333333"}}) {
    EXPECT_EQ(formatDouble(c.value), c.text);
  }
  EXPECT_EQ(formatFloat(0.1f), "0.1");
  EXPECT_EQ(formatFloat(3.0f), "3.0");
  EXPECT_EQ(formatFloat(100000.0f), "100000.0");
  EXPECT_EQ(formatFloat(16777216.0f), "16777216.0");
  EXPECT_EQ(formatFloat(2147483647.0f), "2.1474836e+09");
  EXPECT_EQ(formatFloat(1e10f), "1e+10");
  EXPECT_EQ(formatFloat(0.0001f), "0.0001");
  EXPECT_EQ(formatFloat(1e-5f), "1e-05");
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(formatDouble(-std::numeric_limits<double>::infinity()), "-inf");
  // Widening for writers that print doubles keeps the float's short text.
  EXPECT_EQ(floatAsShortestDouble(0.1f), 0.1);
  for (const float f : {0.1f, -3.3e-7f, 16777217.0f, 1e30f, std::numeric_limits<float>::denorm_min()}) {
    EXPECT_EQ(static_cast<float>(floatAsShortestDouble(f)), f);
  }
  EXPECT_TRUE(std::isinf(floatAsShortestDouble(std::numeric_limits<float>::infinity())));
}

TEST(TextFormat, UuidRoundTripsUpperCaseAndReadsEitherCase) {
  const Uuid id = Uuid::random();
  const std::string text = id.toString();
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  for (char c : text) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Uuid::parse(text), id);

  const auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_FALSE(Uuid::parse("E621E1F8C36C495A93FC0C247A3E6E5F"));
  EXPECT_FALSE(Uuid::parse("G621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
}

TEST(TextFormat, ReferenceDates) {
  const auto reference = std::chrono::system_clock::from_time_t(978307200);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(reference), 0.0);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(dateFromReferenceSeconds(12345.5)), 12345.5);
  // Stored dates read back bit for bit, so a record read and written again
  // keeps its creation time.
  for (const double stored : {790000000.1234567, 7.2e8 + 1.0 / 3.0, 3.1e9 + 0.987654321, -3.0e8 - 0.25}) {
    EXPECT_EQ(secondsSinceReferenceDate(dateFromReferenceSeconds(stored)), stored);
  }
  // Beyond the clock's range: the clock's ends, never undefined behaviour.
  using Clock = std::chrono::system_clock;
  EXPECT_EQ(dateFromReferenceSeconds(1e300), Clock::time_point::max());
  EXPECT_EQ(dateFromReferenceSeconds(-1e300), Clock::time_point::min());
  EXPECT_EQ(dateFromReferenceSeconds(std::numeric_limits<double>::infinity()), Clock::time_point::max());
  EXPECT_EQ(dateFromReferenceSeconds(std::nan("")), reference);
}

TEST(TextFormat, ParseFloatReadsTheWholeTextByTheCRules) {
  struct Case {
    const char* text;
    std::optional<float> expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"-0.3", -0.3f},     {"+2", 2.0f},          {".5", 0.5f},        {"5.", 5.0f},
      {"1E-2", 0.01f},     {"0x1p3", 8.0f},       {"-0X.8", -0.5f},    {"INF", inf},
      {"-infinity", -inf}, {"1e39", inf},         {"-1e39", -inf},     {"1e-50", 0.0f},
      {"1e-40", 1e-40f},   {"0x1p200", inf},      {"", std::nullopt},  {"+", std::nullopt},
      {"1e", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"0x", std::nullopt}, {"0x-1", std::nullopt},
      {"0xinf", std::nullopt}, {"1f", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFloat(c.text), c.expected) << c.text;
  EXPECT_TRUE(std::isnan(parseFloat("nan").value()));
  EXPECT_TRUE(std::isnan(parseFloat("-NaN(12)").value()));
}

TEST(TextFormat, ParseFloatIgnoresTheNumericLocale) {
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  EXPECT_EQ(parseFloat("0.5"), 0.5f);
  EXPECT_EQ(parseFloat("0,5"), std::nullopt);
  EXPECT_EQ(parseFloat("1.5e39"), std::numeric_limits<float>::infinity());  // read by the C library's fallback
}

TEST(TextFormat, Utf8ValidityAndReplacement) {
  EXPECT_TRUE(isValidUtf8("plain ascii text, long enough for the word loop \u2581 caf\u00e9"));
  for (const char* bad : {"\xC0\xAF", "abc\xED\xA0\x80", "\xF4\x90\x80\x80", "12345678\xE2\x96", "\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
  EXPECT_EQ(withReplacementCharacters("a\xFF" "b\xE2\x96"), "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(withReplacementCharacters("caf\u00e9"), "caf\u00e9");
}

}  // namespace
}  // namespace kestrelvox
