#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>

#include "textnorm/src/tn/en/date.h"
#include "textnorm/src/tn/en/time.h"

namespace textnorm::tn::en {
namespace {

struct WhenRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(TnDate, Readings) {
  const WhenRow rows[] = {
      {"1990s", "nineteen nineties"},
      {"1990 s", "nineteen nineties"},
      {"'1990s", "nineteen nineties"},
      {"1900s", "nineteen hundreds"},
      {"2000s", "two thousands"},
      {"2010s", "twenty tens"},
      {"'90s", "nineties"},
      {"20s", "twenties"},
      {"00s", std::nullopt},
      {"1995s", std::nullopt},
      {"1990S", std::nullopt},
      {"90's", std::nullopt},
      {"\xE2\x80\x99" "90s", std::nullopt},
      {"January 5", "january fifth"},
      {"5 January", "the fifth of january"},
      {"Jan. 5, 2020", "january fifth, twenty twenty"},
      {"January 5, 2020", "january fifth, twenty twenty"},
      {"5th January 2020", "the fifth of january twenty twenty"},
      {"January 5 2020.", "january fifth twenty twenty"},
      {"5-Jan-2020", "the fifth of january twenty twenty"},
      {"the 5th January", "the fifth of january"},
      {"May 2020", std::nullopt},
      {"the 5th of July", std::nullopt},
      {"January 5, 20", std::nullopt},
      {"1/2", std::nullopt},
      {"1/2/3", std::nullopt},
      {"1/2/34", "january second thirty four"},
      {"5/6/05", "may sixth zero five"},
      {"Jan/05/2020", "january fifth twenty twenty"},
      {"2020-01-05", "january fifth twenty twenty"},
      {"13/05/2020", "the thirteenth of may twenty twenty"},
      {"05/13/2020", "may thirteenth twenty twenty"},
      {"32/1/2020", std::nullopt},
      {"13/13/2020", std::nullopt},
      {"0/5/2020", std::nullopt},
      {"12.5.10", "december fifth ten"},
      {"192.168.0.1", std::nullopt},
      {"2020/13/01", std::nullopt},
      {"3Q2020", "the third quarter of twenty twenty"},
      {"1Q20", "the first quarter of twenty"},
      {"2q 2019", "the second quarter of twenty nineteen"},
      {"Q3 2020", std::nullopt},
      {"5Q2020", std::nullopt},
      {"3Q202", std::nullopt},
      {"500 BC", "five hundred BC"},
      {"44 b.c.", "forty four BC"},
      {"2020 A.D.", "twenty twenty AD"},
      {"500 BCE", std::nullopt},
      {"BC", std::nullopt},
      {"AD 2020", std::nullopt},
      {"1990", "nineteen ninety"},
      {"2005", "two thousand five"},
      {"1066", "ten sixty six"},
      {"2000", std::nullopt},
      {"1900", std::nullopt},
      {"999", std::nullopt},
      {"2100", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(date::parse(row.text), row.expected) << row.text;
}

TEST(TnDate, VerbalizeYearMatchesIcuExceptWhereItSaysOh) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat icu(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  int differences = 0;
  int exempt = 0;
  for (std::uint32_t y = 0; y <= 9999; ++y) {
    // Where this reading says "oh" on purpose: *one oh five*, *ten oh one*,
    // *three thousand one* against ICU's *thirty oh one*.
    const bool ohHundreds = y >= 101 && y <= 999 && y % 100 != 0;
    const bool tenOh = y >= 1001 && y <= 1009;
    const bool thousandUnits = y >= 3000 && y % 1000 >= 1 && y % 1000 <= 9;
    if (ohHundreds || tenOh || thousandUnits) {
      ++exempt;
      continue;
    }
    icu::UnicodeString out;
    icu::FieldPosition position;
    UErrorCode formatStatus = U_ZERO_ERROR;
    icu.format(static_cast<int64_t>(y), icu::UnicodeString(u"%spellout-numbering-year"), out, position, formatStatus);
    std::string expected;
    out.toUTF8String(expected);
    for (char& c : expected) {
      if (c == '-') c = ' ';
    }
    if (date::verbalize_year(y) != expected && ++differences < 10) {
      ADD_FAILURE() << y << ": " << date::verbalize_year(y) << " / " << expected;
    }
  }
  EXPECT_EQ(exempt, 963);
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(date::verbalize_year(105), "one oh five");
  EXPECT_EQ(date::verbalize_year(2001), "two thousand one");
  EXPECT_EQ(date::verbalize_year(3000), "three thousand");
}

TEST(TnTime, Readings) {
  const WhenRow rows[] = {
      {"3", std::nullopt},
      {"15", std::nullopt},
      {"3 est", std::nullopt},
      {"24:00", std::nullopt},
      {"23:60", std::nullopt},
      {"12:30:60", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"12:5", "twelve oh five"},
      {"12:05", "twelve oh five"},
      {"3:00", "three o'clock"},
      {"15:00", "fifteen o'clock"},
      {"0:30", "zero thirty"},
      {"3:00pm", "three PM"},
      {"3:00 pm", "three PM"},
      {"3:00 P.M.", "three PM"},
      {"3:00 p.m", "three PM"},
      {"3am.", std::nullopt},
      {"15:30 pm", "fifteen thirty PM"},
      {"3.30", std::nullopt},
      {"3.30 pm", "three thirty PM"},
      {"3.05 pm", "three oh five PM"},
      {"3.30.15 pm", std::nullopt},
      {"3pm", "three PM"},
      {"12 a.m.", "twelve AM"},
      {"est", std::nullopt},
      {"forest", std::nullopt},
      {"3:45 forest", std::nullopt},
      {"3 : 45", "three forty five"},
      {"3:45 pm EST", "three forty five PM EST"},
      {"3:45est", "three forty five EST"},
      {"10:30 UTC", "ten thirty UTC"},
      {"11:59:59", "eleven hours fifty nine minutes and fifty nine seconds"},
      {"1:01:01", "one hour one minute and one second"},
      {"1:02:03 pm", "one hour two minutes and three seconds PM"},
      {"3:-5", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(time::parse(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace textnorm::tn::en
