#include "kestrelvox/asr/cohere/cohere_mel_spectrogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/cohere/mel_oracle.h"

namespace kestrelvox {
namespace {

using Mel = CohereMelSpectrogram;
using ::testing::HasSubstr;

const Mel& cohereMel() {
  static const Mel mel(Mel::cohereModelConfig());
  return mel;
}

bool allZero(const std::vector<float>& values) {
  for (float v : values) {
    if (v != 0.0f) return false;
  }
  return true;
}

TEST(CohereMelSpectrogramTest, RefusesConfigurationsItCannotServe) {
  const struct {
    const char* what;
    std::function<void(Mel::Config&)> change;
  } cases[] = {
      {"zero sample rate", [](Mel::Config& c) { c.sampleRate = 0; }},
      {"negative sample rate", [](Mel::Config& c) { c.sampleRate = -16000; }},
      // Would divide by zero when counting frames.
      {"zero hop", [](Mel::Config& c) { c.hopLength = 0; }},
      {"negative hop", [](Mel::Config& c) { c.hopLength = -160; }},
      {"no mel bins", [](Mel::Config& c) { c.nMels = 0; }},
  };
  for (const auto& c : cases) {
    auto config = Mel::cohereModelConfig();
    c.change(config);
    EXPECT_THROW(Mel{config}, std::invalid_argument) << c.what;
  }

  auto huge = Mel::cohereModelConfig();
  huge.winLength = INT64_MAX;
  try {
    Mel mel(huge);
    FAIL() << "an FFT of 2^63 was set up";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "vDSP.FFT setup failed for n=9223372036854775808");
  }
}

TEST(CohereMelSpectrogramTest, FftSizeAndWindowPlacement) {
  const struct {
    std::int64_t winLength;
    std::int64_t nFFT;
    std::int64_t firstNonZero;  // -1: the whole window is zero
    std::int64_t lastNonZero;
  } cases[] = {
      {400, 512, 57, 454},  // the Hann window's end points are 0
      {512, 512, 1, 510},  {513, 1024, 256, 766}, {3, 4, 1, 1}, {1, 1, -1, -1}, {0, 1, -1, -1}, {-7, 1, -1, -1},
  };
  for (const auto& c : cases) {
    auto config = Mel::cohereModelConfig();
    config.winLength = c.winLength;
    const Mel mel(config);
    SCOPED_TRACE(c.winLength);
    EXPECT_EQ(mel.nFFT(), c.nFFT);
    const auto& window = mel.paddedWindow();
    ASSERT_EQ(static_cast<std::int64_t>(window.size()), c.nFFT);
    std::int64_t first = -1, last = -1;
    for (std::int64_t i = 0; i < c.nFFT; ++i) {
      // The Hann window's last point comes out a hair above 0, because
      // 2*pi is taken just below its true value.
      if (window[static_cast<std::size_t>(i)] > 1e-6f) {
        if (first < 0) first = i;
        last = i;
      }
    }
    EXPECT_EQ(first, c.firstNonZero);
    EXPECT_EQ(last, c.lastNonZero);
    EXPECT_EQ(static_cast<std::int64_t>(mel.melFilter().size()), config.nMels * (c.nFFT / 2 + 1));
    // Framing stays inside the audio even where the padding is shorter than
    // a frame (an FFT of 1 has none).
    for (std::size_t count : {0, 1, 161, 1000}) {
      const auto out = mel.compute(test_support::audio::noise(count, 9));
      ASSERT_EQ(out.mel.size(), 128u);
      EXPECT_EQ(static_cast<std::int64_t>(out.mel[0].size()),
                (static_cast<std::int64_t>(count) + 2 * (c.nFFT / 2) - c.nFFT) / 160 + 1);
    }
  }
  // Symmetric around the middle of the 400-point span.
  const auto& window = cohereMel().paddedWindow();
  for (int i = 0; i < 200; ++i) EXPECT_NEAR(window[56 + i], window[56 + 399 - i], 1e-6f) << i;
}

TEST(CohereMelSpectrogramTest, FramesAndValidFramesAtTheEdges) {
  const auto& mel = cohereMel();

  const auto empty = mel.compute({});
  EXPECT_EQ(empty.validFrames, 0);
  ASSERT_EQ(empty.mel.size(), 128u);
  for (const auto& row : empty.mel) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], 0.0f);
  }

  const auto almost = mel.compute(test_support::audio::noise(159, 3));
  EXPECT_EQ(almost.validFrames, 0);
  for (const auto& row : almost.mel) EXPECT_EQ(row, std::vector<float>{0.0f});

  // One valid frame is not normalised: it keeps its log energy, here that of
  // silence, ln(2^-24).
  const auto one = mel.compute(std::vector<float>(160, 0.0f));
  EXPECT_EQ(one.validFrames, 1);
  for (const auto& row : one.mel) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_FLOAT_EQ(row[0], std::log(0x1p-24f));
    EXPECT_EQ(row[1], 0.0f);
  }

  const auto window = mel.compute(test_support::audio::noise(560000, 5, 0.3f));
  EXPECT_EQ(window.validFrames, 3500);
  for (const auto& row : window.mel) {
    ASSERT_EQ(row.size(), 3501u);
    double sum = 0, squares = 0;
    for (int t = 0; t < 3500; ++t) sum += row[t];
    const double mean = sum / 3500;
    for (int t = 0; t < 3500; ++t) squares += (row[t] - mean) * (row[t] - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(squares / 3499), 1.0, 1e-3);
    EXPECT_EQ(row[3500], 0.0f);
  }

  for (const auto& [samples, frames] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-5, 0}, {0, 0}, {159, 0}, {160, 1}, {161, 1}, {560000, 3500}}) {
    EXPECT_EQ(mel.validFrameCount(samples), frames) << samples;
  }
}

TEST(CohereMelSpectrogramTest, PadOrTruncateFitsEveryRowToTheWidth) {
  auto matrix = [](std::size_t rows, std::size_t frames) {
    std::vector<std::vector<float>> m(rows, std::vector<float>(frames));
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t t = 0; t < frames; ++t) m[r][t] = static_cast<float>(r * 10000 + t + 1);
    }
    return m;
  };

  const auto longer = matrix(128, 3501);
  const auto cut = Mel::padOrTruncate(longer, 3500, 3500);
  EXPECT_EQ(cut.featureLength, 3500);
  ASSERT_EQ(cut.mel.size(), 128u);
  for (std::size_t r = 0; r < 128; ++r) {
    EXPECT_EQ(cut.mel[r], std::vector<float>(longer[r].begin(), longer[r].begin() + 3500));
  }

  const auto shorter = matrix(128, 1001);
  for (const auto& [valid, featureLength] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 1000}, {5000, 3500}, {-3, 0}}) {
    const auto padded = Mel::padOrTruncate(shorter, valid, 3500);
    EXPECT_EQ(padded.featureLength, featureLength);
    for (std::size_t r = 0; r < 128; ++r) {
      ASSERT_EQ(padded.mel[r].size(), 3500u);
      EXPECT_TRUE(std::equal(shorter[r].begin(), shorter[r].end(), padded.mel[r].begin()));
      EXPECT_TRUE(allZero({padded.mel[r].begin() + 1001, padded.mel[r].end()}));
    }
  }

  const auto none = Mel::padOrTruncate({}, 3500, 3500);
  EXPECT_TRUE(none.mel.empty());
  EXPECT_EQ(none.featureLength, 0);

  // Rows of different lengths all come out at the width; a negative width
  // is an empty one.
  const auto ragged = Mel::padOrTruncate({{1, 2, 3, 4}, {5}}, 4, 2);
  EXPECT_EQ(ragged.mel, (std::vector<std::vector<float>>{{1, 2}, {5, 0}}));
  EXPECT_EQ(ragged.featureLength, 2);
  const auto negative = Mel::padOrTruncate({{1, 2}}, 2, -1);
  EXPECT_EQ(negative.mel, (std::vector<std::vector<float>>{{}}));
  EXPECT_EQ(negative.featureLength, 0);
}

TEST(CohereMelSpectrogramTest, ConcurrentCallsGiveTheSequentialResults) {
  const auto& mel = cohereMel();
  std::vector<std::vector<float>> inputs;
  std::vector<Mel::Output> expected;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    inputs.push_back(test_support::audio::noise(16000 + seed * 1234, seed));
    expected.push_back(mel.compute(inputs.back()));
  }
  std::vector<int> mismatches(inputs.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          const auto out = mel.compute(inputs[i]);
          if (out.mel != expected[i].mel || out.validFrames != expected[i].validFrames) ++mismatches[i];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(inputs.size(), 0));
}

// The C++ features against a numpy rendering of the same steps (double
// precision rfft), on a chirp, a tone and noise from sox, short, 10 s and one
// whole 35 s window, with and without pre-emphasis.
//
// The tone carries a noise floor 33 dB down, as recorded audio does. A
// perfectly clean one leaves the rows away from it at the transform's
// rounding noise, where the normalisation divides by a tiny spread: any
// single-precision transform then parts from double precision by up to 1e-2.
TEST(CohereMelSpectrogramTest, MatchesTheNumpyRendering) {
  test_support::TemporaryDirectory folder;
  const struct {
    const char* name;
    const char* synth;
  } signals[] = {
      {"chirp", "sine 100:7900 vol 0.5"},
      {"tone", "whitenoise vol 0.05 synth sine mix 440"},
      {"noise", "whitenoise vol 0.3"},
  };
  const char* lengths[] = {"4321s", "10", "35"};
  const float preemphs[] = {0.97f, 0.0f};

  std::vector<std::vector<float>> audio;
  std::vector<test_support::cohere::OracleJob> jobs;
  std::vector<std::string> names;
  for (const auto& signal : signals) {
    for (const char* length : lengths) {
      const auto file = folder / (std::string(signal.name) + "_" + length + ".f32");
      audio.push_back(test_support::cohere::soxSynth(std::string(length) + " " + signal.synth, file));
      for (float preemph : preemphs) {
        jobs.push_back({file, preemph});
        names.push_back(std::string(signal.name) + " " + length + " preemph " + std::to_string(preemph));
      }
    }
  }
  ASSERT_EQ(audio[1].size(), 160000u);
  ASSERT_EQ(audio[2].size(), 560000u);

  const auto config = Mel::cohereModelConfig();
  const auto expected = test_support::cohere::runMelOracle(config, jobs, folder.path());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE(names[j]);
    auto jobConfig = config;
    jobConfig.preemph = jobs[j].preemph;
    const auto actual = Mel(jobConfig).compute(audio[j / 2]);
    EXPECT_EQ(actual.validFrames, expected[j].validFrames);
    ASSERT_EQ(actual.mel.size(), expected[j].mel.size());
    float worst = 0;
    std::size_t worstRow = 0, worstFrame = 0;
    for (std::size_t m = 0; m < actual.mel.size(); ++m) {
      ASSERT_EQ(actual.mel[m].size(), expected[j].mel[m].size());
      for (std::size_t t = 0; t < actual.mel[m].size(); ++t) {
        const float difference = std::abs(actual.mel[m][t] - expected[j].mel[m][t]);
        if (!(difference <= worst)) {
          worst = difference;
          worstRow = m;
          worstFrame = t;
        }
      }
    }
    EXPECT_LE(worst, 1e-3f) << "row " << worstRow << " frame " << worstFrame;
  }
}

}  // namespace
}  // namespace kestrelvox
