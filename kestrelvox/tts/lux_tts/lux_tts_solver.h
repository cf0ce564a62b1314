#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The arithmetic of LuxTTS synthesis: the duration estimate, the
// flow-matching time schedule, the spreading of tokens over the frame grid
// and the anchored Euler step.
namespace kestrelvox::LuxTtsSolver {

// ceil(P ÷ promptTokenCount × textTokenCount ÷ speed) in 64-bit floats, in
// that order: the frames for the text at the prompt's frames-per-token rate.
// Not an integer type, so an estimate of any size can be compared with the
// limits before it is converted.
double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                       double speed);
// P + generatedFrames(...), saturated at the 64-bit range (a non-finite
// estimate gives the largest value).
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed);

// numSteps + 1 times t_j = s·u ÷ ((s − 1)·u + 1), u = j ÷ numSteps, s the
// shift. Throws std::invalid_argument for fewer than 1 step.
std::vector<double> timeSteps(int numSteps, double tShift);

// One token index per frame: token k takes frames k·per ... (k + 1)·per − 1
// with per = featuresLength ÷ tokensCount; the remaining frames take
// tokensCount (the pad slot). Throws LuxTtsError::degenerateDuration when
// per is below 1, std::invalid_argument for a token count below 1 or a
// negative length.
std::vector<std::int32_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// Element-wise, with x1 = x + (1 − tCur)·v and x0 = x − tCur·v: x1 when
// `isLast`, else (1 − tNext)·x0 + tNext·x1. Throws std::invalid_argument
// when the lengths differ.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);

}  // namespace kestrelvox::LuxTtsSolver
