#include "kestrelvox/tts/style_tts2/pipeline/sampler/style_tts2_diffusion_schedule.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrelvox::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
  if (numSteps < 2) {
    throw std::invalid_argument("karrasSigmas: " + std::to_string(numSteps) + " steps; at least 2 are needed");
  }
  const double inverseRho = 1.0 / rho;
  const double a = std::pow(sigmaMax, inverseRho);
  const double b = std::pow(sigmaMin, inverseRho);
  std::vector<double> sigmas;
  sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
  for (int i = 0; i < numSteps; ++i) {
    const double fraction = static_cast<double>(i) / static_cast<double>(numSteps - 1);
    sigmas.push_back(std::pow(a + fraction * (b - a), rho));
  }
  sigmas.push_back(0.0);
  return sigmas;
}

}  // namespace kestrelvox::StyleTTS2DiffusionSchedule
