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

}  // namespace
}  // namespace platform::sys
