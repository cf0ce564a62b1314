#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/dsp/half.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/synthetic_pocket_tts.h"

namespace kestrelvox {
namespace {

namespace kit = test_support::pocket_tts;
namespace pml = platform::ml;
using Synth = PocketTtsSynthesizer;

// Hands out chosen raw values, and counts them.
struct ScriptedGenerator {
  std::deque<std::uint64_t> raws;
  int draws = 0;
  std::uint64_t next() {
    ++draws;
    const std::uint64_t value = raws.front();
    raws.pop_front();
    return value;
  }
};

pml::MultiArray transformerOutput() {
  std::vector<float> values(1024);
  for (int i = 0; i < 1024; ++i) values[i] = 0.25f * static_cast<float>(i % 17) - 1;
  return test_support::ml::makeFloatArray({1, 1, 1024}, values);
}

TEST(SeededRNG, SplitMixSeedingAndXoshiroSteps) {
  SeededRNG rng(0);
  EXPECT_EQ(rng.state, (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                                     0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}));
  EXPECT_EQ(rng.next(), 0x99ec5f36cb75f2b4ULL);
  SeededRNG a(42), b(42);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
}

TEST(SeededRNG, BoundedAndUnitDraws) {
  struct Case {
    std::vector<std::uint64_t> raws;
    std::uint32_t bound;
    std::uint32_t result;
    int draws;
  };
  const Case cases[] = {
      {{0xFFFFFFFFFFFFFFFFULL}, 1, 0, 1},
      {{0x12345678ULL}, 1, 0, 1},
      {{0xFFFFFFFFULL}, 16777217, 16777216, 1},                          // the top end
      {{1}, 16777217, 0, 1},                                             // the bottom end
      {{0, 1}, 16777217, 0, 2},                                          // a raw 0 falls in the rejected remainder
      {{0xABCDEF0000000000ULL | 0xFFFFFFFFULL}, 16777217, 16777216, 1},  // only the low 32 bits count
  };
  for (const Case& c : cases) {
    ScriptedGenerator generator{{c.raws.begin(), c.raws.end()}};
    EXPECT_EQ(randomBounded(generator, c.bound), c.result) << c.bound;
    EXPECT_EQ(generator.draws, c.draws) << c.bound;
  }
  ScriptedGenerator ends{{1, 0xFFFFFFFFULL, 1}};
  EXPECT_EQ(randomUnitFloat(ends, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(randomUnitFloat(ends, 0.0f, 1.0f), 1.0f);
  // The lower bound of u1 keeps its logarithm finite.
  const float u1 = randomUnitFloat(ends, std::numeric_limits<float>::denorm_min(), 1.0f);
  EXPECT_EQ(u1, std::numeric_limits<float>::denorm_min());
  EXPECT_NEAR(std::sqrt(-2.0f * std::log(u1)), 14.372f, 1e-3f);
}

TEST(FlowDecoding, NoiseTemperatureAndTheDecodersInputs) {
  const test_support::TemporaryDirectory folder;
  kit::SyntheticFlowDecoder decoder(folder.path());
  const pml::Model model = decoder.load();
  const pml::MultiArray transformer = transformerOutput();

  SeededRNG rng(7), twin(7);
  const std::vector<float> latent = Synth::flowDecode(transformer, 0.7f, model, rng);
  const std::vector<float> noise = Synth::flowNoise(0.7f, twin);
  EXPECT_EQ(rng.state, twin.state);  // the decode drew exactly the noise
  const auto calls = decoder.model().calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<double> seenNoise = calls[0].values.at("latent_init");
  const std::vector<double> seenTransformer = calls[0].values.at("transformer_out");
  ASSERT_EQ(seenNoise.size(), 32u);
  ASSERT_EQ(seenTransformer.size(), 1024u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(seenNoise[i], noise[i]);
    EXPECT_TRUE(std::isfinite(noise[i]));
    EXPECT_EQ(latent[i], noise[i] + static_cast<float>(transformer.value(i)));
  }
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(seenTransformer[i], transformer.value(i));

  // Temperature 0: zero noise, and the decoder still runs.
  const std::vector<float> quiet = Synth::flowDecode(transformer, 0.0f, model, rng);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(quiet[i], static_cast<float>(transformer.value(i)));
  EXPECT_EQ(decoder.model().callCount(), 2);

  // A negative or non-finite temperature is refused before any draw.
  for (const float bad : {-0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    const auto before = rng.state;
    EXPECT_EQ(test_support::pocket_tts::processingFailure([&] {
                Synth::flowDecode(transformer, bad, model, rng);
              }).rfind("Processing failed: Temperature must be finite and not negative", 0),
              0u);
    EXPECT_EQ(rng.state, before);
  }
  EXPECT_EQ(decoder.model().callCount(), 2);
}

TEST(FlowDecoding, OutputsReadByLogicalIndexAndCounted) {
  const test_support::TemporaryDirectory folder;
  kit::SyntheticFlowDecoder renamed(folder / "renamed", kit::FlowOutput::renamed);
  kit::SyntheticFlowDecoder none(folder / "none", kit::FlowOutput::none);
  kit::SyntheticFlowDecoder plain(folder / "plain");
  const pml::MultiArray transformer = transformerOutput();
  SeededRNG rng(1);
  const std::vector<float> expected = [&] {
    SeededRNG copy = rng;
    return Synth::flowDecode(transformer, 0.5f, plain.load(), copy);
  }();
  // The only output, whatever its name.
  {
    SeededRNG copy = rng;
    EXPECT_EQ(Synth::flowDecode(transformer, 0.5f, renamed.load(), copy), expected);
  }
  // A half-precision, strided transformer output gives the decoder the same
  // values in logical order.
  {
    SeededRNG copy = rng;
    pml::MultiArray half = pml::MultiArray::make({1, 1, 1024}, pml::DataType::float16, {4096, 2048, 2});
    half.copyValuesFrom(transformer);
    EXPECT_EQ(Synth::flowDecode(half, 0.5f, plain.load(), copy), expected);
  }
  EXPECT_EQ(
      test_support::pocket_tts::processingFailure([&] { Synth::flowDecode(transformer, 0.5f, none.load(), rng); }),
      "Processing failed: Missing fused flow decoder latent_final output");
  EXPECT_EQ(test_support::pocket_tts::processingFailure([&] {
              Synth::flowDecode(test_support::ml::makeFloatArray({1, 1000}, std::vector<float>(1000)), 0.5f,
                                plain.load(), rng);
            }),
            "Processing failed: Transformer output holds 1000 values, 1024 needed");
  plain.model().replaceOutput("latent_final", test_support::ml::makeFloatArray({1, 16}, std::vector<float>(16)));
  EXPECT_EQ(
      test_support::pocket_tts::processingFailure([&] { Synth::flowDecode(transformer, 0.5f, plain.load(), rng); }),
      "Processing failed: Flow decoder latent holds 16 values, 32 needed");
}

TEST(FlowDecoding, EmbeddingsFramesAndSequences) {
  const test_support::TemporaryDirectory root;
  kit::writeLanguagePack(root.path());
  const PocketTtsConstantsBundle constants = PocketTtsConstantsLoader::load(root.path());
  const std::vector<float> table = kit::textEmbedTableValues(100);
  const auto row = [&](int r) { return std::vector<float>(table.begin() + r * 1024, table.begin() + (r + 1) * 1024); };
  std::vector<std::vector<float>> embeddings;
  const std::string warnings = test_support::captureStderr([&] {
    embeddings = Synth::embedTokens({-1, 5, 100}, constants);
  });
  EXPECT_EQ(embeddings, (std::vector<std::vector<float>>{row(0), row(5), row(99)}));
  EXPECT_NE(warnings.find("Token ID -1 out of range [0, 100), clamping"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("Token ID 100 out of range [0, 100), clamping"), std::string::npos) << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2);
  EXPECT_EQ(test_support::captureStderr([&] { Synth::embedTokens({0, 99}, constants); }), "");
  EXPECT_TRUE(Synth::embedTokens({}, constants).empty());

  const std::pair<const char*, int> frames[] = {{"", 25}, {"two  words", 50}, {"two\nwords", 37}, {" a b c ", 62}};
  for (const auto& [text, count] : frames) EXPECT_EQ(Synth::estimateMaxFrames(text), count) << text;

  const pml::MultiArray nan = Synth::createNaNSequence();
  EXPECT_EQ(nan.shape(), (pml::Shape{1, 1, 32}));
  for (int i = 0; i < 32; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, nan.dataAs<float>() + i, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
  }
  EXPECT_EQ(Synth::createBosEmbedding(kit::bosEmbeddingValues()).toFloatVector(), kit::bosEmbeddingValues());
  EXPECT_EQ(Synth::createBosEmbedding(kit::bosEmbeddingValues()).shape(), pml::Shape{32});
  std::vector<float> latent(40, 2.0f);
  EXPECT_EQ(Synth::createSequenceFromLatent(latent).toFloatVector(), std::vector<float>(32, 2.0f));
  EXPECT_EQ(
      test_support::pocket_tts::processingFailure([] { Synth::createSequenceFromLatent(std::vector<float>(31)); }),
      "Processing failed: Latent holds 31 values, 32 needed");
}

TEST(PocketTtsSynthesizerContext, BindingsAreScopedToTheirThread) {
  EXPECT_EQ(test_support::pocket_tts::processingFailure([] { Synth::requireModelStore(); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  // Only identity matters here.
  alignas(8) static char first[1], second[1];
  const std::shared_ptr<PocketTtsModelStore> a(std::shared_ptr<void>(), reinterpret_cast<PocketTtsModelStore*>(first));
  const std::shared_ptr<PocketTtsModelStore> b(std::shared_ptr<void>(), reinterpret_cast<PocketTtsModelStore*>(second));
  {
    const Synth::Context::Scope outer(a);
    EXPECT_EQ(Synth::requireModelStore(), a);
    {
      const Synth::Context::Scope inner(b);
      EXPECT_EQ(Synth::Context::modelStore(), b);
      std::shared_ptr<PocketTtsModelStore> seenElsewhere = a;
      std::thread([&] { seenElsewhere = Synth::Context::modelStore(); }).join();
      EXPECT_EQ(seenElsewhere, nullptr);
    }
    EXPECT_EQ(Synth::Context::modelStore(), a);
  }
  EXPECT_EQ(Synth::Context::modelStore(), nullptr);
}

TEST(MimiDecoderState, InitialStateFromThePack) {
  const test_support::TemporaryDirectory root;
  kit::writeLanguagePack(root.path(),
                         {.mimiInitState = {{"conv0_prev", 192}, {"upsample_partial", 31}, {"res0_conv1_prev", 4}}});
  const PocketTtsMimiKeys keys =
      PocketTtsMimiKeys::discover(kit::mimiDecoderDescription(kit::MimiOutputNames::renamed));
  const Synth::MimiState state = Synth::loadMimiInitialState(root.path(), keys);
  ASSERT_EQ(state.tensors.size(), kit::mimiStates().size());
  for (const auto& [name, shape] : keys.stateShapes) {
    const pml::MultiArray& array = state.tensors.at(name);
    EXPECT_EQ(array.shape(), shape) << name;
    EXPECT_EQ(array.dataType(), pml::DataType::float32) << name;
    const std::vector<float> values = array.toFloatVector();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Only the file of the right size is read; one short of it, and the
      // file of an input of no elements, leave zeros.
      const float expected = name == "conv0_prev" ? static_cast<float>(i) / 8 : 0.0f;
      ASSERT_EQ(values[i], expected) << name << " " << i;
    }
  }
  EXPECT_EQ(state.tensors.at("res0_conv1_prev").count(), 0);
}

TEST(MimiDecoderState, StepsCarryTheDecodersOwnArrays) {
  const test_support::TemporaryDirectory folder;
  kit::SyntheticMimiDecoder decoder(folder.path());
  const pml::Model model = decoder.load();
  const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(model.description());
  Synth::MimiState state = Synth::loadMimiInitialState(folder.path(), keys);

  std::vector<float> latent(32, 0.0f);
  latent[0] = 0.5f;
  const std::vector<float> first = Synth::runMimiDecoder(latent, state, model, keys);
  ASSERT_EQ(first.size(), 1920u);
  for (int n = 0; n < 1920; ++n) ASSERT_EQ(first[n], kit::SyntheticMimiDecoder::expectedSample(0.5f, n));
  const Synth::MimiState afterFirst = state;
  const std::vector<float> silence = Synth::runMimiDecoder(std::vector<float>(32, 0.0f), state, model, keys);
  EXPECT_EQ(silence, std::vector<float>(1920, 0.0f));
  // The second step took the first step's output arrays themselves.
  const auto calls = decoder.model().calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [input, output] : keys.stateMapping) {
    EXPECT_EQ(calls[1].inputs.featureValue(input)->multiArrayValue(), afterFirst.tensors.at(input)) << input;
    const std::vector<float> values = state.tensors.at(input).toFloatVector();
    for (float value : values) ASSERT_EQ(value, 2.0f) << input;
  }

  // Half-precision audio comes back as the same values in floats.
  decoder.model().setFloat16Outputs(true);
  const std::vector<float> half = Synth::runMimiDecoder(latent, state, model, keys);
  for (int n = 0; n < 1920; ++n)
    ASSERT_EQ(half[n], platform::dsp::halfToFloat(platform::dsp::floatToHalf(first[n]))) << n;
  decoder.model().setFloat16Outputs(false);

  // A missing state input fails before the prediction, leaving the state.
  Synth::MimiState missing = state;
  missing.tensors.erase("conv0_first");
  const int calledBefore = decoder.model().callCount();
  EXPECT_EQ(test_support::pocket_tts::processingFailure([&] { Synth::runMimiDecoder(latent, missing, model, keys); }),
            "Processing failed: Mimi state missing tensor 'conv0_first'");
  EXPECT_EQ(decoder.model().callCount(), calledBefore);

  decoder.model().replaceOutput("audio_out", test_support::ml::makeFloatArray({1, 1, 1000}, std::vector<float>(1000)));
  EXPECT_EQ(test_support::pocket_tts::processingFailure([&] { Synth::runMimiDecoder(latent, state, model, keys); }),
            "Processing failed: Mimi audio output holds 1000 values, 1920 needed");
  decoder.model().reset();

  // An output the model leaves out fails in the runtime, which names it.
  for (const std::string output : {"audio_out", "var_105"}) {
    decoder.model().reset();
    decoder.model().omitOutput(output);
    try {
      Synth::runMimiDecoder(latent, state, model, keys);
      ADD_FAILURE() << output;
    } catch (const pml::MLError& error) {
      EXPECT_EQ(error.what(), "Model mimi_decoder.mlmodelc: the prediction did not produce output '" + output + "'");
    }
  }
}

}  // namespace
}  // namespace kestrelvox
