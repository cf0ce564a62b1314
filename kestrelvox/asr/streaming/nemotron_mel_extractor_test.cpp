#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"

#include <gtest/gtest.h>

#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

TEST(NemotronMelExtractor, TransposesTheFrameMajorSpectrogramIntoAMelMajorArray) {
  // 17648 samples give (17648 + 512 - 400) / 160 + 1 = 112 centred frames.
  std::vector<float> samples = test_support::audio::noise(17648, 7, 0.3f);
  const std::vector<float> tone = test_support::audio::sine(1000, 16000, samples.size(), 0.2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += tone[i];

  const NemotronMelExtractor extractor{std::make_shared<AudioMelSpectrogram>(), 128, 160};
  const platform::ml::MultiArray mel = extractor.melSpectrogram(samples);
  ASSERT_EQ(mel.shape(), (platform::ml::Shape{1, 128, 112}));
  EXPECT_EQ(mel.dataType(), platform::ml::DataType::float32);

  AudioMelSpectrogram reference;
  const auto flat = reference.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  ASSERT_EQ(flat.numFrames, 112);
  for (std::int64_t t = 0; t < 112; ++t) {
    for (std::int64_t m = 0; m < 128; ++m) {
      ASSERT_EQ(mel.value({0, m, t}), flat.mel[static_cast<std::size_t>(t * 128 + m)]) << t << " " << m;
    }
  }

  const NemotronMelExtractor mismatched{std::make_shared<AudioMelSpectrogram>(), 80, 160};
  EXPECT_THROW(mismatched.melSpectrogram(samples), ASRError);
}

}  // namespace
}  // namespace kestrelvox
