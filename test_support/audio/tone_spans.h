#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// The sound the synthetic speech kits make (test_support/quenlet,
// test_support/style_tts2, ...): every model frame a 440 Hz sine of the
// frame's amplitude, in phase with the index of the sample in the audio, so
// the audio of a text is a known sequence of stretches of tone and silence,
// each as long as the durations the kit gave its tokens.
namespace test_support::audio {

// A stretch of audio: `samples` long, a tone of `amplitude` (0: silence).
struct ToneSpan {
  std::size_t samples = 0;
  float amplitude = 0;
};

// What in `audio` differs from `spans` laid end to end (neighbours of one
// amplitude taken as one stretch), one description per difference; empty
// when it matches. The audio must be exactly as long as the spans. Within
// each stretch, `edge` samples from either end are left out (fades and
// the turn from one amplitude to the next); the rest of a silent stretch
// must stay below 1e-4, and the rest of a sounding one must be the tone
// amplitude × sin(2π · 440 · n / sampleRate), clamped to [-1, 1] as the
// engines clamp their output, within `tolerance` of the tone's energy
// (the root of the squared difference over the squared tone).
std::vector<std::string> toneSpanMismatches(std::span<const float> audio, double sampleRate,
                                            const std::vector<ToneSpan>& spans, std::size_t edge, double tolerance);

}  // namespace test_support::audio
