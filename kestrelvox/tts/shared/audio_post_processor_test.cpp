#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/tts/shared/audio_post_processor.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace post = AudioPostProcessor;
using Samples = std::vector<float>;
using Filter = std::function<void(std::span<float>)>;

const Filter rumble = [](std::span<float> s) { post::removeRumble(s, 24000, 80); };
const Filter deEss = [](std::span<float> s) { post::deEss(s, 24000, 6000, -6); };
const Filter smooth = [](std::span<float> s) { post::smoothHighFrequencies(s, 24000, 10000); };

Samples filtered(Samples samples, const Filter& filter) {
  filter(samples);
  return samples;
}

Samples sine(float frequency, float sampleRate, std::size_t count) {
  Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
  }
  return samples;
}

// The level change in dB over the second half, after the filter settled.
double gainDb(const Samples& input, const Samples& output) {
  double in = 0, out = 0;
  for (std::size_t i = input.size() / 2; i < input.size(); ++i) {
    in += double(input[i]) * input[i];
    out += double(output[i]) * output[i];
  }
  return 10 * std::log10(out / in);
}

Samples noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  Samples samples(count);
  for (float& s : samples) s = uniform(random);
  return samples;
}

TEST(AudioPostProcessorTest, ShortBuffersAndTheFirstSample) {
  const struct {
    const char* name;
    Filter filter;
    bool changesTwoSamples;
    bool changesFirstSample;
  } cases[] = {
      {"rumble", rumble, true, false},
      {"de-ess", deEss, false, true},
      {"smooth", smooth, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(filtered({}, c.filter).empty()) << c.name;
    EXPECT_EQ(filtered({0.5f}, c.filter), Samples{0.5f}) << c.name;
    EXPECT_EQ(filtered({0.5f, -0.5f}, c.filter) != (Samples{0.5f, -0.5f}), c.changesTwoSamples) << c.name;
    const Samples longer = filtered({0.5f, -0.5f, 0.25f, 0.75f}, c.filter);
    EXPECT_EQ(longer[0] != 0.5f, c.changesFirstSample) << c.name;
    EXPECT_NE(longer[3], 0.75f) << c.name;
  }
}

TEST(AudioPostProcessorTest, RumbleFilterTurnsAConstantIntoZerosAndPassesSpeechBand) {
  const Samples constant = filtered(Samples(1000, 0.3f), [](std::span<float> s) { post::removeRumble(s, 48000, 80); });
  EXPECT_EQ(constant[0], 0.3f);
  for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f) << i;

  const Samples tone = sine(1000, 48000, 48000);
  EXPECT_NEAR(gainDb(tone, filtered(tone, [](std::span<float> s) { post::removeRumble(s, 48000, 80); })), 0, 0.1);
}

TEST(AudioPostProcessorTest, SmoothingPassesLowAndLowersHighFrequencies) {
  const auto smooth48k = [](std::span<float> s) { post::smoothHighFrequencies(s, 48000, 10000); };
  const Samples low = sine(100, 48000, 48000);
  EXPECT_NEAR(gainDb(low, filtered(low, smooth48k)), 0, 0.1);
  const Samples high = sine(20000, 48000, 48000);
  EXPECT_LE(gainDb(high, filtered(high, smooth48k)), -3);
}

TEST(AudioPostProcessorTest, ChainAppliesOnlyWhatIsAsked) {
  const Samples input = noise(4800, 1);
  Samples onlyRumble = filtered(input, rumble);
  EXPECT_EQ(filtered(input, [](std::span<float> s) { post::applyTtsPostProcessing(s, 24000, 0, false); }), onlyRumble);
  EXPECT_EQ(filtered(input, [](std::span<float> s) {
              post::applyTtsPostProcessing(s, 24000, std::numeric_limits<float>::quiet_NaN(), false);
            }),
            onlyRumble);
  Samples full = filtered(onlyRumble, deEss);
  full = filtered(full, smooth);
  EXPECT_EQ(filtered(input, [](std::span<float> s) { post::applyTtsPostProcessing(s, 24000, -6, true); }), full);
}

TEST(AudioPostProcessorTest, DeEssWithoutGainKeepsTheSignal) {
  const Samples input = noise(2400, 2);
  const Samples output = filtered(input, [](std::span<float> s) { post::deEss(s, 24000, 6000, 0); });
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i], 1e-5) << i;
}

// sox's treble effect is the same cookbook high shelf.
TEST(AudioPostProcessorTest, DeEssAgreesWithSoxTreble) {
  test_support::TemporaryDirectory folder;
  const Samples input = noise(24000, 3);
  platform::sys::writeFileAtomically(folder / "in.raw",
                                     std::string_view(reinterpret_cast<const char*>(input.data()),
                                                      input.size() * sizeof(float)));
  const std::string format = " -t raw -r 24000 -e floating-point -b 32 -c 1 ";
  const auto result = test_support::process::runCommand(
      "sox -D" + format + test_support::process::shellQuoted((folder / "in.raw").string()) + format +
      test_support::process::shellQuoted((folder / "out.raw").string()) + " treble -6 6000 1s 2>&1");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string bytes = platform::sys::readFile(folder / "out.raw");
  ASSERT_EQ(bytes.size(), input.size() * sizeof(float));
  Samples expected(input.size());
  std::memcpy(expected.data(), bytes.data(), bytes.size());

  const Samples output = filtered(input, deEss);
  double largest = 0;
  for (std::size_t i = 0; i < input.size(); ++i) largest = std::max(largest, std::abs(double(output[i]) - expected[i]));
  EXPECT_LT(largest, 1e-4);
}

TEST(AudioPostProcessorTest, UnusableRatesAndCornersLeaveTheSamplesUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Samples input = noise(256, 4);
  for (const float bad : {0.0f, -24000.0f, nan, inf}) {
    const struct {
      const char* name;
      Filter filter;
    } cases[] = {
        {"rumble rate", [=](std::span<float> s) { post::removeRumble(s, bad, 80); }},
        {"rumble corner", [=](std::span<float> s) { post::removeRumble(s, 24000, bad); }},
        {"de-ess rate", [=](std::span<float> s) { post::deEss(s, bad, 6000, -6); }},
        {"de-ess corner", [=](std::span<float> s) { post::deEss(s, 24000, bad, -6); }},
        {"smooth rate", [=](std::span<float> s) { post::smoothHighFrequencies(s, bad, 10000); }},
        {"smooth corner", [=](std::span<float> s) { post::smoothHighFrequencies(s, 24000, bad); }},
        {"chain rate", [=](std::span<float> s) { post::applyTtsPostProcessing(s, bad, -6, true); }},
    };
    for (const auto& c : cases) EXPECT_EQ(filtered(input, c.filter), input) << c.name << " " << bad;
  }
  EXPECT_EQ(filtered(input, [=](std::span<float> s) { post::deEss(s, 24000, 6000, nan); }), input);
  EXPECT_EQ(filtered(input, [=](std::span<float> s) { post::deEss(s, 24000, 6000, inf); }), input);
}

// Above the Nyquist frequency the shelf's poles leave the unit circle and the
// output would grow without bound.
TEST(AudioPostProcessorTest, DeEssCornerAboveNyquistLeavesTheSamplesUnchanged) {
  const Samples input = noise(8000, 5);
  EXPECT_EQ(filtered(input, [](std::span<float> s) { post::deEss(s, 8000, 6000, -6); }), input);
  const Samples chained =
      filtered(input, [](std::span<float> s) { post::applyTtsPostProcessing(s, 8000, -6, true); });
  for (const float s : chained) ASSERT_TRUE(std::isfinite(s));
  EXPECT_EQ(chained, filtered(filtered(input, [](std::span<float> s) { post::removeRumble(s, 8000, 80); }),
                              [](std::span<float> s) { post::smoothHighFrequencies(s, 8000, 10000); }));
}

}  // namespace
}  // namespace kestrelvox
