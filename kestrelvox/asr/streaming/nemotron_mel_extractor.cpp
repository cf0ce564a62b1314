#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"

#include <string>

#include "kestrelvox/asr/shared/asr_types.h"

namespace kestrelvox {

namespace ml = platform::ml;

ml::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
  if (!mel) throw ASRError::processingFailed("Nemotron mel extractor has no spectrogram");
  const AudioMelSpectrogram::FlatResult flat =
      mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const std::int64_t frames = flat.numFrames;
  if (nMels <= 0 || frames < 0 || static_cast<std::int64_t>(flat.mel.size()) != frames * nMels) {
    throw ASRError::processingFailed("Nemotron mel extractor expects " + std::to_string(nMels) +
                                     " bins per frame but the spectrogram gave " + std::to_string(flat.mel.size()) +
                                     " values for " + std::to_string(frames) + " frames");
  }
  ml::MultiArray array = ml::MultiArray::make({1, nMels, frames}, ml::DataType::float32);
  float* out = array.dataAs<float>();
  const float* in = flat.mel.data();
  // One pass over the output: band m's values over time are contiguous.
  for (std::int64_t m = 0; m < nMels; ++m) {
    float* row = out + m * frames;
    for (std::int64_t t = 0; t < frames; ++t) row[t] = in[t * nMels + m];
  }
  return array;
}

}  // namespace kestrelvox
