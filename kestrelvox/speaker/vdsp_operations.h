#pragma once

#include <span>
#include <vector>

// Vector helpers of the speaker and diarization code on 32-bit floats.
namespace kestrelvox::VDSPOperations {

// A copy of `vector` scaled to unit Euclidean length. The norm is held at
// 1e-12 from below, so a zero vector comes back as zeros and a tiny one is
// scaled by 1e12 rather than blown up to unit length. Empty gives empty. A
// vector holding NaN or an infinity comes back unchanged: it has no length
// to scale by.
std::vector<float> l2Normalize(std::span<const float> vector);

// Whether every value is finite (true for an empty vector).
bool allFinite(std::span<const float> vector);

// ln(sum of e^x), shifted by the largest element so large values do not
// overflow: [1000, 1000] gives 1000 + ln 2. Empty gives -infinity. With an
// infinite or NaN largest element the result is not meaningful.
float logSumExp(std::span<const float> values);

}  // namespace kestrelvox::VDSPOperations
