#pragma once

#include <utility>
#include <vector>

// The HTK-scale mel filter bank of the synthesizers' prompt front ends.
namespace kestrelvox {

// nMels triangles over the nFFT / 2 + 1 bins of an nFFT-point transform at
// `sampleRate` (bin k at k × sampleRate / nFFT Hz), their corners equally
// spaced on the HTK mel scale, 2595 log10(1 + f / 700), from fMin to fMax:
// band m rises from corner m to 1 at corner m + 1 and falls to 0 at corner
// m + 2, without area normalisation. Band-major: band m's weight of bin k
// at m × (nFFT / 2 + 1) + k. Computed in double; a band without width
// weighs nothing.
std::vector<float> htkMelFilterbank(int nMels, int nFFT, double sampleRate, double fMin, double fMax);

// For each band of a band-major bank of `bins` bins a band, the bins
// [first, end) outside which its weights are 0: the products of a band
// need only those.
std::vector<std::pair<int, int>> melBandSupport(const std::vector<float>& bank, int nMels, int bins);

}  // namespace kestrelvox
