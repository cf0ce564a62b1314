#include "kestrelvox/tts/lux_tts/lux_tts_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrelvox/tts/lux_tts/lux_tts_error.h"

namespace kestrelvox::LuxTtsSolver {

double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                       double speed) {
  return std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                   static_cast<double>(textTokenCount) / speed);
}

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed) {
  const double total =
      static_cast<double>(promptFrames) + generatedFrames(promptFrames, promptTokenCount, textTokenCount, speed);
  // 2^63 itself does not fit.
  constexpr double limit = 9223372036854775808.0;
  if (std::isnan(total) || total >= limit) return std::numeric_limits<std::int64_t>::max();
  if (total < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(total);
}

std::vector<double> timeSteps(int numSteps, double tShift) {
  if (numSteps < 1) throw std::invalid_argument("LuxTtsSolver::timeSteps: " + std::to_string(numSteps) + " steps");
  std::vector<double> steps(static_cast<std::size_t>(numSteps) + 1);
  for (int j = 0; j <= numSteps; ++j) {
    const double u = static_cast<double>(j) / static_cast<double>(numSteps);
    steps[static_cast<std::size_t>(j)] = tShift * u / ((tShift - 1) * u + 1);
  }
  return steps;
}

std::vector<std::int32_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
  if (tokensCount < 1 || tokensCount > std::numeric_limits<std::int32_t>::max() || featuresLength < 0) {
    throw std::invalid_argument("LuxTtsSolver::tokensIndex: " + std::to_string(tokensCount) + " tokens over " +
                                std::to_string(featuresLength) + " frames");
  }
  const std::int64_t per = featuresLength / tokensCount;
  if (per < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
  std::vector<std::int32_t> index(static_cast<std::size_t>(featuresLength), static_cast<std::int32_t>(tokensCount));
  for (std::int64_t k = 0; k < tokensCount; ++k) {
    std::fill_n(index.begin() + k * per, per, static_cast<std::int32_t>(k));
  }
  return index;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast) {
  if (x.size() != v.size()) {
    throw std::invalid_argument("LuxTtsSolver::anchorEulerUpdate: " + std::to_string(x.size()) + " values and " +
                                std::to_string(v.size()) + " velocities");
  }
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double x1 = x[i] + (1 - tCur) * v[i];
    const double x0 = x[i] - tCur * v[i];
    result[i] = isLast ? x1 : (1 - tNext) * x0 + tNext * x1;
  }
  return result;
}

}  // namespace kestrelvox::LuxTtsSolver
