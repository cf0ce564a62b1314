#include "talvex/core/live_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "talvex/core/local_transcriber.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace talvex {
namespace {

// Samples numbered from `first` on, so a chunk shows where it was cut.
std::vector<float> ramp(std::size_t count, float first = 0) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

TEST(LiveAudioWindow, CutsFourSecondWindowsEveryThreeAndAHalfSeconds) {
  LiveAudioWindow window;
  const auto chunks = window.append(ramp(160000), 16000, "Me");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].samples, ramp(64000));
  EXPECT_EQ(chunks[1].samples, ramp(64000, 56000));
  EXPECT_EQ(chunks[1].sampleRate, 16000);
  EXPECT_EQ(chunks[1].track, "Me");
  // 48,000 samples from 7.0 s on stay pending: 1.0 s more completes the next window.
  EXPECT_TRUE(window.append(ramp(15999, 160000), 16000, "Me").empty());
  const auto next = window.append(ramp(1, 175999), 16000, "Me");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].samples, ramp(64000, 112000));
}

TEST(LiveAudioWindow, AWindowCarriesTheLabelOfTheCallThatCompletedIt) {
  LiveAudioWindow window;
  EXPECT_TRUE(window.append(ramp(63999), 16000, "Them").empty());
  const auto before = std::chrono::system_clock::now();
  const auto chunks = window.append(ramp(1, 63999), 16000, "Me");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].track, "Me");
  EXPECT_GE(chunks[0].capturedAt, before);
  // The remaining half second waits for 3.5 s more.
  EXPECT_TRUE(window.append(ramp(55999, 64000), 16000, "Me").empty());
  EXPECT_EQ(window.append(ramp(1, 119999), 16000, "Me").at(0).samples, ramp(64000, 56000));
}

TEST(LiveAudioWindow, ARateChangeDropsWhatWasPending) {
  LiveAudioWindow window;
  EXPECT_TRUE(window.append(std::vector<float>(96000, -1.0f), 48000, "Me").empty());
  const auto chunks = window.append(ramp(176400), 44100, "Me");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sampleRate, 44100);
  EXPECT_EQ(chunks[0].samples, ramp(176400));
}

TEST(LiveAudioWindow, InvalidRatesAreIgnoredAndLeaveThePendingSamples) {
  const double rates[] = {0, -16000, std::nan(""), std::numeric_limits<double>::infinity(),
                          // A window too long for any buffer.
                          1e300, std::numeric_limits<double>::max()};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    LiveAudioWindow window;
    EXPECT_TRUE(window.append(ramp(16000), 16000, "Me").empty());
    EXPECT_TRUE(window.append(ramp(1000000), rate, "Me").empty());
    const auto chunks = window.append(ramp(48000, 16000), 16000, "Me");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples, ramp(64000));
  }
}

class Caption : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  test_support::TemporaryDirectory home_;
};

TEST_F(Caption, SilenceNeverReachesTheModel) {
  // Nothing is installed: a call into the model would fail.
  LocalTranscriber transcriber;
  EXPECT_EQ(transcriber.caption({.samples = std::vector<float>(64000, 0.0f), .sampleRate = 16000}), "");
  EXPECT_EQ(transcriber.caption({.samples = {}, .sampleRate = 48000}), "");
  // Just under an RMS of 0.001.
  EXPECT_EQ(transcriber.caption({.samples = std::vector<float>(64000, 0.00099f), .sampleRate = 16000}), "");
  EXPECT_THROW(transcriber.caption({.samples = std::vector<float>(64000, 0.0011f), .sampleRate = 16000}),
               TranscriptionError);
}

TEST_F(Caption, SpeechIsTranscribedWithTheLocalModel) {
  using namespace test_support::parakeet;
  ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  SyntheticParakeetModels models(kestrelvox::AsrModelVersion::v3, script, {{1, kMark + "hello"}});
  models.install(home_.path() / "Kestrelvox" / "Models");
  std::vector<int> codes(50, 0);
  std::fill_n(codes.begin() + 10, 3, 10);

  LocalTranscriber transcriber;
  EXPECT_EQ(transcriber.caption({.samples = audioForFrameCodes(codes, 64000), .sampleRate = 16000}), "hello");
}

}  // namespace
}  // namespace talvex
