#include "kestrelvox/tts/neu_tts/neu_tts_synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "platform/dsp/half.h"
#include "test_support/base/capture_log.h"
#include "test_support/neu_tts/neu_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Ids = std::vector<std::int32_t>;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;
using test_support::thrown;
using test_support::neu_tts::SyntheticNeuTts;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr std::int32_t speech0 = SyntheticNeuTts::speech0;
constexpr std::int32_t endId = SyntheticNeuTts::speechEnd;

std::int32_t sample(std::vector<float> logits, int k, float temperature = 1.0f,
                    std::optional<std::int32_t> excluding = std::nullopt, std::uint64_t seed = 0) {
  NeuTtsSynthesizer::SplitMix64 rng{seed};
  return NeuTtsSynthesizer::sampleTopK(logits, k, temperature, excluding, rng);
}

TEST(NeuTtsSamplingTest, SplitMix64FromTheSeedItself) {
  NeuTtsSynthesizer::SplitMix64 rng{0};
  EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
  NeuTtsSynthesizer::SplitMix64 three{3};
  EXPECT_EQ(three.uniform(), static_cast<float>(static_cast<double>(0x1D0B14E4DB018FEDull >> 11) * 0x1.0p-53));
}

TEST(NeuTtsSamplingTest, TopK) {
  const struct {
    const char* name;
    std::vector<float> logits;
    int k;
    float temperature;
    std::optional<std::int32_t> excluding;
    std::uint64_t seed;
    std::int32_t expected;
  } cases[] = {
      {"k 1 takes the first of tied largest", {1, 3, 3, 2}, 1, 1.0f, std::nullopt, 0, 1},
      {"k 1 whatever the seed", {1, 3, 3, 2}, 1, 1.0f, std::nullopt, 5, 1},
      {"excluded id skipped", {5, 1, 0}, 1, 1.0f, 0, 0, 1},
      {"NaN never kept", {nan, 1, nan}, 2, 1.0f, std::nullopt, 0, 1},
      // Slots [3: 4, 1: 5] in slot order, weights 0.27 and 0.73: the walk
      // takes slot 0 first (u 0.113 for seed 3) and slot 1 for u 0.883.
      {"slot order, first slot", {1, 5, 2, 4}, 2, 1.0f, std::nullopt, 3, 3},
      {"slot order, second slot", {1, 5, 2, 4}, 2, 1.0f, std::nullopt, 0, 1},
      {"temperature 0 is 1e-6", {1.0f, 1.0001f}, 2, 0.0f, std::nullopt, 3, 1},
      {"negative temperature is 1e-6", {1.0001f, 1.0f}, 2, -1.0f, std::nullopt, 0, 0},
      {"k 0 clamped to 1", {0, 2, 1}, 0, 1.0f, std::nullopt, 0, 1},
      {"k beyond the logits", {nan, 2, nan}, 10, 1.0f, std::nullopt, 0, 1},
      {"k beyond, no empty slot id", {0.5f, 2}, 10, 1.0f, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample(c.logits, c.k, c.temperature, c.excluding, c.seed), c.expected) << c.name;
  }

  // An infinite logit makes the weights NaN: slot 0 without drawing.
  NeuTtsSynthesizer::SplitMix64 rng{9};
  const std::vector<float> infinite{1, inf, 2};
  EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(infinite, 3, 1.0f, std::nullopt, rng), 0);
  EXPECT_EQ(rng.state, 9u);
  const std::vector<float> plain{1, 2};
  NeuTtsSynthesizer::sampleTopK(plain, 2, 1.0f, std::nullopt, rng);
  EXPECT_EQ(rng.state, 9u + 0x9E3779B97F4A7C15ull);

  for (const std::vector<float>& unusable : {std::vector<float>{}, {nan, nan}, {3}}) {
    NeuTtsSynthesizer::SplitMix64 generator{0};
    const auto error = thrown<SynthesisError>(
        [&] { NeuTtsSynthesizer::sampleTopK(unusable, 50, 1.0f, 0, generator, "logits_last"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Model output 'logits_last' missing or has unexpected type");
  }
}

TEST(NeuTtsArraysTest, FloatBufferReadsInLogicalOrder) {
  const ml::MultiArray half = ml::MultiArray::make({2, 2}, ml::DataType::float16);
  const ml::MultiArray strided = ml::MultiArray::make({2, 2}, ml::DataType::float32, {5, 2});
  for (int i = 0; i < 4; ++i) {
    half.setValue(i, 0.5 * i);
    strided.setValue(i, -1.0 * i);
  }
  EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(half), (std::vector<float>{0, 0.5f, 1, 1.5f}));
  EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(strided), (std::vector<float>{0, -1, -2, -3}));
  const auto error =
      thrown<SynthesisError>([] { NeuTtsSynthesizer::floatBuffer(ml::MultiArray::make({3}, ml::DataType::int32)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), "Model output 'unexpected dataType 131104' missing or has unexpected type");
}

class NeuTtsSynthesizerTest : public test_support::neu_tts::NeuTtsHubTest {
 protected:
  void SetUp() override {
    NeuTtsHubTest::SetUp();
    auto speakers = SyntheticNeuTts::speakerFiles();
    speakers["empty"] = SyntheticNeuTts::referenceJson({}, "");
    speakers["long"] = SyntheticNeuTts::referenceJson(Ids(692, 7), "hello");  // 700 ids with "hello"
    speakers["full"] = SyntheticNeuTts::referenceJson(Ids(764, 7), "");
    kit.install(repoFolder(), speakers);
    models.emplace(NeuTtsModels::load(std::nullopt));
  }

  NeuTtsSynthesizer synthesizer() const { return NeuTtsSynthesizer(*models); }
  NeuTtsSynthesizer::Result speak(const std::string& speaker = "anna", int topK = 1, std::uint64_t seed = 1,
                                  const std::string& text = "hello") const {
    return synthesizer().synthesize(text, speaker, "neutral", 1.0f, topK, seed);
  }
  std::vector<double> positions() const {
    std::vector<double> all;
    for (const auto& call : kit.decode().calls()) all.push_back(call.values.at("cur_len").at(0));
    return all;
  }

  std::optional<NeuTtsModels> models;
};

TEST_F(NeuTtsSynthesizerTest, SpeaksTheScriptAndEndsAfterFiftyTokens) {
  // The end token is scripted third and strongest, but the first 50 tokens
  // may not be it: the best other logit (speech_0, code 0) is taken instead.
  kit.setScript({speech0 + 100, speech0 + 200, endId});
  const auto result = speak();
  EXPECT_EQ(result.generatedTokenCount, 51);
  EXPECT_EQ(result.codeCount, 50);
  ASSERT_EQ(result.samples.size(), 50u * 480);
  const auto block = [&](int code) {
    float peak = 0;
    for (int s = code * 480; s < (code + 1) * 480; ++s) peak = std::max(peak, std::abs(result.samples[s]));
    return peak;
  };
  EXPECT_NEAR(block(0), 0.1f, 0.01f);
  EXPECT_NEAR(block(1), 0.2f, 0.01f);
  for (int code = 2; code < 50; ++code) ASSERT_EQ(block(code), 0.0f) << code;
  EXPECT_GT(result.prefillSeconds, 0);
  EXPECT_GT(result.decodeSeconds, 0);
  EXPECT_GT(result.codecSeconds, 0);

  // The prompt ends with the reference's last code, zeros after it; each
  // decode step is fed at the next position.
  const auto prefillCall = kit.prefill().calls().at(0);
  const std::vector<double>& ids = prefillCall.values.at("input_ids");
  const auto length = static_cast<std::size_t>(prefillCall.values.at("input_len").at(0));
  EXPECT_EQ(ids[length - 1], speech0 + 15);
  EXPECT_EQ(ids[length], 0);
  std::vector<double> expected;
  for (std::size_t p = length; p < length + 50; ++p) expected.push_back(static_cast<double>(p));
  EXPECT_EQ(positions(), expected);
}

TEST_F(NeuTtsSynthesizerTest, ContextLimits) {
  // Never ending: a 700-id prompt gives 1347 tokens, the last fed at 2046.
  kit.setScript(Ids(3000, speech0 + 1));
  kit.decode().setRecordValues(true);
  const auto result = speak("long");
  EXPECT_EQ(kit.prefill().calls().at(0).values.at("input_len").at(0), 700);
  EXPECT_EQ(result.generatedTokenCount, 1347);
  EXPECT_EQ(positions().back(), 2046);
  EXPECT_EQ(kit.decode().callCount(), 1347);

  // 768 ids fill the window; one more fails before any model runs.
  kit.prefill().reset();
  kit.setScript({});
  speak("full", 1, 1, "");
  const auto window = kit.prefill().calls().at(0);
  EXPECT_EQ(window.values.at("input_len").at(0), 768);
  EXPECT_NE(window.values.at("input_ids").back(), 0);
  kit.prefill().reset();
  const auto tooLong = thrown<NeuTtsPrompt::PromptError>([&] { speak("full", 1, 1, "x"); });
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->kind(), NeuTtsPrompt::PromptError::Kind::promptTooLong);
  EXPECT_EQ(kit.prefill().callCount(), 0);
}

TEST_F(NeuTtsSynthesizerTest, MoreThanTheCodecTakes) {
  // Empty reference and text: a 4-id prompt, 2043 tokens, all speech.
  kit.setScript(Ids(3000, speech0 + 1));
  kit.decode().setRecordCalls(false);
  std::optional<NeuTtsSynthesizer::Result> result;
  const std::string log = test_support::captureLog([&] { result = speak("empty", 1, 1, ""); });
  EXPECT_EQ(result->codeCount, 2043);
  EXPECT_EQ(result->samples.size(), 2000u * 480);
  EXPECT_EQ(kit.codec().calls().at(0).values.at("codes").size(), 2000u);
  EXPECT_NE(log.find("first 2000 of 2043 codes"), std::string::npos) << log;
}

TEST_F(NeuTtsSynthesizerTest, SeedsAndNoSpeech) {
  // Flat speech logits: top-k draws among codes 0 ... 49.
  kit.setPeak(0);
  const auto first = speak("anna", 50, 7);
  EXPECT_EQ(speak("anna", 50, 7).samples, first.samples);
  EXPECT_NE(speak("anna", 50, 8).samples, first.samples);
  EXPECT_EQ(first.generatedTokenCount, 51);

  // Only text tokens: nothing to decode.
  kit.setPeak(30);
  kit.setScript(Ids(60, 'a'));
  kit.codec().reset();
  const auto none = thrown<SynthesisError>([&] { speak(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(std::string(none->what()), "The language model produced no speech tokens");
  EXPECT_EQ(kit.codec().callCount(), 0);
}

TEST_F(NeuTtsSynthesizerTest, FailuresOfInputsAndOutputs) {
  const auto speaker = thrown<NeuTtsPrompt::PromptError>([&] { speak("zed"); });
  ASSERT_TRUE(speaker);
  EXPECT_EQ(std::string(speaker->what()), "Unknown speaker 'zed'. Available: anna, bruno, empty, full, long");

  const ml::MultiArray ints = ml::MultiArray::make({1, SyntheticNeuTts::vocabSize}, ml::DataType::int32);
  kit.decode().replaceOutput("logits", ml::FeatureValue(ints));
  kit.setScript({speech0 + 1});
  const auto unexpected = thrown<SynthesisError>([&] { speak(); });
  ASSERT_TRUE(unexpected);
  EXPECT_EQ(unexpected->name(), "unexpected dataType 131104");
  kit.decode().reset();

  // An output a model leaves out fails in the runtime, which names it.
  const struct {
    test_support::ml::ProgrammaticModel& model;
    const char* bundle;
    const char* output;
  } omitted[] = {
      {kit.prefill(), "LM-Prefill-T768-M2048-fp16", "kv_v"},
      {kit.prefill(), "LM-Prefill-T768-M2048-fp16", "logits_last"},
      {kit.decode(), "LM-Decode-M2048-fp16-stateful", "logits"},
      {kit.codec(), "NeuCodec-Decoder-fp16", "audio"},
  };
  for (const auto& c : omitted) {
    c.model.reset();
    c.model.omitOutput(c.output);
    kit.setScript({speech0 + 1});
    const auto error = thrown<ml::MLError>([&] { speak(); });
    ASSERT_TRUE(error) << c.output;
    EXPECT_EQ(std::string(error->what()), std::string("Model ") + c.bundle +
                                              ".mlmodelc: the prediction did not produce output '" + c.output + "'");
    c.model.reset();
  }
}

class NeuTtsSeedStateTest : public test_support::neu_tts::NeuTtsHubTest {
 protected:
  void SetUp() override {
    NeuTtsHubTest::SetUp();
    kit.install(repoFolder());
    models.emplace(NeuTtsModels::load(std::nullopt));
  }
  ml::MultiArray cache(ml::DataType type, std::int64_t blocks, float sign, bool strided = false) const {
    const std::int64_t b = kit.blockSize();
    const ml::MultiArray array = strided ? ml::MultiArray::make({blocks, b}, type, {b + 3, 1})
                                         : ml::MultiArray::make({blocks, b}, type);
    for (std::int64_t i = 0; i < blocks * b; ++i) array.setValue(i, sign * static_cast<float>(i % 1000) / 4);
    return array;
  }
  float stateValue(ml::State& state, const std::string& name, std::int64_t j) const {
    return static_cast<float>(state.tensor(name).value(j));
  }
  std::optional<NeuTtsModels> models;
};

TEST_F(NeuTtsSeedStateTest, WritesEveryBlockAsHalf) {
  const std::int64_t b = kit.blockSize();
  for (const bool strided : {false, true}) {
    for (const ml::DataType type : {ml::DataType::float32, ml::DataType::float16}) {
      ml::State state = models->decode.makeState();
      NeuTtsSynthesizer::seedState(state, cache(type, 28, 1, strided), cache(type, 28, -1, strided));
      for (const int layer : {0, 13, 27}) {
        for (const std::int64_t j : {std::int64_t{0}, b - 1}) {
          const float expected = static_cast<float>((layer * b + j) % 1000) / 4;
          EXPECT_EQ(stateValue(state, "kv_k_" + std::to_string(layer), j), expected) << strided;
          EXPECT_EQ(stateValue(state, "kv_v_" + std::to_string(layer), j), -expected) << strided;
        }
      }
    }
  }
  // A value half precision cannot hold exactly is rounded to nearest.
  ml::MultiArray k = cache(ml::DataType::float32, 28, 1);
  k.setValue(5, 0.1);
  ml::State state = models->decode.makeState();
  NeuTtsSynthesizer::seedState(state, k, cache(ml::DataType::float32, 28, -1));
  EXPECT_EQ(stateValue(state, "kv_k_0", 5), platform::dsp::halfToFloat(platform::dsp::floatToHalf(0.1f)));
}

TEST_F(NeuTtsSeedStateTest, RefusesCachesOfAnotherSizeOrTypeBeforeWriting) {
  const struct {
    const char* name;
    ml::MultiArray k, v;
    const char* missing;
  } cases[] = {
      {"27 key blocks", cache(ml::DataType::float32, 27, 1), cache(ml::DataType::float32, 28, -1), "kv_k"},
      {"29 value blocks", cache(ml::DataType::float32, 28, 1), cache(ml::DataType::float32, 29, -1), "kv_v"},
      {"int32 values", cache(ml::DataType::float32, 28, 1), ml::MultiArray::make({28, kit.blockSize()}, ml::DataType::int32),
       "kv_v"},
      {"no values", cache(ml::DataType::float32, 28, 1), ml::MultiArray(), "kv_v"},
  };
  for (const auto& c : cases) {
    ml::State state = models->decode.makeState();
    const auto error = thrown<SynthesisError>([&] {
      ml::State target = state;
      NeuTtsSynthesizer::seedState(target, c.k, c.v);
    });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->name(), c.missing) << c.name;
    EXPECT_EQ(stateValue(state, "kv_k_1", 1), 0.0f) << c.name;
  }
}

}  // namespace
}  // namespace kestrelvox
