#include "platform/sys/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support/base/comma_locale.h"

namespace platform::sys {
namespace {

TEST(NumberText, FixedTextKeepsItsPointUnderACommaLocale) {
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  const struct {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {2.0, 1, "2.0"},   {0.125, 2, "0.12"}, {1234.5678, 2, "1234.57"}, {-0.04, 1, "-0.0"},
      {7.0, 0, "7"},     {std::nan(""), 1, "nan"}, {-std::numeric_limits<double>::infinity(), 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.digits), c.text) << c.value;
}

TEST(NumberText, FixedDigitsLikePrintf) {
  EXPECT_EQ(formatFixed(0.0, 2), "0.00");
  EXPECT_EQ(formatFixed(1.005, 2), "1.00");  // 1.00499999999999989...
  EXPECT_EQ(formatFixed(-12.3456, 3), "-12.346");
  EXPECT_EQ(formatFixed(2.5, 0), "2");
  EXPECT_EQ(formatFixed(1e20, 1), "100000000000000000000.0");
  EXPECT_EQ(formatFixed(std::numeric_limits<double>::infinity(), 2), "inf");
}

}  // namespace
}  // namespace platform::sys
