#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/quenlet/assets/quenlet_model_store.h"
#include "kestrelvox/tts/quenlet/pipeline/quenlet_noise_source.h"
#include "kestrelvox/tts/quenlet/pipeline/quenlet_synthesizer.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "test_support/base/thrown.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/quenlet/quenlet_hub_test.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace names = ModelNames::Quenlet;
using test_support::thrown;
using Floats = std::vector<float>;
using Ids = std::vector<std::int32_t>;

constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(QuenletNoiseSourceTest, KnownDrawsAndSeeds) {
  QuenletNoiseSource one(1);
  for (const float expected : {-0.0282493f, -1.0656177f, -0.2279195f, 0.0830941f}) {
    EXPECT_NEAR(one.nextGaussian(), expected, 1e-6f);
  }
  QuenletNoiseSource zero(0);
  QuenletNoiseSource golden(QuenletNoiseSource::zeroSeedReplacement);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(zero.nextGaussian(), golden.nextGaussian());
  // Uniforms lie in (0, 1]: the logarithm stays finite.
  QuenletNoiseSource uniforms(7);
  for (int i = 0; i < 1000; ++i) {
    const float u = uniforms.nextUniform();
    ASSERT_GT(u, 0.0f);
    ASSERT_LE(u, 1.0f);
  }
}

class QuenletSynthesizerTest : public test_support::quenlet::QuenletHubTest {
 protected:
  void SetUp() override {
    QuenletHubTest::SetUp();
    store->loadIfNeeded();
  }

  test_support::ml::ProgrammaticModel& program(const std::string& bundle) {
    return kit.program(QuenletVariant::micro, bundle);
  }
  test_support::ml::ProgrammaticModel& bucketProgram(int bucket) { return program(names::synthesizerFile(bucket)); }
  int bucketCalls(int bucket) { return bucketProgram(bucket).callCount(); }

  std::string errorText(const std::function<void()>& body) {
    const auto error = thrown<QuenletError>(body);
    return error ? error->what() : "";
  }

  Floats speak(const Ids& tokens, float noiseScale = 0.667f, float speed = 1.0f, std::uint64_t seed = 1) {
    return synthesizer.synthesize(tokens, noiseScale, speed, seed);
  }

  // "a": the blank, id 43 and the blank.
  const Ids a{0, 43, 0};
  std::shared_ptr<QuenletModelStore> store =
      std::make_shared<QuenletModelStore>(QuenletVariant::micro, std::nullopt, ml::ComputeUnits::all);
  QuenletSynthesizer synthesizer{store, QuenletVariant::micro};
};

TEST_F(QuenletSynthesizerTest, TokenCounts) {
  EXPECT_EQ(errorText([&] { speak({}); }), "Quenlet input processing failed: token count 0 out of range (1...512)");
  EXPECT_EQ(errorText([&] { speak(Ids(513, 43)); }),
            "Quenlet input processing failed: token count 513 out of range (1...512)");
  EXPECT_EQ(speak({0}).size(), 2u * 256);
  kit.setFrames(43, 1);
  EXPECT_EQ(speak(Ids(512, 43)).size(), 512u * 256);

  // The encoder sees the ids padded with blanks and a mask over them.
  speak(a);
  const auto shortCall = program(names::encoderFile).calls().back();
  EXPECT_EQ(shortCall.values.at("tokens")[1], 43);
  EXPECT_EQ(shortCall.values.at("tokens")[3], 0);
  EXPECT_EQ(shortCall.values.at("x_mask")[2], 1);
  EXPECT_EQ(shortCall.values.at("x_mask")[3], 0);
  EXPECT_EQ(shortCall.inputs.multiArray("tokens").dataType(), ml::DataType::int32);
}

TEST_F(QuenletSynthesizerTest, TotalFramesPickTheBucket) {
  kit.setFrames(0, 0);
  const struct {
    int frames;
    int bucket;
  } cases[] = {{256, 256}, {257, 384}, {1025, 2048}, {2048, 2048}};
  for (const auto& c : cases) {
    kit.setFrames(43, c.frames);
    const int before = bucketCalls(c.bucket);
    EXPECT_EQ(speak(a).size(), static_cast<std::size_t>(c.frames) * 256) << c.frames;
    EXPECT_EQ(bucketCalls(c.bucket), before + 1) << c.frames;
    const auto call = bucketProgram(c.bucket).calls().back();
    EXPECT_EQ(call.inputs.multiArray("z_p").shape(), (ml::Shape{1, 192, c.bucket}));
    EXPECT_EQ(call.inputs.multiArray("y_mask").shape(), (ml::Shape{1, 1, c.bucket}));
  }
  kit.setFrames(43, 2049);
  EXPECT_EQ(errorText([&] { speak(a); }),
            "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
}

// Without noise the latent frames are the prior means, each token's repeated
// over its frames; the mask covers exactly the predicted frames.
TEST_F(QuenletSynthesizerTest, NoiseFreeFramesAreTheMeans) {
  kit.setLogStd(0.0f);
  kit.setFrames(0, 1);
  kit.setFrames(43, 3);
  kit.setFrames(44, 0);
  const Ids tokens{0, 43, 0, 44, 0};
  speak(tokens, 0.0f);
  const auto call = bucketProgram(256).calls().back();
  const std::vector<double>& z = call.values.at("z_p");
  const std::vector<double>& mask = call.values.at("y_mask");
  const std::vector<std::int32_t> frameIds{0, 43, 43, 43, 0, 0};  // 44 takes no frame
  for (std::size_t c = 0; c < 192; ++c) {
    for (std::size_t u = 0; u < 256; ++u) {
      const double expected = u < frameIds.size() ? kit.mean(frameIds[u], static_cast<std::int64_t>(c)) : 0.0;
      ASSERT_EQ(z[c * 256 + u], expected) << c << ", " << u;
    }
  }
  for (std::size_t u = 0; u < 256; ++u) ASSERT_EQ(mask[u], u < frameIds.size() ? 1.0 : 0.0) << u;
}

// The noise runs frame by frame, channel by channel within a frame, scaled by
// the noise scale and each token's standard deviation.
TEST_F(QuenletSynthesizerTest, NoiseOrderAndScale) {
  kit.setLogStd(std::log(2.0f));
  kit.setFrames(0, 1);
  kit.setFrames(43, 2);
  speak(a, 0.5f, 1.0f, 1);
  const std::vector<double> z = bucketProgram(256).calls().back().values.at("z_p");
  QuenletNoiseSource noise(1);
  const Ids frameIds{0, 43, 43, 0};
  const float scale = std::exp(std::log(2.0f));
  for (std::size_t u = 0; u < frameIds.size(); ++u) {
    for (std::size_t c = 0; c < 192; ++c) {
      const float expected = kit.mean(frameIds[u], static_cast<std::int64_t>(c)) + 0.5f * (noise.nextGaussian() * scale);
      ASSERT_EQ(z[c * 256 + u], expected) << c << ", " << u;
    }
  }
  // Seed 0 stands for the golden constant.
  speak(a, 0.5f, 1.0f, 0);
  const std::vector<double> zero = bucketProgram(256).calls().back().values.at("z_p");
  speak(a, 0.5f, 1.0f, QuenletNoiseSource::zeroSeedReplacement);
  EXPECT_EQ(bucketProgram(256).calls().back().values.at("z_p"), zero);
}

TEST_F(QuenletSynthesizerTest, DurationFaults) {
  const std::string zero = "Quenlet input processing failed: predicted zero total duration";
  const std::string notFinite = "Quenlet input processing failed: predicted duration is not finite";
  const std::string overflow =
      "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.";
  const struct {
    const char* name;
    float logw;
    float speed;
    std::string error;
  } cases[] = {
      {"negative speed", std::log(1.5f), -1.0f, zero},
      // Also e^−∞ × ∞ for the blanks' durations: not a number.
      {"zero speed", std::log(1.5f), 0.0f, notFinite},
      {"infinite log duration", infinity, 1.0f, notFinite},
      {"NaN log duration", std::numeric_limits<float>::quiet_NaN(), 1.0f, notFinite},
      // e^80 frames fit no integer of 32 bits: capped, the total overflows.
      {"huge log duration", 80.0f, 1.0f, overflow},
      {"no frames at all", -infinity, 1.0f, zero},
  };
  kit.setFrames(0, 0);
  for (const auto& c : cases) {
    kit.setLogDuration(43, c.logw);
    EXPECT_EQ(errorText([&] { speak(a, 0.667f, c.speed); }), c.error) << c.name;
  }
  kit.setFrames(0, 2);
  kit.setFrames(43, 2);
  // Durations of 1.5 frames divided by the speed, rounded up.
  EXPECT_EQ(speak(a, 0.667f, 2.0f).size(), 3u * 256);
  EXPECT_EQ(speak(a, 0.667f, 1.25f).size(), 6u * 256);
}

TEST_F(QuenletSynthesizerTest, AudioIsCutFadedAndClamped) {
  const struct {
    const char* name;
    Floats audio;
    Floats expected;
  } cases[] = {
      {"three samples", {0.5f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.0f}},
      {"one sample", {2.0f}, {1.0f}},
      {"out of range and NaN", {-3.0f, std::nanf(""), 0.25f, 0.25f, 7.0f}, {0.0f, -1.0f, 0.25f, 0.125f, 0.0f}},
  };
  for (const auto& c : cases) {
    bucketProgram(256).replaceOutput("audio", test_support::ml::makeFloatArray({1, static_cast<std::int64_t>(
                                                                                      c.audio.size())},
                                                                                c.audio));
    EXPECT_EQ(speak(a), c.expected) << c.name;
  }
  bucketProgram(256).reset();

  // Longer than the predicted frames: cut to them; 120-sample ramps at both ends.
  bucketProgram(256).replaceOutput("audio", test_support::ml::makeFloatArray({1, 2000}, Floats(2000, 1.0f)));
  const Floats cut = speak(a);  // 6 frames
  ASSERT_EQ(cut.size(), 6u * 256);
  EXPECT_EQ(cut[0], 0.0f);
  EXPECT_EQ(cut[60], 0.5f);
  EXPECT_EQ(cut[120], 1.0f);
  EXPECT_EQ(cut[cut.size() - 61], 0.5f);
  EXPECT_EQ(cut.back(), 0.0f);
  // Shorter: kept at its own length.
  bucketProgram(256).replaceOutput("audio", test_support::ml::makeFloatArray({1, 1000}, Floats(1000, 0.25f)));
  EXPECT_EQ(speak(a).size(), 1000u);
  bucketProgram(256).reset();

  kit.setAmplitude(43, 3.0f);
  const Floats loud = speak(Ids(40, 43));
  for (const float sample : loud) ASSERT_TRUE(sample >= -1.0f && sample <= 1.0f) << sample;
  EXPECT_NE(std::find(loud.begin(), loud.end(), 1.0f), loud.end());
}

// Outputs are read in logical order whatever their element type and layout.
TEST_F(QuenletSynthesizerTest, OutputLayoutsAndTypes) {
  kit.setLogStd(-1.0f);
  const Ids tokens{0, 43, 0, 44, 0, 3, 0};
  const Floats dense = speak(tokens);
  for (const auto type : {ml::DataType::float64, ml::DataType::float16}) {
    for (const char* output : {"m_p", "logs_p", "logw", "audio"}) kit.setOutputType(output, type);
    const Floats converted = speak(tokens);
    ASSERT_EQ(converted.size(), dense.size());
    // Half precision rounds the audio and the standard deviations.
    const float tolerance = type == ml::DataType::float16 ? 2e-3f : 0.0f;
    for (std::size_t i = 0; i < dense.size(); ++i) ASSERT_NEAR(converted[i], dense[i], tolerance) << i;
  }
  for (const char* output : {"m_p", "logs_p", "logw", "audio"}) kit.setOutputType(output, std::nullopt);
  program(names::encoderFile).setStridedOutputs(true);
  bucketProgram(256).setStridedOutputs(true);
  EXPECT_EQ(speak(tokens), dense);
}

TEST_F(QuenletSynthesizerTest, ModelFailures) {
  const std::string prefix = "Quenlet CoreML prediction failed: ";
  kit.setOutputType("logs_p", ml::DataType::int32);
  EXPECT_EQ(errorText([&] { speak(a); }), prefix + "unsupported dtype for 'logs_p'");
  kit.setOutputType("logs_p", std::nullopt);

  program(names::encoderFile).omitOutput("logw");
  EXPECT_EQ(errorText([&] { speak(a); }), prefix + "Model encoder.mlmodelc: the prediction did not produce output 'logw'");
  program(names::encoderFile).reset();

  program(names::encoderFile).replaceOutput("m_p", test_support::ml::makeFloatArray({1, 4}, Floats(4, 0.0f)));
  EXPECT_EQ(errorText([&] { speak(a); }), prefix + "output 'm_p' holds 4 values, expected at least 98304");
  program(names::encoderFile).reset();

  bucketProgram(256).failOnCall(bucketProgram(256).callCount() + 1, "synthesizer broke");
  const std::string failed = errorText([&] { speak(a); });
  EXPECT_EQ(failed.rfind(prefix, 0), 0u) << failed;
  EXPECT_NE(failed.find("synthesizer broke"), std::string::npos) << failed;

  store->unload();
  EXPECT_EQ(errorText([&] { speak(a); }), "Quenlet backend is not initialized; call initialize() first.");
}

}  // namespace
}  // namespace kestrelvox
