#pragma once

#include <vector>

#include "kestrelvox/tts/shared/seeded_gaussian_source.h"

namespace kestrelvox {

// The diffusion noise of one synthesis: the synthesizers' seeded Gaussian
// source, so one seed always gives the same audio.
using StyleTTS2NoiseSource = SeededGaussianSource;

namespace StyleTTS2DiffusionSchedule {

// The Karras noise levels: numSteps values from sigmaMax down to sigmaMin,
// then 0. Throws std::invalid_argument for fewer than 2 steps.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace StyleTTS2DiffusionSchedule
}  // namespace kestrelvox
