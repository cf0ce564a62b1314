#include "textnorm/src/text/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace textnorm::text {
namespace {

// 128-bit values compared as their decimal text (readable on failure).
std::string show(const std::optional<Int128>& v) { return v ? toDecimal(*v) : "none"; }

TEST(NumberText, CheckedArithmeticAtTheLimits) {
  const Int128 max = kInt128Max;
  const Int128 min = -max - 1;
  EXPECT_EQ(show(checkedAdd(max, 1)), "none");
  EXPECT_EQ(show(checkedMul(max, 2)), "none");
  EXPECT_EQ(show(checkedMul(min, -1)), "none");
  EXPECT_EQ(show(checkedMul(min / 2, 2)), toDecimal(min));
  EXPECT_EQ(show(checkedMul(-3, 4)), "-12");
  EXPECT_EQ(show(checkedMul(0, max)), "0");
  EXPECT_EQ(toDecimal(min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(toDecimal(max), "170141183460469231731687303715884105727");
  EXPECT_EQ(toDecimalPadded(-1, 2), "-01");
  EXPECT_EQ(toDecimalPadded(5, 2), "05");
}

TEST(NumberText, ParsesDigitRuns) {
  EXPECT_EQ(show(parseDigits128("170141183460469231731687303715884105727")), toDecimal(kInt128Max));
  EXPECT_EQ(show(parseDigits128("170141183460469231731687303715884105728")), "none");
  EXPECT_EQ(show(parseDigits128("")), "none");
  EXPECT_EQ(show(parseDigits128("1-2")), "none");
  EXPECT_EQ(parseDigits64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDigits64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(toDecimal(*parseDigitsU128("340282366920938463463374607431768211455")),
            "340282366920938463463374607431768211455");
  EXPECT_FALSE(parseDigitsU128("340282366920938463463374607431768211456").has_value());
}

}  // namespace
}  // namespace textnorm::text
