#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/itn/en/date.h"
#include "textnorm/src/itn/en/time.h"

namespace textnorm::itn::en {
namespace {

struct ClockRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(ItnTime, Readings) {
  const ClockRow rows[] = {
      {"two thirty", "02:30"},
      {"one twenty five", "01:25"},
      {"two oh five", "02:05"},
      {"two oh fifteen", std::nullopt},
      {"two sixty", std::nullopt},
      {"ten thirty", std::nullopt},
      {"ten thirty pm", "10:30 p.m."},
      {"ten oh five", "10:05"},
      {"twelve fifteen in the afternoon", "12:15 p.m."},
      {"half past two", "02:30"},
      {"quarter past twelve", "12:15"},
      {"quarter past thirteen", "13:15"},
      {"quarter to one", "12:45"},
      {"three o'clock", "03:00"},
      {"three oclock", "03:00"},
      {"ten to five", "04:50"},
      {"ten minutes to five", "04:50"},
      {"one minute to one", "12:59"},
      {"zero to five", std::nullopt},
      {"seventy to five", std::nullopt},
      {"five PM", "05:00 P.M."},
      {"five Pm", "05:00 p.m."},
      {"five P M E S T", "05:00 P.M. EST"},
      {"seven in the morning gmt", "07:00 a.m. gmt"},
      {"five", std::nullopt},
      {"five gmt", "05:00 gmt"},
      {"five a.m.", std::nullopt},
      {"meet me ten to five pm", "meet me 04:50 p.m."},
      {"Meet Me ten to five P M", "Meet Me 04:50 P.M."},
      // Hours that are no clock hour decline in the fixed-minute forms.
      {"quarter to zero", std::nullopt},
      {"quarter past twenty five", std::nullopt},
      {"half past ninety", std::nullopt},
      {"forty o'clock", std::nullopt},
      {"quarter to twenty five", std::nullopt},
      {"twenty four o'clock", "24:00"},
      {"quarter past ten quintillion", std::nullopt},
      {"pm", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(time::parse(row.text), row.expected) << row.text;
  EXPECT_EQ(time::format_time(-1, 5, "", ""), "-01:05");
}

TEST(ItnDate, Readings) {
  const ClockRow rows[] = {
      {"Second Quarter of Twenty Twenty", "Q2 2020"},
      {"first quarter of may", std::nullopt},
      {"five hundred b c", "500BC"},
      {"nineteen eighty four bc", "1984BC"},
      {"twenty ad", "20AD"},
      {"nineties", "90s"},
      {"nineteen nineties", "1990s"},
      {"ten nineties", "1090s"},
      {"the nineties", std::nullopt},
      {"the twenty first of March", "21 March"},
      {"the fifth of may twenty twenty", "5 may 2020"},
      {"the fifth of may of june", std::nullopt},
      {"march fourth", "march 4"},
      {"march four", "march 4"},
      {"march thirty two", std::nullopt},
      {"may fifth twenty twenty", "may 5 2020"},
      {"may i ask", std::nullopt},
      {"may twenty twenty", "may 2020"},
      {"two thousand and", std::nullopt},
      {"two thousand and five", "2005"},
      {"june", std::nullopt},
      {"nineteen eighty", "1980"},
      {"twenty fifteen", "2015"},
      {"twenty twenty", std::nullopt},
      {"nineteen oh five", "1905"},
      {"nineteen hundred", std::nullopt},
      {"ten quintillion ad", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(date::parse(row.text), row.expected) << row.text;
  EXPECT_EQ(date::parse_year_number("nineteen hundred"), 1900);
  EXPECT_EQ(date::parse_year_number("nineteen o five"), 1905);
  EXPECT_EQ(date::parse_year_number("one thousand nine hundred"), 1900);
  EXPECT_EQ(date::parse_year_number("nineteen"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en
