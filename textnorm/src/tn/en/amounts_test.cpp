#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/tn/en/measure.h"
#include "textnorm/src/tn/en/money.h"

namespace textnorm::tn::en {
namespace {

struct AmountRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(TnMoney, Readings) {
  const AmountRow rows[] = {
      {"US$5", "five us dollars"},
      {"us$5", std::nullopt},
      {"$ 5", "five dollars"},
      {"5$", std::nullopt},
      {"$1", "one dollar"},
      {"$0", "zero dollars"},
      {"$1,250", "one thousand two hundred and fifty dollars"},
      {"\xE2\x82\xA9" "1000", "one thousand won"},
      {"\xC2\xA5" "100.25", "one hundred yen twenty five sen"},
      {"\xE2\x82\xA9" "5.50", "five won fifty jeon"},
      {"\xE2\x82\xAC" "1.5", "one euro fifty cents"},
      {"\xC2\xA3" "2.02", "two pounds two pence"},
      {"\xC2\xA3" "0.01", "one penny"},
      {"$1,000,000", "one million dollars"},
      {"$1,000,050", "one million and fifty dollars"},
      {"$1000000.01", "one million dollars one cent"},
      {"$150", "one hundred and fifty dollars"},
      {"$150 million", "one hundred fifty million dollars"},
      {"$150k", "one hundred fifty thousand dollars"},
      {"$5 M", "five million dollars"},
      {"\xE2\x82\xAC" "2.5m", "two point five million euros"},
      {"\xE2\x82\xAC" "1.25B", "one point two five billion euros"},
      {"$1.500", "one dollar fifty cents"},
      {"$1.505", "one point five zero five dollars"},
      {"$12.345", "twelve point three four five dollars"},
      {"$.125", "point one two five dollars"},
      {"$0.125", "zero point one two five dollars"},
      {"$0.00", "zero dollars"},
      {"$0.99", "ninety nine cents"},
      {"$1.00", "one dollar"},
      {"$1.", "one dollar"},
      {"$5.50", "five dollars fifty cents"},
      {"$5 bn", std::nullopt},
      {"$five million", std::nullopt},
      {"$15/hr", "fifteen dollars per hour"},
      {"$1.5k/yr", "one point five thousand dollars per year"},
      {"$1/mo", "one dollar per month"},
      {"$15/hour", std::nullopt},
      {"$1,500.5 million", std::nullopt},
      {"$5. million", std::nullopt},
      {"$-5", std::nullopt},
      {"$99999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(money::parse(row.text), row.expected) << row.text;
  EXPECT_EQ(money::amount_words(1005), "one thousand and five");
  EXPECT_EQ(money::amount_words(125), "one hundred and twenty five");
}

TEST(TnMeasure, Readings) {
  const AmountRow rows[] = {
      {"5 km", "five kilometers"},
      {"1 kg", "one kilogram"},
      {"01 kg", "one kilogram"},
      {"0 kg", "zero kilograms"},
      {"-1 \xC2\xB0" "C", "minus one degree Celsius"},
      {"1,500 m", "one thousand five hundred meters"},
      {"2.5 km", "two point five kilometers"},
      {".5 kg", "zero point five kilograms"},
      {"1.0 kg", "one point zero kilograms"},
      {"98.6\xC2\xB0" "F", "ninety eight point six degrees Fahrenheit"},
      {"5m", std::nullopt},
      {"5g", std::nullopt},
      {"20C", std::nullopt},
      {"5 m", "five meters"},
      {"20 C", "twenty degrees Celsius"},
      {"5 min", "five minutes"},
      {"5in", "five inches"},
      {"10 kph", "ten kilometers per hour"},
      {"10 sq m", "ten square meters"},
      {"3 lbs", "three pounds"},
      {"1 lbs", "one pound"},
      {"100%", "one hundred percent"},
      {"1990 s", std::nullopt},
      {"1995 s", "one thousand nine hundred and ninety five seconds"},
      {"1990s", std::nullopt},
      {"5 secs", std::nullopt},
      {"5 ms", std::nullopt},
      {"5 km/day", std::nullopt},
      {"-5 million km", std::nullopt},
      {"5 million km", "five million kilometers"},
      {"1 million km", "one million kilometers"},
      {"1 Thousand kg", "one thousand kilograms"},
      {"2.5-inch", "two point five inch"},
      {"1,000.5-foot", "one thousand point five foot"},
      {"1.5x", "one point five x"},
      {"5-inch", std::nullopt},
      {"5. km", std::nullopt},
      {"1.2.3 km", std::nullopt},
      {"10x20 m\xC2\xB2", "ten by twenty square meters"},
      {"3X4 ft2", "three by four square feet"},
      {"10x20 m", std::nullopt},
      {"10 x 20 m\xC2\xB2", std::nullopt},
      {"5 m\xC2\xB2", std::nullopt},
      {"5 km2", std::nullopt},
      {"5 m\xC2\xB3", "five cubic meters"},
      {"5\xC2\xA0km", std::nullopt},
      {"60 km/h", "sixty kilometers per hour"},
      {"60 miles/h", std::nullopt},
      {"5 kg/m\xC2\xB3", "five kilograms per cubic meter"},
      {"100 mg/l", "one hundred milligrams per liter"},
      {"5 km/s", "five kilometers per second"},
      {"60/h", "sixty per hour"},
      // No words exist from 10^21 up.
      {"1000000000000000000000 km", std::nullopt},
      {"999999999999999999999 km",
       "nine hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine "
       "trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
       "thousand nine hundred and ninety nine kilometers"},
  };
  for (const auto& row : rows) EXPECT_EQ(measure::parse(row.text), row.expected) << row.text;
  EXPECT_EQ(measure::UNITS().size(), 56u);
}

}  // namespace
}  // namespace textnorm::tn::en
