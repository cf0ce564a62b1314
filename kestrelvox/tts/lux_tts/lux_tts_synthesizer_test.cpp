#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_mel_extractor.h"
#include "kestrelvox/tts/lux_tts/lux_tts_model_store.h"
#include "kestrelvox/tts/lux_tts/lux_tts_synthesizer.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/comma_locale.h"
#include "test_support/lux_tts/lux_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace names = ModelNames::LuxTts;
using test_support::thrown;
using Kind = LuxTtsError::Kind;

// A 220 Hz sine at 24 kHz of the given RMS, long enough for `frames` prompt
// frames.
std::vector<float> prompt(std::int64_t frames, double rms = 0.2) {
  const std::int64_t samples = frames * 256 - 128;
  std::vector<float> x(static_cast<std::size_t>(samples));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 24000.0));
  }
  return x;
}

std::vector<std::int32_t> ids(std::int64_t count) {
  return std::vector<std::int32_t>(static_cast<std::size_t>(count), test_support::lux_tts::SyntheticLuxTts::id("a"));
}

float peak(const std::vector<float>& samples) {
  float result = 0;
  for (const float s : samples) result = std::max(result, std::abs(s));
  return result;
}

class LuxTtsSynthesizerTest : public test_support::lux_tts::LuxTtsHubTest {
 protected:
  void SetUp() override {
    LuxTtsHubTest::SetUp();
    store = std::make_shared<LuxTtsModelStore>(std::nullopt, "gpu");
    store->loadIfNeeded();
  }

  LuxTtsSynthesisResult run(const std::vector<float>& audio, std::int64_t np, std::int64_t nt, float speed = 1.0f,
                            std::uint64_t seed = 42) {
    return LuxTtsSynthesizer(store).synthesize(ids(np), ids(nt), audio, speed, seed);
  }

  test_support::ml::ProgrammaticModel& encoder() { return kit.program(names::textEncoderFile("gpu")); }
  test_support::ml::ProgrammaticModel& decoder() { return kit.program(names::fmDecoderFile("gpu")); }

  std::shared_ptr<LuxTtsModelStore> store;
};

TEST_F(LuxTtsSynthesizerTest, InputChecksAndLimits) {
  const struct {
    const char* name;
    std::vector<float> audio;
    std::int64_t np, nt;
    float speed;
    Kind kind;
    std::string text;
  } table[] = {
      {"no prompt ids", prompt(100), 0, 10, 1.0f, Kind::tokenizerFailed, "prompt produced no tokens"},
      {"no text ids", prompt(100), 10, 0, 1.0f, Kind::tokenizerFailed, "text produced no tokens"},
      {"no samples", {}, 10, 10, 1.0f, Kind::invalidPromptAudio, "no samples"},
      {"speed 0", {}, 10, 10, 0.0f, Kind::invalidPromptAudio, "no samples"},
      {"speed 0 with audio", prompt(100), 10, 10, 0.0f, Kind::invalidPromptAudio, "speed must be > 0 (got 0.0)"},
      {"negative speed", std::vector<float>(10, 0.0f), 10, 10, -1.5f, Kind::invalidPromptAudio,
       "speed must be > 0 (got -1.5)"},
      {"NaN speed", prompt(100), 10, 10, std::nanf(""), Kind::invalidPromptAudio, "speed must be > 0 (got nan)"},
      {"silent prompt", std::vector<float>(5000, 0.0f), 10, 10, 1.0f, Kind::invalidPromptAudio,
       "prompt audio is silent"},
      {"100 samples", std::vector<float>(100, 0.25f), 10, 10, 1.0f, Kind::invalidPromptAudio,
       "prompt too short for one mel frame"},
      {"256 tokens", prompt(400), 200, 56, 1.0f, Kind::inputTooLong, "prompt + text tokens 256 + pad slot > 256"},
      {"1407 frames", prompt(469), 7, 14, 1.0f, Kind::inputTooLong,
       "features length 1407 > 1024 frames (shorter text or shorter prompt required)"},
      {"560 generated frames", prompt(400), 100, 140, 1.0f, Kind::inputTooLong,
       "generated frames 560 exceed the largest vocoder bucket (555)"},
      {"one generated frame", prompt(10), 100, 5, 1.0f, Kind::tokenizerFailed,
       "estimated only 1 generated frames \u2014 text too short"},
      {"fewer frames than tokens", prompt(50), 140, 10, 1.0f, Kind::degenerateDuration,
       "LuxTTS duration estimate is degenerate: features length 54 < token count 150 yields < 1 frame per token, "
       "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
  };
  // Numbers in the messages do not follow the process locale.
  const test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty());
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    encoder().reset();
    const auto error = thrown<LuxTtsError>([&] { run(row.audio, row.np, row.nt, row.speed); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), row.kind);
    EXPECT_EQ(row.kind == Kind::degenerateDuration ? std::string(error->what()) : error->text(), row.text);
    // Only the duration check comes after the text encoder.
    EXPECT_EQ(encoder().callCount(), row.kind == Kind::degenerateDuration ? 1 : 0);
  }
  // A tiny positive speed gives an estimate far beyond any integer frame
  // count; it is refused as too long, never converted.
  const auto tiny = thrown<LuxTtsError>([&] { run(prompt(100), 10, 10, 1e-40f); });
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->kind(), Kind::inputTooLong);
  EXPECT_EQ(tiny->text().rfind("features length 1", 0), 0u) << tiny->text();
  EXPECT_NE(tiny->text().find("e+42 > 1024 frames"), std::string::npos) << tiny->text();
  // 255 tokens leave the pad slot free.
  EXPECT_EQ(run(prompt(400), 200, 55).featuresLength, 510);
}

TEST_F(LuxTtsSynthesizerTest, SizesBucketsAndSamples) {
  const struct {
    std::vector<float> audio;
    std::int64_t np, nt;
    float speed;
    std::int64_t p, g;
    int bucket;
  } table[] = {
      {prompt(782), 7, 7, 1.0f, 469, 469, 555},  // 200000 samples cut to 120000
      {prompt(282), 2, 2, 1.0f, 282, 282, 282},
      {prompt(283), 2, 2, 1.0f, 283, 283, 555},
      {prompt(300), 2, 2, 1.0f, 300, 300, 555},
      {prompt(300), 2, 2, 2.0f, 300, 150, 282},
      {prompt(20), 10, 200, 1.0f, 20, 400, 555},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.p);
    kit.program(names::vocoder282File).reset();
    kit.program(names::vocoder555File).reset();
    LuxTtsSynthesisResult result;
    const std::string log = test_support::captureLog([&] { result = run(row.audio, row.np, row.nt, row.speed); });
    EXPECT_EQ(result.promptFrames, row.p);
    EXPECT_EQ(result.generatedFrames, row.g);
    EXPECT_EQ(result.featuresLength, row.p + row.g);
    EXPECT_EQ(result.sampleRate, 48000);
    const auto expectedSamples = static_cast<std::size_t>((row.g - 1) * 512);
    EXPECT_EQ(result.samples.size(), expectedSamples);
    EXPECT_EQ(kit.program(row.bucket == 282 ? names::vocoder282File : names::vocoder555File).callCount(), 1);
    EXPECT_NE(log.find("LuxTTS synth: prompt " + std::to_string(row.p) + " frames, generated " +
                       std::to_string(row.g) + " frames (bucket " + std::to_string(row.bucket) + "), " +
                       std::to_string(expectedSamples) + " samples @48kHz"),
              std::string::npos)
        << log;
  }
}

TEST_F(LuxTtsSynthesizerTest, ModelInputs) {
  const std::vector<float> audio = prompt(40);
  const LuxTtsSynthesisResult result = run(audio, 10, 20);  // P 40, G 80, F 120, n 30
  ASSERT_EQ(result.featuresLength, 120);

  const auto encoded = encoder().calls();
  ASSERT_EQ(encoded.size(), 1u);
  const std::vector<double>& mask = encoded[0].values.at("padding_mask");
  const std::vector<double>& tokens = encoded[0].values.at("tokens");
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(mask[i], i < 30 ? 0.0 : 1.0) << i;
    EXPECT_EQ(tokens[i], i < 30 ? test_support::lux_tts::SyntheticLuxTts::id("a") : 0) << i;
  }

  LuxTtsMelExtractor extractor;
  const LuxTtsMelExtractor::Features features = extractor.extract(audio);
  const auto calls = decoder().calls();
  ASSERT_EQ(calls.size(), 4u);
  const float times[] = {0.0f, static_cast<float>(1.0 / 7.0), static_cast<float>(1.0 / 3.0), 0.6f};
  for (std::size_t step = 0; step < 4; ++step) {
    const auto& values = calls[step].values;
    EXPECT_EQ(values.at("t"), (std::vector<double>{times[step]}));
    EXPECT_EQ(values.at("guidance_scale"), (std::vector<double>{3.0}));
    const std::vector<double>& frameMask = values.at("padding_mask");
    for (std::size_t f = 0; f < 1024; ++f) EXPECT_EQ(frameMask[f], f < 120 ? 0.0 : 1.0) << f;
    const std::vector<double>& x = values.at("x");
    for (std::size_t i = 120 * 100; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0) << i;
  }
  const std::vector<double>& speech = calls[0].values.at("speech_condition");
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const double expected = i < 40 * 100 ? 0.1f * features.values[i] : 0.0;
    ASSERT_FLOAT_EQ(static_cast<float>(speech[i]), static_cast<float>(expected)) << i;
  }
  // Frames take their token's embedding: 30 tokens over 120 frames, 4 each.
  const std::vector<double>& text = calls[0].values.at("text_condition");
  for (std::size_t f = 0; f < 120; ++f) EXPECT_FLOAT_EQ(static_cast<float>(text[f * 100]), 0.05f) << f;
  EXPECT_EQ(text[120 * 100], 0.0);
}

TEST_F(LuxTtsSynthesizerTest, LoudnessPadSlotAndClipping) {
  // A quiet prompt is raised to RMS 0.1 for the features and its speech is
  // lowered by the same factor; a loud one is used as it is.
  LuxTtsMelExtractor extractor;
  for (const double rms : {0.05, 0.3}) {
    SCOPED_TRACE(rms);
    decoder().reset();
    const std::vector<float> audio = prompt(40, rms);
    const LuxTtsSynthesisResult result = run(audio, 10, 20);
    // Where the bands carry the sine, the features of the quiet prompt are
    // those of the same prompt at RMS 0.1: ln 2 above its own.
    const auto features = extractor.extract(audio);
    const std::vector<double> speech = decoder().calls().at(0).values.at("speech_condition");
    int compared = 0;
    for (std::size_t i = 0; i < 4000; ++i) {
      if (features.values[i] < -2) continue;
      ++compared;
      EXPECT_NEAR(speech[i], 0.1 * (features.values[i] + (rms < 0.1 ? std::log(2.0) : 0.0)), 1e-3) << i;
    }
    EXPECT_GT(compared, 40);
    EXPECT_NEAR(peak(result.samples), rms < 0.1 ? 0.25f : 0.5f, 0.01f);
  }

  // Frames past the tokens' share of the grid fall on the pad slot and are
  // silent: P 21, G 45, F 66 over 31 tokens leaves the last 4 grid frames.
  const LuxTtsSynthesisResult padded = run(prompt(21), 10, 21);
  ASSERT_EQ(padded.generatedFrames, 45);
  ASSERT_EQ(padded.samples.size(), 44u * 512u);
  for (std::size_t i = 41 * 512; i < padded.samples.size(); ++i) ASSERT_NEAR(padded.samples[i], 0.0f, 1e-5f) << i;
  EXPECT_NEAR(peak(std::vector<float>(padded.samples.begin() + 40 * 512, padded.samples.begin() + 41 * 512)), 0.5f,
              0.01f);

  // Loud tokens are clipped to -1 ... 1.
  kit.setAmplitude(test_support::lux_tts::SyntheticLuxTts::id("a"), 3.0f);
  const LuxTtsSynthesisResult loud = run(prompt(40), 10, 20);
  EXPECT_EQ(peak(loud.samples), 1.0f);
  for (const float s : loud.samples) ASSERT_FALSE(std::isnan(s));
}

TEST_F(LuxTtsSynthesizerTest, SeedsGiveTheNoise) {
  const auto firstNoise = [&](std::uint64_t seed) {
    decoder().reset();
    run(prompt(40), 10, 20, 1.0f, seed);
    std::vector<double> x = decoder().calls().at(0).values.at("x");
    x.resize(120 * 100);
    return x;
  };
  const std::vector<double> zero = firstNoise(0);
  EXPECT_EQ(zero, firstNoise(0xDEADBEEFCAFEBABEull));
  EXPECT_NE(zero, firstNoise(1));
  EXPECT_EQ(firstNoise(7), firstNoise(7));
  const LuxTtsSynthesisResult a = run(prompt(40), 10, 20, 1.0f, 5);
  EXPECT_EQ(a, run(prompt(40), 10, 20, 1.0f, 5));
}

TEST_F(LuxTtsSynthesizerTest, OutputLayouts) {
  const LuxTtsSynthesisResult dense = run(prompt(40), 10, 20);
  encoder().setStridedOutputs(true);
  decoder().setStridedOutputs(true);
  EXPECT_EQ(run(prompt(40), 10, 20), dense);
  encoder().reset();
  decoder().reset();

  const struct {
    const char* name;
    std::function<void()> fault;
    std::string text;
  } faults[] = {
      {"float16 embeddings", [&] { encoder().setFloat16Outputs(true); },
       "LuxTTS inference failed at TextEncoder: unexpected output layout: shape [1, 256, 100] strides [25600, 100, 1] "
       "dtype 65552 for 31\u00D7100 read"},
      {"no embeddings", [&] { encoder().omitOutput("token_embeds"); },
       "LuxTTS inference failed at TextEncoder: Model TextEncoder.mlmodelc: the prediction did not produce output "
       "'token_embeds'"},
      {"no velocity", [&] { decoder().omitOutput("v"); },
       "LuxTTS inference failed at FmDecoder step 0: Model FmDecoder.mlmodelc: the prediction did not produce output "
       "'v'"},
      {"a failing step", [&] { decoder().failOnCall(3, "boom"); }, "LuxTTS inference failed at FmDecoder step 2: "},
      {"no audio", [&] { kit.program(names::vocoder282File).omitOutput("audio"); },
       "LuxTTS inference failed at Vocoder282: Model Vocoder282.mlmodelc: the prediction did not produce output "
       "'audio'"},
  };
  for (const auto& row : faults) {
    SCOPED_TRACE(row.name);
    row.fault();
    const auto error = thrown<LuxTtsError>([&] { run(prompt(40), 10, 20); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()).substr(0, row.text.size()), row.text);
    encoder().reset();
    decoder().reset();
    kit.program(names::vocoder282File).reset();
  }
}

}  // namespace
}  // namespace kestrelvox
