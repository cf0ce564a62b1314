#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// The coded audio the synthetic offline recognizers read: one frame code
// per 960-sample feature frame (0.25 + code / 1024 in every sample, code 0
// silent; see test_support/audio/frame_codes.h), and the front end that
// turns the preprocessor's "waveform" [1, N] (samples × 32768) into
// "features" [1, N / 960, 560] whose every value in frame f is the code of
// frame f.
namespace test_support::offline_asr {

inline constexpr std::size_t kSamplesPerFeatureFrame = 960;
inline constexpr std::int64_t kFeatureWidth = 560;

// Samples whose 960-sample frames carry `codes`, zero-padded to
// `totalSamples` (none when smaller).
std::vector<float> codedAudio(const std::vector<int>& codes, std::size_t totalSamples = 0);

// The "features" of a preprocessor's inputs; `frames` overrides the frame
// count (the codes of frames past the audio read 0).
platform::ml::MultiArray codedFeatures(const platform::ml::FeatureProvider& inputs, std::int64_t frames = -1);

// The frame codes of the first `frames` frames of a model input
// [1, B, width], checking that the first and last values of every frame
// agree (so features copied out of order fail loudly). Throws MLError.
std::vector<int> codesOfFrames(const platform::ml::MultiArray& input, std::int64_t frames);

// The input array `name`, or MLError(missingFeature).
platform::ml::MultiArray requiredInput(const platform::ml::FeatureProvider& inputs, const char* name);

}  // namespace test_support::offline_asr
