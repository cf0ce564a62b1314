#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/shared/seeded_gaussian_source.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_model_store.h"
#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_synthesizer.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/style_tts2/style_tts2_hub_test.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace names = ModelNames::StyleTTS2;
using test_support::style_tts2::thrown;
using Ids = std::vector<std::int32_t>;
using Floats = std::vector<float>;
using Values = std::vector<double>;

class StyleTTS2SynthesizerTest : public test_support::style_tts2::StyleTTS2HubTest {
 protected:
  void SetUp() override {
    StyleTTS2HubTest::SetUp();
    store = std::make_shared<StyleTTS2ModelStore>(std::nullopt, ml::ComputeUnits::all);
    store->loadIfNeeded();
    synthesizer = std::make_unique<StyleTTS2Synthesizer>(store);
    for (auto& value : mel) value = 0.25f;
  }

  Floats speak(const Ids& ids, float alpha = 0.3f, float beta = 0.7f, std::uint64_t seed = 7, std::stop_token stop = {}) {
    return synthesizer->synthesize(ids, mel, 3, alpha, beta, seed, stop);
  }

  // The inputs of the latest call of a bundle's model.
  test_support::ml::RecordedCall lastCall(const std::string& bundle) const { return kit.program(bundle).calls().back(); }

  std::string failureText(const Ids& ids, std::stop_token stop = {}) {
    const auto error = thrown<StyleTTS2Error>([&] { speak(ids, 0.3f, 0.7f, 7, stop); });
    return error ? error->what() : "";
  }

  static Ids ids(std::size_t count) {
    Ids result(count);
    for (std::size_t i = 0; i < count; ++i) result[i] = static_cast<std::int32_t>(43 + i % 26);
    return result;
  }

  std::shared_ptr<StyleTTS2ModelStore> store;
  std::unique_ptr<StyleTTS2Synthesizer> synthesizer;
  Floats mel = Floats(80 * 3);
};

TEST_F(StyleTTS2SynthesizerTest, TokenAxisPerCount) {
  const struct {
    std::size_t n;
    std::int64_t paddedT;
    const std::string* bert;
    const std::string* sampler;
  } cases[] = {
      {1, 57, &names::bertFile, &names::fusedDiffusionSamplerFile},
      {57, 57, &names::bertFile, &names::fusedDiffusionSamplerFile},
      {58, 64, &names::bertT64File, &names::fusedDiffusionSamplerT64File},
      {64, 64, &names::bertT64File, &names::fusedDiffusionSamplerT64File},
      {65, 128, &names::bertT128File, &names::fusedDiffusionSamplerT128File},
      {256, 256, &names::bertT256File, &names::fusedDiffusionSamplerT256File},
  };
  for (const auto& c : cases) {
    speak(ids(c.n));
    EXPECT_EQ(lastCall(*c.bert).inputs.multiArray("tokens").shape(), (ml::Shape{1, c.paddedT})) << c.n;
    EXPECT_EQ(lastCall(*c.sampler).inputs.multiArray("embedding").shape()[1], c.paddedT) << c.n;
  }
  EXPECT_EQ(failureText(ids(257)), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
}

TEST_F(StyleTTS2SynthesizerTest, WhatEachStageSees) {
  const Ids tokens{0, 50, 83, 16, 44};
  const std::string log = test_support::captureLog([&] { speak(tokens, 0, 0, 42); });
  EXPECT_NE(log.find("StyleTTS2 alignment: 5 tokens \u2192 10 frames"), std::string::npos) << log;

  const auto text = lastCall(names::textEncoderFile);
  EXPECT_EQ(text.values.at("tokens"), (Values{0, 50, 83, 16, 44}));
  EXPECT_EQ(text.inputs.multiArray("tokens").dataType(), ml::DataType::int32);
  EXPECT_EQ(text.values.at("input_lengths"), Values{5});
  EXPECT_EQ(text.inputs.multiArray("input_lengths").dataType(), ml::DataType::int32);
  EXPECT_EQ(text.values.at("text_mask"), Values(5, 0.0));
  EXPECT_EQ(text.inputs.multiArray("text_mask").dataType(), ml::DataType::float32);

  const auto bert = lastCall(names::bertFile);
  Values padded(57, 0.0), mask(57, 0.0);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    padded[i] = tokens[i];
    mask[i] = 1;
  }
  EXPECT_EQ(bert.values.at("tokens"), padded);
  EXPECT_EQ(bert.values.at("attention_mask"), mask);
  EXPECT_EQ(bert.inputs.multiArray("attention_mask").dataType(), ml::DataType::int32);

  EXPECT_EQ(lastCall(names::refEncoderFile).inputs.multiArray("mel").shape(), (ml::Shape{1, 1, 80, 3}));

  const auto sampler = lastCall(names::fusedDiffusionSamplerFile);
  SeededGaussianSource source(42);
  const Floats noise = source.nextGaussianArray(5 * 256);
  EXPECT_EQ(sampler.values.at("noise_init"), Values(noise.begin(), noise.begin() + 256));
  EXPECT_EQ(sampler.values.at("noises_aux"), Values(noise.begin() + 256, noise.end()));
  EXPECT_EQ(sampler.inputs.multiArray("noise_init").shape(), (ml::Shape{1, 1, 256}));
  EXPECT_EQ(sampler.inputs.multiArray("noises_aux").shape(), (ml::Shape{4, 1, 1, 256}));
  EXPECT_EQ(sampler.inputs.multiArray("embedding").shape(), (ml::Shape{1, 57, 8}));
  EXPECT_EQ(sampler.inputs.multiArray("features").shape(), (ml::Shape{1, 256}));

  const auto duration = lastCall(names::durationPredictorFile);
  EXPECT_EQ(duration.inputs.multiArray("d_en").shape(), (ml::Shape{1, 4, 5}));
  EXPECT_EQ(duration.values.at("text_mask"), Values(5, 0.0));
  EXPECT_EQ(lastCall(names::fusedF0nHarSourceFile).inputs.multiArray("en").shape(), (ml::Shape{1, 4, 10}));
  const auto front = lastCall(names::decoderPreFile);
  EXPECT_EQ(front.inputs.multiArray("asr").shape(), (ml::Shape{1, 4, 10}));
  EXPECT_EQ(front.inputs.multiArray("f0_pred").shape(), (ml::Shape{1, 20}));
  const auto upsample = lastCall(names::decoderUpsampleFile);
  EXPECT_EQ(upsample.inputs.multiArray("x_pre").shape(), (ml::Shape{1, 512, 20}));
  EXPECT_EQ(upsample.inputs.multiArray("har_source").shape(), (ml::Shape{1, 1, 3000}));

  // alpha = beta = 0 passes the reference halves on; 1 the sampled halves.
  const Values refS = sampler.values.at("features");
  EXPECT_EQ(front.values.at("ref"), Values(refS.begin(), refS.begin() + 128));
  EXPECT_EQ(duration.values.at("s"), Values(refS.begin() + 128, refS.end()));
  speak(tokens, 1, 1, 42);
  Values sampled(256);
  for (std::size_t i = 0; i < 256; ++i) sampled[i] = static_cast<float>(static_cast<float>(refS[i]) + noise[i]);
  EXPECT_EQ(lastCall(names::decoderPreFile).values.at("ref"), Values(sampled.begin(), sampled.begin() + 128));
  EXPECT_EQ(lastCall(names::fusedF0nHarSourceFile).values.at("s"), Values(sampled.begin() + 128, sampled.end()));
}

TEST_F(StyleTTS2SynthesizerTest, Audio) {
  kit.setFrames(0, 2);
  kit.setFrames(43, 3);
  kit.setFrames(16, 2);
  kit.setFrames(44, 0);  // still one frame
  const Floats audio = speak({0, 43, 16, 44});
  // 2 + 3 + 2 + 1 frames of 300 samples, less the 50 cut off the end.
  ASSERT_EQ(audio.size(), 8u * 300 - 50);
  for (const float s : audio) ASSERT_FALSE(std::isnan(s));
  // The one-frame shift: frames 0 to 2 are the pad, 3 to 5 the tone of id
  // 43, 6 and 7 the space; the last frame of id 44 is shifted out.
  const auto silent = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (audio[i] != 0.0f) return false;
    }
    return true;
  };
  EXPECT_TRUE(silent(0, 900));
  for (std::size_t frame = 3; frame < 6; ++frame) EXPECT_FALSE(silent(frame * 300, frame * 300 + 300)) << frame;
  EXPECT_TRUE(silent(1800, audio.size()));

  kit.setAudioLength(50);
  EXPECT_TRUE(speak({0, 43}).empty());
  kit.setAudioLength(51);
  EXPECT_EQ(speak({0, 43}).size(), 1u);
}

TEST_F(StyleTTS2SynthesizerTest, SameInputsSameSamples) {
  const Ids tokens = ids(20);
  const Floats first = speak(tokens, 0.3f, 0.7f, 9);
  EXPECT_EQ(speak(tokens, 0.3f, 0.7f, 9), first);
  const Values noise = lastCall(names::fusedDiffusionSamplerFile).values.at("noise_init");

  // Another seed changes the sampler's noise only.
  EXPECT_EQ(speak(tokens, 0.3f, 0.7f, 10), first);
  EXPECT_NE(lastCall(names::fusedDiffusionSamplerFile).values.at("noise_init"), noise);
  speak(tokens, 0.3f, 0.7f, 0);
  const Values zeroSeed = lastCall(names::fusedDiffusionSamplerFile).values.at("noise_init");
  speak(tokens, 0.3f, 0.7f, SeededGaussianSource::zeroSeedReplacement);
  EXPECT_EQ(lastCall(names::fusedDiffusionSamplerFile).values.at("noise_init"), zeroSeed);

  // Half-precision and padded outputs give the same samples (the audio
  // itself stays float32: a tone does not survive half precision).
  for (const std::string& bundle : names::allModels()) {
    if (bundle != names::decoderUpsampleFile) kit.program(bundle).setFloat16Outputs(true);
  }
  EXPECT_EQ(speak(tokens, 0.3f, 0.7f, 9), first);
  for (const std::string& bundle : names::allModels()) {
    kit.program(bundle).setFloat16Outputs(false);
    kit.program(bundle).setStridedOutputs(true);
  }
  EXPECT_EQ(speak(tokens, 0.3f, 0.7f, 9), first);
}

TEST_F(StyleTTS2SynthesizerTest, BadInputFailsBeforeAnyModel) {
  EXPECT_EQ(failureText({}), "StyleTTS2 text_encoder inference failed: no token ids");
  const struct {
    std::size_t values;
    std::int64_t frames;
    std::string text;
  } cases[] = {
      {0, 0, "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 0], got count=0"},
      {240, 2, "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 2], got count=240"},
      {79, 1, "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 1], got count=79"},
  };
  for (const auto& c : cases) {
    const Floats bad(c.values, 0.0f);
    const auto error = thrown<StyleTTS2Error>([&] { synthesizer->synthesize(Ids{0, 43}, bad, c.frames, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), c.text);
  }
  EXPECT_EQ(kit.program(names::textEncoderFile).callCount(), 0);
}

TEST_F(StyleTTS2SynthesizerTest, ModelOutputFaults) {
  const struct {
    const char* name;
    std::function<void()> fault;
    std::size_t tokens;
    std::string text;
  } cases[] = {
      {"context output too short", [&] { kit.setOutputShape("d_en", ml::Shape{1, 512, 64}); }, 100,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 128], got [1, 512, 64]"},
      {"context output of rank 2", [&] { kit.setOutputShape("d_en", ml::Shape{4, 57}); }, 5,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [4, 57]"},
      {"an empty batch", [&] { kit.setOutputShape("d_en", ml::Shape{0, 4, 57}); }, 5,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [0, 4, 57]"},
      {"context durations off the axis", [&] { kit.setOutputShape("bert_dur", ml::Shape{1, 58}); }, 5,
       "StyleTTS2 bert tensor shape mismatch: expected [1, 57, C], got count=58"},
      {"text features off the tokens", [&] { kit.setOutputShape("text_features", ml::Shape{1, 3, 7}); }, 5,
       "StyleTTS2 text_encoder tensor shape mismatch: expected [1, C, 5], got count=21"},
      {"a short reference style", [&] { kit.setOutputShape("ref_s", ml::Shape{1, 255}); }, 5,
       "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 256], got count=255"},
      {"a short sampled style", [&] { kit.setOutputShape("s_pred", ml::Shape{1, 10}); }, 5,
       "StyleTTS2 fused_diffusion_sampler tensor shape mismatch: expected [1, 256], got count=10"},
      {"prosody off the tokens", [&] { kit.setOutputShape("d", ml::Shape{1, 7, 3}); }, 5,
       "StyleTTS2 duration_predictor tensor shape mismatch: expected [1, 5, C], got count=21"},
      {"logits of other tokens", [&] { kit.setOutputShape("duration_logits", ml::Shape{1, 4, 8}); }, 5,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, 5, C], got [1, 4, 8]"},
      {"logits of rank 2", [&] { kit.setOutputShape("duration_logits", ml::Shape{1, 12}); }, 5,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
      {"a decoder front of other frames", [&] { kit.setOutputShape("x_pre", ml::Shape{1, 512, 3}); }, 5,
       "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 20], got count=1536"},
      {"an omitted ordered output", [&] { kit.program(names::durationPredictorFile).omitOutput("d"); }, 5,
       "StyleTTS2 duration_predictor inference failed: Model duration_predictor_fp16.mlmodelc: the prediction did not "
       "produce output 'd'"},
      {"an omitted single output", [&] { kit.program(names::decoderUpsampleFile).omitOutput("audio"); }, 5,
       "StyleTTS2 decoder_upsample inference failed: Model decoder_upsample_fp16.mlmodelc: the prediction did not "
       "produce output 'audio'"},
      {"a failing prediction", [&] { kit.program(names::fusedF0nHarSourceFile).failOnCall(1, "boom"); }, 5,
       "StyleTTS2 fused_f0n_har_source inference failed: boom"},
  };
  for (const auto& c : cases) {
    for (const char* output : {"d_en", "bert_dur", "text_features", "ref_s", "s_pred", "d", "duration_logits", "x_pre"}) {
      kit.setOutputShape(output, std::nullopt);
    }
    for (const std::string& bundle : names::allModels()) kit.program(bundle).reset();
    c.fault();
    EXPECT_EQ(failureText(ids(c.tokens)), c.text) << c.name;
  }
}

TEST_F(StyleTTS2SynthesizerTest, AnExtraContextOutputAndACancelledPrediction) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(speak(ids(5), 0.3f, 0.7f, 1, stop.get_token()), CancellationError);

  kit.setExtraContextOutput(true);
  const StyleTTS2Synthesizer other(std::make_shared<StyleTTS2ModelStore>(std::nullopt, ml::ComputeUnits::all));
  auto reloaded = std::make_shared<StyleTTS2ModelStore>(std::nullopt, ml::ComputeUnits::all);
  reloaded->loadIfNeeded();
  const StyleTTS2Synthesizer extra(reloaded);
  const auto error = thrown<StyleTTS2Error>([&] { extra.synthesize(ids(5), mel, 3, 0.3f, 0.7f, 1); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), "StyleTTS2 bert inference failed: expected 2 outputs, got 3");
  // A store that was never loaded answers notInitialized.
  EXPECT_EQ(thrown<StyleTTS2Error>([&] { other.synthesize(ids(5), mel, 3, 0.3f, 0.7f, 1); })->kind(),
            StyleTTS2Error::Kind::notInitialized);
}

}  // namespace
}  // namespace kestrelvox
