#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Speaker-like embeddings keyed by the pitch of a tone, so that tones can
// stand for speakers in tests: a synthetic embedding model reads the
// frequency of its audio and answers with the fixed unit vector of that
// frequency's band. Different bands give nearly orthogonal vectors (|cosine|
// well below 0.3), one band always the same vector.
namespace test_support::diarizer {

// Width of a band; bands are centred on its multiples, so tones at multiples
// of 50 Hz sit safely inside one.
inline constexpr double kToneBandHz = 50.0;

// The frequency of a steady tone from its zero crossings (Hz); 0 for
// silence or fewer than two samples. Scale-free: samples × 32768 read the
// same.
double toneFrequency(std::span<const float> samples, double sampleRate = 16000.0);

// The band of `frequency`: round(frequency / kToneBandHz).
long toneBand(double frequency);

// The fixed unit vector of the band holding `frequency`, `dimension` values.
std::vector<float> toneEmbedding(double frequency, std::size_t dimension = 192);

}  // namespace test_support::diarizer
