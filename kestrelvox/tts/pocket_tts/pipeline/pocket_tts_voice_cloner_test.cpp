#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_voice_cloner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/dsp/half.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/synthetic_pocket_tts.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using Kit = test_support::pocket_tts::SyntheticMimiEncoder;

// A ramp, so every frame's mean differs.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 4800) / 4800.0f - 0.5f;
  return samples;
}

std::vector<float> firstFrames(const std::vector<float>& samples, int frames) {
  std::vector<float> expected = Kit::expectedFrames(samples, 125);
  expected.resize(static_cast<std::size_t>(frames) * 1024);
  return expected;
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  test_support::TemporaryDirectory folder;
  Kit encoder{folder.path()};
  platform::ml::Model model = encoder.load();
};

TEST_F(PocketTtsVoiceClonerTest, FramesCoverTheRecording) {
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  // Exactly one second; 3 s; 15 s cut to the first 10 s.
  for (const Case c : {Case{24000, 13}, Case{72000, 38}, Case{360000, 125}}) {
    const std::vector<float> samples = ramp(c.samples);
    const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(samples, model);
    EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
    EXPECT_EQ(voice.audioPrompt, firstFrames(samples, static_cast<int>(c.frames))) << c.samples;
    EXPECT_EQ(voice.cacheSnapshot, std::nullopt);
  }
  EXPECT_EQ(test_support::pocket_tts::processingFailure([&] { PocketTtsVoiceCloner::cloneVoice(ramp(21600), model); }),
            "Processing failed: Audio too short for voice cloning: 0.9s (minimum 1.0s required)");
}

TEST_F(PocketTtsVoiceClonerTest, HalfPrecisionAndStridedOutputsGiveTheSameFrames) {
  const std::vector<float> samples = ramp(72000);
  const std::vector<float> expected = firstFrames(samples, 38);
  encoder.model().setStridedOutputs(true);
  EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(samples, model).audioPrompt, expected);
  for (const bool strided : {false, true}) {
    encoder.model().setStridedOutputs(strided);
    encoder.model().setFloat16Outputs(true);
    const std::vector<float> prompt = PocketTtsVoiceCloner::cloneVoice(samples, model).audioPrompt;
    ASSERT_EQ(prompt.size(), expected.size());
    for (std::size_t i = 0; i < prompt.size(); ++i)
      ASSERT_EQ(prompt[i], platform::dsp::halfToFloat(platform::dsp::floatToHalf(expected[i]))) << i;
  }
}

TEST_F(PocketTtsVoiceClonerTest, ReprojectionIsTwoMatrixProducts) {
  PocketTtsVoiceCloner::SpeakerProjection projection;
  for (int i = 0; i < 32768; ++i) {
    projection.encoderRecoverPinv.push_back(std::sin(0.37f * static_cast<float>(i)) / 32);
    projection.targetProj.push_back(std::cos(0.11f * static_cast<float>(i)));
  }
  const std::vector<float> samples = ramp(30000);
  const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(samples, model, projection);
  const std::vector<float> frames = firstFrames(samples, 16);
  ASSERT_EQ(voice.promptLength, 16);
  ASSERT_EQ(voice.audioPrompt.size(), 16u * 1024);
  for (int f = 0; f < 16; ++f) {
    double latent[32] = {};
    for (int k = 0; k < 32; ++k)
      for (int j = 0; j < 1024; ++j)
        latent[k] += double(frames[f * 1024 + j]) * projection.encoderRecoverPinv[j * 32 + k];
    for (int j = 0; j < 1024; ++j) {
      double value = 0;
      for (int k = 0; k < 32; ++k) value += latent[k] * projection.targetProj[j * 32 + k];
      ASSERT_NEAR(voice.audioPrompt[f * 1024 + j], value, 1e-3 * (1 + std::abs(value))) << f << " " << j;
    }
  }
  projection.targetProj.pop_back();
  EXPECT_NE(test_support::pocket_tts::processingFailure(
                [&] { PocketTtsVoiceCloner::cloneVoice(samples, model, projection); }),
            "no error");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFiles) {
  const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(ramp(72000), model);
  const fs::path file = folder / "voice.bin";
  PocketTtsVoiceCloner::saveVoice(voice, file);
  EXPECT_EQ(fs::file_size(file), 155648u);
  const PocketTtsVoiceData loaded = PocketTtsVoiceCloner::loadVoice(file);
  EXPECT_EQ(loaded.promptLength, 38);
  ASSERT_EQ(loaded.audioPrompt.size(), voice.audioPrompt.size());
  EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * 4), 0);

  test_support::writeTextFile(folder / "one.bin", std::string(4097, '\0'));
  EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(folder / "one.bin").promptLength, 1);
  const std::pair<std::size_t, const char*> broken[] = {
      {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
      {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
      {516096, "Processing failed: Voice file too large: 126 frames (max 125)"},
  };
  for (const auto& [size, text] : broken) {
    test_support::writeTextFile(folder / "broken.bin", std::string(size, '\0'));
    EXPECT_EQ(
        test_support::pocket_tts::processingFailure([&] { PocketTtsVoiceCloner::loadVoice(folder / "broken.bin"); }),
        text);
  }
}

TEST_F(PocketTtsVoiceClonerTest, ClonesARecordingFile) {
  // 3 s of stereo 44.1 kHz made with sox at build time.
  const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(fs::path(KV_POCKET_TTS_STEREO_WAV), model);
  EXPECT_EQ(voice.promptLength, 38);
  test_support::writeTextFile(folder / "empty.wav", "");
  EXPECT_EQ(test_support::pocket_tts::processingFailure([&] {
              PocketTtsVoiceCloner::cloneVoice(folder / "empty.wav", model);
            }).rfind("Processing failed: Failed to load audio file: ", 0),
            0u);
}

}  // namespace
}  // namespace kestrelvox
