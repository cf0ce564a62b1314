#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using test_support::process::ScopedEnvironmentVariable;
using Constants = ContextBiasingConstants;

TEST(ContextBiasingConstants, TaperPivotTakesOnlyAWholeSignedInteger) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"+4", 4},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 1},
      {"4.0", 1},
      {" 4", 1},
      {"4 ", 1},
      {"", 1},
      {"four", 1},
      {"+-4", 1},
      {"1_000", 1},
      {std::nullopt, 1},
  };
  for (const Case& c : cases) {
    ScopedEnvironmentVariable variable("KESTREL_CBW_TAPER_PIVOT", c.value);
    EXPECT_EQ(Constants::defaultShortTermCbwTaperPivot(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ContextBiasingConstants, TaperExponentTakesACompleteFiniteFloat) {
  struct Case {
    std::optional<std::string> value;
    float expected;
  };
  const Case cases[] = {
      {"1.5", 1.5f},
      {"1e1", 10.0f},
      {"0x1p3", 8.0f},
      {"-0X1.8P1", -3.0f},
      {"+.25", 0.25f},
      {"1.5 ", 2.0f},
      {" 1.5", 2.0f},
      {"1,5", 2.0f},
      {"0x", 2.0f},
      {"0xinf", 2.0f},
      {"", 2.0f},
      {std::nullopt, 2.0f},
      // Not finite: a NaN or infinite exponent would make every boost NaN.
      {"nan", 2.0f},
      {"inf", 2.0f},
      {"-Infinity", 2.0f},
      {"1e39", 2.0f},
  };
  for (const Case& c : cases) {
    ScopedEnvironmentVariable variable("KESTREL_CBW_TAPER_EXP", c.value);
    EXPECT_EQ(Constants::defaultShortTermCbwTaperExponent(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ContextBiasingConstants, RescueSwitchTakesLowerCasedWords) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {"OFF", false}, {"No", false},     {"0", false},        {"false", false},
      {"Yes", true},  {"ON", true},      {"1", true},         {"maybe", true},
      {"false ", true}, {"", true},      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    ScopedEnvironmentVariable variable("KESTREL_SPOTTER_RESCUE", c.value);
    EXPECT_EQ(Constants::defaultSpotterRescueEnabled(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ContextBiasingConstants, EachTuningValueReadsItsOwnVariableAtEveryAccess) {
  ScopedEnvironmentVariable single("KESTREL_SPOTTER_MIN_SIM", "0.4");
  ScopedEnvironmentVariable multi("KESTREL_SPOTTER_MIN_SIM_MULTI", std::nullopt);
  EXPECT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 0.4f);
  EXPECT_EQ(Constants::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);

  ScopedEnvironmentVariable changed("KESTREL_SPOTTER_MIN_SIM", "0.7");
  EXPECT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 0.7f);
}

TEST(ContextBiasingConstants, SizeTiersPutEachBoundInTheLowerTier) {
  struct Case {
    std::int64_t terms;
    float minSimilarity;
  };
  const Case cases[] = {{-1, 0.5f}, {0, 0.5f}, {1, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}};
  for (const Case& c : cases) {
    EXPECT_EQ(Constants::rescorerConfig(c.terms), (Constants::VocabSizeConfig{c.minSimilarity, 4.5f})) << c.terms;
  }
}

}  // namespace
}  // namespace kestrelvox
