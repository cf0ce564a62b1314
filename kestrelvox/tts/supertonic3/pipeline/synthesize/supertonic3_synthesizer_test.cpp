#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_model_store.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"
#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_synthesizer.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/thrown.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace names = ModelNames::Supertonic3;
using test_support::thrown;
using VE = Supertonic3VectorEstimator;

const std::string bucket128 = "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc";
const std::string fp16 = names::vectorEstimatorFile;

std::vector<std::int64_t> identityTable() {
  std::vector<std::int64_t> table(0x3100);
  std::iota(table.begin(), table.end(), 0);
  return table;
}

Supertonic3VoiceStyle voice() { return test_support::supertonic3::SyntheticSupertonic3::plainStyle(); }

class Supertonic3SynthesizerTest : public ::testing::Test {
 protected:
  Supertonic3Synthesizer synthesizer(VE option, std::vector<std::int64_t> table = identityTable()) {
    kit.install(folder / "supertonic-3", names::requiredFiles(option.downloadVariant()));
    auto store = std::make_shared<Supertonic3ModelStore>(folder.path(), ml::ComputeUnits::all, option);
    store->loadIfNeeded();
    return Supertonic3Synthesizer(store, std::make_shared<const Supertonic3UnicodeProcessor>(std::move(table)));
  }

  test_support::ml::ProgrammaticModel& program(const std::string& bundle) { return kit.program(bundle); }
  ml::Shape inputShape(const std::string& bundle, const char* input, std::size_t call = 0) {
    return program(bundle).calls().at(call).inputs.multiArray(input).shape();
  }
  std::vector<double> inputValues(const std::string& bundle, const char* input, std::size_t call = 0) {
    return program(bundle).calls().at(call).values.at(input);
  }

  test_support::TemporaryDirectory folder;
  test_support::supertonic3::SyntheticSupertonic3 kit;
};

TEST_F(Supertonic3SynthesizerTest, DurationsAndSpeed) {
  const auto synth = synthesizer(VE::fp16Dynamic());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float predicted;
    float speed;
    float duration;
    std::int64_t frames;
  } cases[] = {
      {1.0f, 1.0f, 1.0f, 15},    {0.05f, 1.0f, 0.05f, 1},  {1.0f, 2.0f, 0.5f, 8},  {1.0f, 0.0f, 20.0f, 288},
      {1.0f, -1.0f, 20.0f, 288}, {1.0f, 0.05f, 20.0f, 288}, {0.01f, 1.0f, 0.05f, 1}, {nan, 1.0f, 0.05f, 1},
      {1.0f, nan, 0.05f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.predicted) + " at " + std::to_string(c.speed));
    kit.scriptDurations({c.predicted});
    program(names::vocoderFile).reset();
    const auto result = synth.infer("Hello world", "en", voice(), 0, c.speed);
    EXPECT_FLOAT_EQ(result.duration, c.duration);
    EXPECT_EQ(inputShape(names::vocoderFile, "latent"), (ml::Shape{1, 144, c.frames}));
    // The vocoder's 3072 samples per frame, cut to the duration.
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(result.duration * 44100.0f));
  }
  EXPECT_EQ(program(fp16).callCount(), 0);
}

TEST_F(Supertonic3SynthesizerTest, BucketedLatentsArePaddedAndCropped) {
  const auto synth = synthesizer(VE::default_());
  kit.scriptDurations({1.0f});
  const auto result = synth.infer("Hello world", "en", voice(), 3, 1.0f);

  const auto calls = program(bucket128).calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t step = 0; step < calls.size(); ++step) {
    EXPECT_EQ(calls[step].values.at("current_step"), std::vector<double>{static_cast<double>(step)});
    EXPECT_EQ(calls[step].values.at("total_step"), std::vector<double>{3.0});
  }
  EXPECT_EQ(inputShape(bucket128, "noisy_latent"), (ml::Shape{1, 144, 128}));
  const auto noise = inputValues(bucket128, "noisy_latent");
  const auto mask = inputValues(bucket128, "latent_mask");
  ASSERT_EQ(mask.size(), 128u);
  for (std::size_t t = 0; t < 128; ++t) EXPECT_EQ(mask[t], t < 15 ? 1.0 : 0.0) << t;
  int nonZero = 0;
  for (std::size_t c = 0; c < 144; ++c) {
    for (std::size_t t = 0; t < 128; ++t) {
      if (t >= 15) {
        EXPECT_EQ(noise[c * 128 + t], 0.0) << c << " " << t;
      } else {
        nonZero += noise[c * 128 + t] != 0.0;
      }
    }
  }
  EXPECT_GT(nonZero, 2000);

  // The vocoder gets the 15 frames of the denoised latent.
  EXPECT_EQ(inputShape(names::vocoderFile, "latent"), (ml::Shape{1, 144, 15}));
  const auto latent = inputValues(names::vocoderFile, "latent");
  for (std::size_t c = 0; c < 144; ++c) {
    for (std::size_t t = 0; t < 15; ++t) {
      ASSERT_NEAR(latent[c * 15 + t], c == 0 ? 0.5 : 0.001 * static_cast<double>(c), 1e-6) << c << " " << t;
    }
  }
  ASSERT_EQ(result.samples.size(), 44100u);
  EXPECT_FLOAT_EQ(result.samples.front(), 0.5f);
  EXPECT_FLOAT_EQ(result.samples.back(), 0.5f);
}

// Outputs with padded rows, or of half precision, are read in their logical
// order.
TEST_F(Supertonic3SynthesizerTest, StridedAndHalfPrecisionOutputs) {
  const auto synth = synthesizer(VE::default_());
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half);
    program(bucket128).reset();
    program(names::vocoderFile).reset();
    program(bucket128).setStridedOutputs(!half);
    program(bucket128).setFloat16Outputs(half);
    program(names::vocoderFile).setStridedOutputs(!half);
    kit.scriptDurations({1.0f});
    const auto result = synth.infer("Hello world", "en", voice(), 2, 1.0f);
    const auto latent = inputValues(names::vocoderFile, "latent");
    for (std::size_t c = 0; c < 144; ++c) {
      for (std::size_t t = 0; t < 15; ++t) {
        ASSERT_NEAR(latent[c * 15 + t], c == 0 ? 0.5 : 0.001 * static_cast<double>(c), 1e-3) << c << " " << t;
      }
    }
    ASSERT_EQ(result.samples.size(), 44100u);
    EXPECT_NEAR(result.samples.back(), 0.5f, 1e-3);
  }
}

TEST_F(Supertonic3SynthesizerTest, ZeroStepsVocodeTheNoise) {
  const auto synth = synthesizer(VE::default_());
  kit.scriptDurations({1.0f});
  synth.infer("Hello world", "en", voice(), 0, 1.0f);
  EXPECT_EQ(program(bucket128).callCount(), 0);
  const auto latent = inputValues(names::vocoderFile, "latent");
  ASSERT_EQ(latent.size(), 2160u);
  double sum = 0;
  double squares = 0;
  for (const double value : latent) {
    sum += value;
    squares += value * value;
  }
  // Standard normal noise, not the target.
  EXPECT_NEAR(sum / 2160, 0.0, 0.15);
  EXPECT_NEAR(squares / 2160, 1.0, 0.2);
}

TEST_F(Supertonic3SynthesizerTest, OutputLengths) {
  const auto synth = synthesizer(VE::fp16Dynamic());
  // Shorter than the duration: kept whole.
  program(names::vocoderFile).replaceOutput("wav", test_support::ml::makeFloatArray({1, 1000}, std::vector<float>(1000, 0.25f)));
  kit.scriptDurations({1.0f});
  EXPECT_EQ(synth.infer("Hello", "en", voice(), 0, 1.0f).samples.size(), 1000u);
  // No duration at all: every sample, and a duration of 0.
  program(names::durationPredictorFile).replaceOutput("duration", test_support::ml::makeFloatArray({0}, {}));
  const auto none = synth.infer("Hello", "en", voice(), 0, 1.0f);
  EXPECT_EQ(none.samples.size(), 1000u);
  EXPECT_EQ(none.duration, 0.0f);
}

TEST_F(Supertonic3SynthesizerTest, TextInputs) {
  std::vector<std::int64_t> table = identityTable();
  table['e'] = std::int64_t{1} << 40;
  table['n'] = -(std::int64_t{1} << 40);
  const auto synth = synthesizer(VE::fp16Dynamic(), table);
  synth.infer("Hi", "en", voice(), 1, 1.0f);
  EXPECT_EQ(inputShape(names::durationPredictorFile, "text_ids"), (ml::Shape{1, 128}));
  EXPECT_EQ(inputShape(names::durationPredictorFile, "style_dp"), (ml::Shape{1, 8, 16}));
  EXPECT_EQ(inputShape(names::textEncoderFile, "style_ttl"), (ml::Shape{1, 50, 256}));
  const auto ids = inputValues(names::durationPredictorFile, "text_ids");
  EXPECT_EQ(ids[0], '<');
  EXPECT_EQ(ids[1], std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(ids[2], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ids[12], 0);
  // The text embedding reaches the vector estimator unchanged.
  EXPECT_EQ(program(names::textEncoderFile).calls().size(), 1u);
  EXPECT_EQ(program(fp16).calls().at(0).values.at("text_emb")[0], '<');
}

TEST_F(Supertonic3SynthesizerTest, Failures) {
  const auto synth = synthesizer(VE::fp16Dynamic());
  const auto failure = [&](auto body) -> std::string {
    const auto error = thrown<Supertonic3Error>(body);
    return error ? error->what() : "";
  };

  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), -1, 1.0f); }),
            "Supertonic3 vector_estimator inference failed: totalSteps must not be negative (got -1)");
  EXPECT_EQ(program(names::durationPredictorFile).callCount(), 0);
  Supertonic3VoiceStyle bad = voice();
  bad.ttlValues.resize(10);
  bad.ttlDims = {1, 1, 12};
  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", bad, 1, 1.0f); }),
            "Supertonic3 tensor tensor shape mismatch: expected [1, 1, 12], got len=10 (Supertonic3 makeFloat32 "
            "tensor shape mismatch: expected 12 (shape [1, 1, 12]), got 10)");
  EXPECT_EQ(thrown<Supertonic3Error>([&] { synth.infer("Hi", "EN", voice(), 1, 1.0f); })->kind(),
            Supertonic3Error::Kind::unsupportedLanguage);
  EXPECT_EQ(program(names::durationPredictorFile).callCount(), 0);

  kit.scriptDurations({std::numeric_limits<float>::infinity()});
  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); }),
            "Supertonic3 duration_predictor inference failed: predicted duration is not finite (inf)");
  kit.scriptDurations({1e6f});
  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); }),
            "Supertonic3 duration_predictor inference failed: predicted duration of 1000000.0 s is too long for a "
            "sample count");

  // An output a model leaves out fails in the runtime, which names it.
  const struct {
    std::string bundle;
    const char* stage;
    const char* output;
  } missing[] = {
      {names::durationPredictorFile, "duration_predictor", "duration"},
      {names::textEncoderFile, "text_encoder", "text_emb"},
      {fp16, "vector_estimator", "denoised_latent"},
      {names::vocoderFile, "vocoder", "wav"},
  };
  for (const auto& m : missing) {
    program(m.bundle).omitOutput(m.output);
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); }),
              std::string("Supertonic3 ") + m.stage + " inference failed: Model " + m.bundle +
                  ": the prediction did not produce output '" + m.output + "'");
    program(m.bundle).reset();
  }

  kit.scriptDurations({1.0f});
  program(fp16).replaceOutput("denoised_latent", test_support::ml::makeFloatArray({1, 144, 14}, std::vector<float>(2016)));
  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); }),
            "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 15], got count=2016");
  program(fp16).reset();

  program(names::vocoderFile).failOnCall(1);
  EXPECT_EQ(failure([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); }),
            "Supertonic3 vocoder inference failed: Injected prediction failure");
}

TEST_F(Supertonic3SynthesizerTest, BucketsEndAt512Frames) {
  const auto synth = synthesizer(VE::default_());
  kit.scriptDurations({40.0f});  // 1764000 samples, 575 frames
  const auto error = thrown<Supertonic3Error>([&] { synth.infer("Hi", "en", voice(), 1, 1.0f); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()),
            "Supertonic3 vector_estimator inference failed: latent length 575 exceeds largest ANE bucket 512; use a "
            "dynamic VectorEstimator");
}

}  // namespace
}  // namespace kestrelvox
