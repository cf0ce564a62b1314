#include "kestrelvox/shared/audio/htk_mel_filterbank.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrelvox {

std::vector<float> htkMelFilterbank(int nMels, int nFFT, double sampleRate, double fMin, double fMax) {
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const int bins = std::max(nFFT, 0) / 2 + 1;
  const auto rows = static_cast<std::size_t>(std::max(nMels, 0));
  std::vector<double> corners(rows + 2);
  const double melMin = mel(fMin);
  const double melMax = mel(fMax);
  for (std::size_t i = 0; i < corners.size(); ++i) {
    corners[i] = hz(melMin + (melMax - melMin) * static_cast<double>(i) / static_cast<double>(rows + 1));
  }
  std::vector<float> bank(rows * static_cast<std::size_t>(bins), 0.0f);
  for (std::size_t m = 0; m < rows; ++m) {
    const double lower = corners[m];
    const double centre = corners[m + 1];
    const double upper = corners[m + 2];
    float* row = bank.data() + m * static_cast<std::size_t>(bins);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sampleRate / static_cast<double>(nFFT);
      const double weight = std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre));
      // A band without width divides by zero: NaN or an infinity, not a weight.
      row[k] = std::isfinite(weight) && weight > 0 ? static_cast<float>(weight) : 0.0f;
    }
  }
  return bank;
}

std::vector<std::pair<int, int>> melBandSupport(const std::vector<float>& bank, int nMels, int bins) {
  std::vector<std::pair<int, int>> support;
  support.reserve(static_cast<std::size_t>(std::max(nMels, 0)));
  for (int m = 0; m < nMels; ++m) {
    const float* row = bank.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(bins);
    int first = 0;
    while (first < bins && !(row[first] > 0)) ++first;
    int end = bins;
    while (end > first && !(row[end - 1] > 0)) --end;
    support.emplace_back(first, end);
  }
  return support;
}

}  // namespace kestrelvox
