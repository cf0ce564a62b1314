#include "test_support/streaming/synthetic_multilingual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::streaming {
namespace {

namespace ml = platform::ml;
namespace ids = multilingual_ids;
using Kit = SyntheticMultilingualModels;

ml::MultiArray zeroState(const MultilingualLayout& layout) {
  return ml::MultiArray::make({layout.decoderLayers, 1, layout.decoderHidden}, ml::DataType::float32);
}

std::vector<int> framesOf(const ml::MultiArray& encoded) {
  std::vector<int> codes;
  for (std::int64_t t = 0; t < encoded.shape()[2]; ++t) codes.push_back(static_cast<int>(encoded.value({0, 0, t})));
  return codes;
}

// The recognizer's front end: each chunk's log-mel alone, the last 9 columns
// of the previous chunk's in front.
TEST(SyntheticMultilingualModels, EncodersReadTheChunksCodesAndPromptAndCountTheirCaches) {
  const Kit kit{StreamingScript(ids::kBlank)};
  const MultilingualLayout& layout = kit.layout();
  const std::vector<int> codes = {0, 3, 3, 0, 7, 0, 0, 12, 12, 0, 5, 0, 0, 9, 0, 4, 0, 0, 0, 6, 6, 0, 0, 0, 2, 0, 0, 8};
  const std::vector<float> audio = test_support::audio::audioForToneCodes(codes, 1280);
  ASSERT_EQ(audio.size(), 2u * static_cast<std::size_t>(layout.chunkSamples()));
  const kestrelvox::NemotronMelExtractor front{std::make_shared<kestrelvox::AudioMelSpectrogram>(), 128, 160};

  ml::MultiArray channel = ml::MultiArray::make(layout.cacheChannelShape, ml::DataType::float32);
  ml::MultiArray time = ml::MultiArray::make(layout.cacheTimeShape, ml::DataType::float32);
  ml::MultiArray length = int32Scalar(1);
  ml::MultiArray statefulLength = int32Scalar(1);
  ml::State state = kit.model(Kit::statefulEncoderRole).makeState();
  ml::MultiArray cached = ml::MultiArray::make({1, 128, 9}, ml::DataType::float32);
  const std::size_t chunk = static_cast<std::size_t>(layout.chunkSamples());
  for (int c = 0; c < 2; ++c) {
    const ml::MultiArray chunkMel = front.melSpectrogram(std::span<const float>(audio.data() + c * chunk, chunk));
    ml::MultiArray mel = ml::MultiArray::make({1, 128, layout.totalMelFrames()}, ml::DataType::float32);
    for (std::int64_t m = 0; m < 128; ++m) {
      for (std::int64_t f = 0; f < 9; ++f) mel.setValue({0, m, f}, cached.value({0, m, f}));
      for (std::int64_t f = 0; f < layout.chunkMelFrames; ++f) mel.setValue({0, m, 9 + f}, chunkMel.value({0, m, f}));
      const std::int64_t frames = chunkMel.shape()[2];
      for (std::int64_t f = 0; f < 9; ++f) cached.setValue({0, m, f}, chunkMel.value({0, m, frames - 9 + f}));
    }
    const int prompt = c == 0 ? 20 : 30;
    const std::vector<int> expected(codes.begin() + 14 * c, codes.begin() + 14 * (c + 1));

    const ml::DictionaryFeatureProvider outputs =
        kit.model(Kit::encoderRole)
            .prediction(ml::DictionaryFeatureProvider{{"mel", mel},
                                                      {"mel_length", int32Scalar(121)},
                                                      {"cache_channel", channel},
                                                      {"cache_time", time},
                                                      {"cache_len", length},
                                                      {"prompt_id", int32Scalar(prompt)}});
    const ml::MultiArray encoded = outputs.multiArray("encoded");
    ASSERT_EQ(encoded.shape(), (ml::Shape{1, layout.encoderDim, 14}));
    EXPECT_EQ(framesOf(encoded), expected) << c;
    EXPECT_EQ(encoded.value({0, 1, 5}), prompt);
    EXPECT_EQ(encoded.value({0, layout.encoderDim - 1, 4}), expected[4]);
    const ml::MultiArray projection = outputs.multiArray("encoder_proj");
    ASSERT_EQ(projection.shape(), (ml::Shape{1, 14, 640}));
    for (std::int64_t t = 0; t < 14; ++t) {
      EXPECT_EQ(projection.value({0, t, 0}), expected[static_cast<std::size_t>(t)]);
      EXPECT_EQ(projection.value({0, t, 639}), expected[static_cast<std::size_t>(t)]);
      EXPECT_EQ(projection.value({0, t, 1}), prompt);
    }
    channel = outputs.multiArray("cache_channel_out");
    time = outputs.multiArray("cache_time_out");
    length = outputs.multiArray("cache_len_out");

    const ml::DictionaryFeatureProvider stateful =
        kit.model(Kit::statefulEncoderRole)
            .prediction(ml::DictionaryFeatureProvider{{"mel", mel},
                                                      {"mel_length", int32Scalar(121)},
                                                      {"cache_len", statefulLength},
                                                      {"prompt_id", int32Scalar(prompt)}},
                        state);
    EXPECT_EQ(framesOf(stateful.multiArray("encoded")), expected) << c;
    EXPECT_FALSE(stateful.contains("cache_channel_out"));
    statefulLength = stateful.multiArray("cache_len_out");
  }
  EXPECT_EQ(channel.value(0), 2);
  EXPECT_EQ(time.value(0), 2);
  EXPECT_EQ(length.value(0), 3);
  EXPECT_EQ(state.tensor("cache_channel").value(0), 2);
  EXPECT_EQ(state.tensor("cache_time").value(0), 2);
  EXPECT_EQ(statefulLength.value(0), 3);

  // A prompt the model does not have fails, as an embedding lookup would.
  EXPECT_THROW(
      kit.model(Kit::encoderRole)
          .prediction(ml::DictionaryFeatureProvider{{"mel", ml::MultiArray::make({1, 128, 121}, ml::DataType::float32)},
                                                    {"mel_length", int32Scalar(121)},
                                                    {"cache_channel", channel},
                                                    {"cache_time", time},
                                                    {"cache_len", length},
                                                    {"prompt_id", int32Scalar(128)}}),
      ml::MLError);
}

// Every step model answers the script for (frame code, last token, prompt).
TEST(SyntheticMultilingualModels, StepModelsAnswerTheScriptWithTheChosenMargin) {
  const StreamingScript script = StreamingScript(ids::kBlank)
                                     .word(3, {ids::kGuten, ids::kTag})
                                     .onPrompt(30, 3, StreamingDecision{ids::kBonjour, 2.5f})
                                     .on(5, StreamingDecision{ids::kHello, std::nullopt, {{ids::kWorld, 7.0f}}});
  const Kit kit(script);
  const MultilingualLayout& layout = kit.layout();
  const ml::MultiArray h = zeroState(layout);
  const ml::MultiArray c = zeroState(layout);

  struct Case {
    int code;
    int prompt;
    int lastToken;
    int token;
    float margin;
  };
  const std::vector<Case> cases = {
      {3, 20, ids::kBlank, ids::kGuten, kMultilingualMargin},
      {3, 20, ids::kGuten, ids::kTag, kMultilingualMargin},
      {3, 20, ids::kTag, ids::kBlank, kMultilingualMargin},
      {3, 30, ids::kBlank, ids::kBonjour, 2.5f},
      {5, 20, ids::kBlank, ids::kHello, 1.0f},  // the second best at 7
      {0, 20, ids::kBlank, ids::kBlank, kMultilingualMargin},
  };
  const auto checkLogits = [&](const ml::MultiArray& logits, const Case& test, const std::string& role) {
    const std::vector<float> scores = logits.toFloatVector();
    ASSERT_EQ(scores.size(), static_cast<std::size_t>(layout.vocabSize + 1)) << role;
    const auto best = std::max_element(scores.begin(), scores.end());
    EXPECT_EQ(best - scores.begin(), test.token) << role << " code " << test.code;
    std::vector<float> rest = scores;
    rest.erase(rest.begin() + test.token);
    EXPECT_FLOAT_EQ(*best - *std::max_element(rest.begin(), rest.end()), test.margin) << role;
  };
  for (const Case& test : cases) {
    const ml::MultiArray encoder = kit.encodedFor({test.code}, test.prompt, 1);
    const ml::MultiArray projection = kit.projectionFor({test.code}, test.prompt, 1);
    const ml::DictionaryFeatureProvider step{
        {"token", int32Scalar(test.lastToken, {1, 1})}, {"token_length", int32Scalar(1)}, {"h_in", h}, {"c_in", c}};
    for (const std::string& role :
         {Kit::decoderJointRole, Kit::decoderJointArgmaxRole, Kit::decoderJointNoEncProjRole}) {
      ml::DictionaryFeatureProvider inputs = step;
      if (role == Kit::decoderJointNoEncProjRole) {
        inputs.set("encoder_proj", projection);
      } else {
        inputs.set("encoder", encoder);
      }
      const ml::DictionaryFeatureProvider out = kit.model(role).prediction(inputs);
      if (role == Kit::decoderJointArgmaxRole) {
        EXPECT_EQ(out.multiArray("token_id").value(0), test.token) << role;
      } else {
        checkLogits(out.multiArray("logits"), test, role);
      }
      EXPECT_EQ(predictorRuns(out.multiArray("h_out")), 1) << role;
      EXPECT_EQ(out.multiArray("c_out").value(0), test.lastToken) << role;
    }
    const ml::DictionaryFeatureProvider decoded = kit.model(Kit::decoderRole).prediction(step);
    const ml::MultiArray decoderOut = decoded.multiArray("decoder_out");
    ASSERT_EQ(decoderOut.shape(), (ml::Shape{1, 640, 1}));
    EXPECT_EQ(decoded.multiArray("c_out").value(0), test.lastToken);
    checkLogits(kit.model(Kit::jointRole)
                    .prediction(ml::DictionaryFeatureProvider{{"encoder", encoder}, {"decoder", decoderOut}})
                    .multiArray("logits"),
                test, Kit::jointRole);
  }

  // The batched joint decides each row; rows of zeros read as code 0.
  const std::vector<int> rows = {0, 3, 5, 0, 3};
  const ml::MultiArray batch = kit.projectionFor(rows, 30, 8);
  ml::MultiArray decoderStep = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
  decoderStep.fill(ids::kBlank);
  const ml::MultiArray logits =
      kit.model(Kit::jointBatchedRole)
          .prediction(ml::DictionaryFeatureProvider{{"encoder_proj", batch}, {"decoder", decoderStep}})
          .multiArray("logits");
  ASSERT_EQ(logits.shape(), (ml::Shape{1, 8, 1, layout.vocabSize + 1}));
  const std::vector<int> expected = {ids::kBlank,   ids::kBonjour, ids::kHello, ids::kBlank,
                                     ids::kBonjour, ids::kBlank,   ids::kBlank, ids::kBlank};
  for (std::int64_t k = 0; k < 8; ++k) {
    int best = 0;
    for (int v = 1; v <= layout.vocabSize; ++v) {
      if (logits.value({0, k, 0, v}) > logits.value({0, k, 0, best})) best = v;
    }
    EXPECT_EQ(best, expected[static_cast<std::size_t>(k)]) << k;
  }

  // A step cut from the wrong place fails loudly.
  ml::MultiArray torn = kit.encodedFor({3}, 20, 1);
  torn.setValue(layout.encoderDim - 1, 4);
  EXPECT_THROW(kit.model(Kit::decoderJointRole)
                   .prediction(ml::DictionaryFeatureProvider{{"token", int32Scalar(ids::kBlank, {1, 1})},
                                                             {"token_length", int32Scalar(1)},
                                                             {"h_in", h},
                                                             {"c_in", c},
                                                             {"encoder", torn}}),
               ml::MLError);
}

// Every layout loads through the model runtime, as bundles and as packages,
// and the folder's metadata and vocabulary read with the engine's readers.
TEST(SyntheticMultilingualModels, InstallsAnySubsetThatLoadsThroughTheRuntime) {
  MultilingualLayout layout;
  layout.chunkMelFrames = 56;
  layout.encoderProjection = false;
  for (const auto batchInput : {MultilingualLayout::BatchInput::fixed, MultilingualLayout::BatchInput::flexible,
                                MultilingualLayout::BatchInput::oneDimensional}) {
    layout.batchInput = batchInput;
    layout.batchFrames = 4;
    const Kit kit(StreamingScript(ids::kBlank), layout);
    test_support::TemporaryDirectory root;
    const std::filesystem::path compiled = kit.installVariant(
        root.path(), "latin",
        {{Kit::statefulEncoderRole, Kit::decoderRole, Kit::jointRole, Kit::jointBatchedRole}, {Kit::decoderJointRole}});
    ASSERT_EQ(compiled, root / "latin" / "560ms");
    const std::filesystem::path packaged = kit.install(
        root / "packages",
        {{}, {Kit::encoderRole, Kit::decoderJointArgmaxRole, Kit::decoderJointNoEncProjRole}, false, false});

    const ml::Model encoder = ml::Model::load(compiled / "encoder.mlmodelc");
    EXPECT_EQ(encoder.description().stateDescriptionsByName().size(), 2u);
    EXPECT_EQ(encoder.description().output("encoder_proj"), nullptr);
    EXPECT_EQ(encoder.description().output("encoded")->multiArrayConstraint->shape, (ml::Shape{1, 32, 7}));
    const ml::Model batched = ml::Model::load(compiled / "joint_noencproj_batched.mlmodelc");
    const ml::Shape batchShape = batched.description().input("encoder_proj")->multiArrayConstraint->shape;
    switch (batchInput) {
      case MultilingualLayout::BatchInput::fixed:
        EXPECT_EQ(batchShape, (ml::Shape{1, 4, 640}));
        break;
      case MultilingualLayout::BatchInput::flexible:
        EXPECT_EQ(batchShape, (ml::Shape{1, -1, 640}));
        break;
      case MultilingualLayout::BatchInput::oneDimensional:
        EXPECT_EQ(batchShape, (ml::Shape{2560}));
        break;
    }
    for (const char* bundle : {"decoder.mlmodelc", "joint.mlmodelc"})
      EXPECT_NO_THROW(ml::Model::load(compiled / bundle));
    EXPECT_NO_THROW(ml::Model::compileAndLoad(compiled / "decoder_joint.mlpackage"));
    for (const char* package :
         {"encoder.mlpackage", "decoder_joint_argmax.mlpackage", "decoder_joint_noencproj.mlpackage"}) {
      const ml::Model model = ml::Model::compileAndLoad(packaged / package);
      EXPECT_EQ(model.description().states.empty(), true) << package;
    }
    EXPECT_FALSE(std::filesystem::exists(packaged / "metadata.json"));

    const kestrelvox::NemotronMultilingualStreamingConfig config(compiled / "metadata.json");
    EXPECT_EQ(config.chunkMelFrames, 56);
    EXPECT_EQ(config.chunkMs, 560);
    EXPECT_EQ(config.totalMelFrames, 65);
    EXPECT_EQ(config.blankIdx, ids::kBlank);
    EXPECT_EQ(config.encoderDim, 32);
    EXPECT_EQ(config.cacheChannelShape, layout.cacheChannelShape);
    EXPECT_EQ(config.defaultPromptId, 100);
    EXPECT_EQ(config.promptId("de-AT"), 20);
    const kestrelvox::NemotronMultilingualTokenizer tokenizer(compiled / "tokenizer.json", config.langTagTokenIds);
    EXPECT_EQ(tokenizer.langTagTokenId("de"), ids::kTagDe);
    const std::vector<std::int64_t> spoken = {ids::kTagDe, ids::kGuten, ids::kTag, ids::kPeriod};
    EXPECT_EQ(tokenizer.decode(spoken), (kestrelvox::NemotronMultilingualDecoded{"Guten Tag.", "de"}));
    EXPECT_EQ(*tokenizer.rawToken(ids::kBlank), "<blank>");
  }
  EXPECT_THROW(Kit(StreamingScript(7)), std::invalid_argument);
}

}  // namespace
}  // namespace test_support::streaming
