#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Audio that carries one integer "frame code" per frame of a fixed number of
// samples, in a form that survives a log-mel front end (16 kHz, FFT 512, hop
// 160, window 400, 0-8000 Hz bands, pre-emphasis 0.97), also when each band
// is normalised over a window: fake encoders read the codes back from the
// "mel" they are given, and fake models that take raw audio read them from
// the samples, so one recording drives every kind of synthetic model.
//
// Code c (1 to toneCodeCount()) is a steady tone at an FFT-bin frequency near
// the centre of one mel band of the 128-band filterbank; code 0 is silence.
// The tones are spaced so that each leaks well below the background of the
// others' bands, and their amplitudes undo the pre-emphasis, so every code
// reads at the same level. Every sample also carries a quiet reproducible
// noise (about 30 dB below the tones after pre-emphasis): without it a band
// normalised over a window would rise with every tone it catches a trace of,
// and could not be told from the tone's own band.
//
// Per-band normalisation makes a band's reading depend on how much of the
// window its code fills: keep words short (a few frames) and separated by
// silence, as speech is.
namespace test_support::audio {

// Codes 1 to toneCodeCount() carry tones.
int toneCodeCount();
// The tone frequency of a code (Hz), and the mel band of an nMels-band
// filterbank whose centre is nearest to it. Throws std::invalid_argument for
// a code outside 1 to toneCodeCount().
double toneCodeFrequency(int code);
int toneCodeBand(int code, std::int64_t nMels = 128);

// 16 kHz samples whose frame f (samples [f * frameSamples, (f + 1) *
// frameSamples)) carries codes[f], then silence (with the noise) up to
// `totalSamples` when that is longer. Runs of one code are one continuous
// tone with short ramps at its ends. Throws std::invalid_argument for a code
// outside 0 to toneCodeCount() or a frame shorter than 560 samples.
std::vector<float> audioForToneCodes(const std::vector<int>& codes, int frameSamples, std::size_t totalSamples = 0,
                                     std::uint32_t noiseSeed = 1);

// The code of each whole frame of `samples`, read from the tones' amplitudes
// in the middle of the frame.
std::vector<int> toneCodesFromSamples(std::span<const float> samples, int frameSamples);

// Log-mel features as a front end gives them (`raw`) or normalised per band
// over a window (`normalized`); the two read with different thresholds.
enum class MelScaling { raw, normalized };

// The codes of frames 0 to encoderFrames - 1 (of `frameSamples` samples
// each) read from log-mel features: value (band b, mel frame m) at
// mel[b * bandStride + m * frameStride], mel frame m centred on sample
// m * 160 of the audio the features were computed from. A frame reads the
// mel frames whose windows lie inside it; frames beyond `melFrames` read as
// code 0.
std::vector<int> toneCodesFromMel(const float* mel, std::int64_t nMels, std::int64_t melFrames, std::int64_t bandStride,
                                  std::int64_t frameStride, int frameSamples, std::int64_t encoderFrames,
                                  MelScaling scaling);

}  // namespace test_support::audio
