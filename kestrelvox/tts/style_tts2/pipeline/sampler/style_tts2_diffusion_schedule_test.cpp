#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/sampler/style_tts2_diffusion_schedule.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"

namespace kestrelvox {
namespace {

namespace constants = StyleTTS2Constants;

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
  const std::vector<double> sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(
      constants::diffusionSteps, constants::sigmaMin, constants::sigmaMax, constants::rhoSchedule);
  const std::vector<double> expected{2.9999999999999996, 0.5579148781307126, 0.07036223883350753,
                                     0.004757815045908594, 0.0001, 0.0};
  ASSERT_EQ(sigmas.size(), expected.size());
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], 1e-12 * expected[i]) << i;
  EXPECT_EQ(sigmas.back(), 0.0);

  const std::vector<double> two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.0001, 3.0, 9.0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], 3.0, 1e-12);
  EXPECT_NEAR(two[1], 0.0001, 1e-16);
  EXPECT_EQ(two[2], 0.0);
  EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3.0, 9.0), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
