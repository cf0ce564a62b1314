#include "platform/sys/durations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform::sys {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

TEST(Durations, SecondsConvertWithSaturation) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::optional<Duration> expected;
  } cases[] = {
      {0.25, 250ms},
      {1800.0, 1800s},
      {0.0, 0ns},
      {-3.0, 0ns},
      {-inf, 0ns},
      {1.5e-10, 0ns},           // below one tick
      {3.0e9, Duration(3'000'000'000'000'000'000)},  // about 95 years still counts
      {1e12, std::nullopt},     // past half the clock's range: no limit
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
  // Whatever is returned can be added to the clock's present.
  const auto longest = durationFromSeconds(4.6e9);
  ASSERT_TRUE(longest);
  EXPECT_GT(std::chrono::steady_clock::now() + *longest, std::chrono::steady_clock::now());
}

TEST(Durations, SettingsRefuseNegativeAndNaNSeconds) {
  for (double fine : {0.0, 0.5, 1e12, std::numeric_limits<double>::infinity()}) {
    EXPECT_NO_THROW(requireSeconds(fine, "timeout")) << fine;
  }
  for (double refused : {-0.5, -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(requireSeconds(refused, "timeout"), std::invalid_argument) << refused;
  }
  try {
    requireSeconds(-2.5, "stallWindow");
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "stallWindow of -2.5 seconds is refused: a duration must be neither negative nor NaN");
  }
}

}  // namespace
}  // namespace platform::sys
