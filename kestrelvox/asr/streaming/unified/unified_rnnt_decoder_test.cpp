#include "kestrelvox/asr/streaming/unified/unified_rnnt_decoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/streaming/synthetic_unified.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Emission = UnifiedRnntDecoder::Emission;
using test_support::streaming::kUnifiedBlank;
using test_support::streaming::predictorRuns;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticUnifiedModels;
using test_support::streaming::UnifiedLayout;

const UnifiedConfig kDecoderConfig{70, 13, 13, 16000, 1280, 128, 2, 640, kUnifiedBlank, 10};

// Frames of code 1 say 10, of code 2 say 20 21, of code 3 say 30.
StreamingScript unifiedDecoderWordsScript() { return StreamingScript(kUnifiedBlank).word(1, {10}).word(2, {20, 21}).word(3, {30}); }

Emission emission(int token, std::int64_t frame) {
  return {token, frame, SyntheticUnifiedModels::tokenProbability(token)};
}

UnifiedRnntDecoder decoderFor(const SyntheticUnifiedModels& kit, UnifiedConfig config = kDecoderConfig) {
  return UnifiedRnntDecoder(kit.decoder(), kit.joint(), config);
}

TEST(UnifiedRnntDecoder, DecodesTheRangeWithTheCallersFrameOffset) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  UnifiedRnntDecoder decoder = decoderFor(kit);
  // Frame 0 is blank at its first decision; a word held over two frames is
  // said once.
  const ml::MultiArray encoded = kit.encoderOutput({0, 1, 1, 2, 0, 3}, 6);
  EXPECT_EQ(decoder.decode(encoded, {0, 5}, 100),
            (std::vector<Emission>{emission(10, 101), emission(20, 103), emission(21, 103)}));
  // One joint decision per frame and token (8), one predictor run per token
  // and one to start with (4).
  EXPECT_EQ(kit.jointProgram().callCount(), 8);
  EXPECT_EQ(kit.decoderProgram().callCount(), 4);
  EXPECT_EQ(decoder.lastToken(), 21);

  // The next call goes on from 21.
  EXPECT_EQ(decoder.decode(encoded, {5, 6}, 100), (std::vector<Emission>{emission(30, 105)}));
}

TEST(UnifiedRnntDecoder, AnEmptyRangeRunsThePredictorOnceAndKeepsTheState) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  UnifiedRnntDecoder decoder = decoderFor(kit);
  decoder.decode(kit.encoderOutput({1}, 1), {0, 1}, 0);
  const ml::MultiArray h = decoder.hState(), c = decoder.cState();
  const int predictor = kit.decoderProgram().callCount(), joint = kit.jointProgram().callCount();

  EXPECT_TRUE(decoder.decode(kit.encoderOutput({1, 2}, 2), {1, 1}, 0).empty());
  EXPECT_EQ(kit.decoderProgram().callCount(), predictor + 1);
  EXPECT_EQ(kit.jointProgram().callCount(), joint);
  EXPECT_EQ(decoder.hState(), h);
  EXPECT_EQ(decoder.cState(), c);
  EXPECT_EQ(decoder.lastToken(), 10);
}

TEST(UnifiedRnntDecoder, EmitsAtMostMaxSymbolsPerFrame) {
  // Code 1 never says blank: 100 after anything, then 101 after 100, ...
  StreamingScript script(kUnifiedBlank);
  script.on(1, {100});
  for (int token = 100; token < 130; ++token) script.on(1, token, {token + 1});
  const SyntheticUnifiedModels kit(script);
  UnifiedRnntDecoder decoder = decoderFor(kit);

  const std::vector<Emission> emissions = decoder.decode(kit.encoderOutput({1, 1}, 2), {0, 2}, 0);
  std::vector<Emission> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(emission(100 + i, i / 10));
  // The second frame starts from the tenth token's prediction output (109).
  EXPECT_EQ(emissions, expected);
  EXPECT_EQ(kit.jointProgram().callCount(), 20);  // no blank decision closes a full frame
  // Stored: the last token and the state before it was fed (blank and
  // 100 to 118 went through the predictor).
  EXPECT_EQ(decoder.lastToken(), 119);
  EXPECT_EQ(predictorRuns(decoder.hState()), 20);
  EXPECT_EQ(decoder.cState().value(0), 118);

  // With no symbols allowed, no joint decision runs.
  UnifiedConfig none = kDecoderConfig;
  none.maxSymbolsPerFrame = 0;
  UnifiedRnntDecoder silent = decoderFor(kit, none);
  EXPECT_TRUE(silent.decode(kit.encoderOutput({1, 1}, 2), {0, 2}, 0).empty());
  EXPECT_EQ(kit.jointProgram().callCount(), 20);
}

TEST(UnifiedRnntDecoder, SplitRangesDecodeAsOne) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  const ml::MultiArray encoded = kit.encoderOutput({1, 0, 2, 2, 1, 3, 0, 1, 2, 0}, 10);
  UnifiedRnntDecoder whole = decoderFor(kit);
  UnifiedRnntDecoder split = decoderFor(kit);
  const std::vector<Emission> once = whole.decode(encoded, {0, 10}, 40);
  std::vector<Emission> twice = split.decode(encoded, {0, 5}, 40);
  const std::vector<Emission> second = split.decode(encoded, {5, 10}, 40);
  twice.insert(twice.end(), second.begin(), second.end());

  EXPECT_EQ(once, (std::vector<Emission>{emission(10, 40), emission(20, 42), emission(21, 42), emission(10, 44),
                                         emission(30, 45), emission(10, 47), emission(20, 48), emission(21, 48)}));
  EXPECT_EQ(twice, once);
  EXPECT_EQ(split.lastToken(), whole.lastToken());
  EXPECT_EQ(split.hState().toDoubleVector(), whole.hState().toDoubleVector());
  EXPECT_EQ(split.cState().toDoubleVector(), whole.cState().toDoubleVector());
}

TEST(UnifiedRnntDecoder, ResetStartsFromTheBlankWithZeroState) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  UnifiedRnntDecoder decoder = decoderFor(kit);
  EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
  EXPECT_EQ(decoder.hState().shape(), (ml::Shape{2, 1, 640}));
  decoder.decode(kit.encoderOutput({1, 2}, 2), {0, 2}, 0);
  ASSERT_NE(decoder.lastToken(), kUnifiedBlank);

  decoder.reset();
  EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
  const std::size_t before = kit.decoderProgram().calls().size();
  EXPECT_EQ(decoder.decode(kit.encoderOutput({2}, 1), {0, 1}, 0),
            (std::vector<Emission>{emission(20, 0), emission(21, 0)}));
  const auto first = kit.decoderProgram().calls().at(before);
  EXPECT_EQ(first.values.at("targets"), std::vector<double>{kUnifiedBlank});
  EXPECT_EQ(first.values.at("target_length"), std::vector<double>{1});
  EXPECT_EQ(first.values.at("h_in"), std::vector<double>(2 * 640, 0.0));
  EXPECT_EQ(first.values.at("c_in"), std::vector<double>(2 * 640, 0.0));
}

TEST(UnifiedRnntDecoder, AJointDecisionWithoutProbabilityStillEmits) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript(), {}, {.tokenProbOutput = false});
  UnifiedRnntDecoder decoder = decoderFor(kit);
  EXPECT_EQ(decoder.decode(kit.encoderOutput({1}, 1), {0, 1}, 0), (std::vector<Emission>{{10, 0, 0.0f}}));
}

TEST(UnifiedRnntDecoder, AFailedCallLeavesTheStateForARetry) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  UnifiedRnntDecoder decoder = decoderFor(kit);
  decoder.decode(kit.encoderOutput({1}, 1), {0, 1}, 0);
  const ml::MultiArray h = decoder.hState(), c = decoder.cState();

  // The third joint decision (the first of the second frame) fails after
  // 30 was emitted in the first.
  const ml::MultiArray encoded = kit.encoderOutput({3, 2}, 2);
  kit.jointProgram().failOnCall(kit.jointProgram().callCount() + 3);
  EXPECT_THROW(decoder.decode(encoded, {0, 2}, 0), ml::MLError);
  EXPECT_EQ(decoder.lastToken(), 10);
  EXPECT_EQ(decoder.hState(), h);
  EXPECT_EQ(decoder.cState(), c);

  EXPECT_EQ(decoder.decode(encoded, {0, 2}, 0),
            (std::vector<Emission>{emission(30, 0), emission(20, 1), emission(21, 1)}));
}

TEST(UnifiedRnntDecoder, ReadsOutputsThroughTheirElementTypesAndStrides) {
  const std::vector<int> codes = {1, 0, 2, 3};
  const std::vector<Emission> expected = {emission(10, 0), emission(20, 2), emission(21, 2), emission(30, 3)};
  {
    const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
    for (const ml::MultiArray& encoded :
         {kit.encoderOutput(codes, 4, true), kit.encoderOutput(codes, 4).converted(ml::DataType::float16)}) {
      UnifiedRnntDecoder decoder = decoderFor(kit);
      EXPECT_EQ(decoder.decode(encoded, {0, 4}, 0), expected) << encoded.debugDescription();
    }
  }
  // Float16 and padded outputs of the predictor and the joint decision, and
  // a token id given as a float.
  UnifiedLayout floatTokens;
  floatTokens.tokenIdType = ml::DataType::float32;
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript(), {}, floatTokens);
  for (const bool float16 : {true, false}) {
    for (auto* program : {&kit.decoderProgram(), &kit.jointProgram()}) {
      program->setFloat16Outputs(float16);
      program->setStridedOutputs(!float16);
    }
    UnifiedRnntDecoder decoder = decoderFor(kit);
    const std::vector<Emission> emissions = decoder.decode(kit.encoderOutput(codes, 4), {0, 4}, 0);
    ASSERT_EQ(emissions.size(), expected.size()) << float16;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(emissions[i].token, expected[i].token);
      EXPECT_EQ(emissions[i].frame, expected[i].frame);
      EXPECT_NEAR(emissions[i].prob, expected[i].prob, 1e-3) << float16;
    }
    EXPECT_EQ(decoder.hState().dataType(), ml::DataType::float32);
    EXPECT_EQ(predictorRuns(decoder.hState()), 4);
  }
}

// The joint decides inside the model: a NaN in the decoder step it is
// given showed in no token id, and a NaN token_prob became the emission's
// confidence. Both are refused by name and the state stays as it was.
TEST(UnifiedRnntDecoder, NonFiniteOutputsFailNamingThem) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  const struct {
    test_support::ml::ProgrammaticModel* program;
    const char* output;
    std::int64_t index;
    const char* message;
  } cases[] = {
      {&kit.decoderProgram(), "decoder", 9, "Unified decoder output decoder holds a value that is not finite at index 9"},
      {&kit.jointProgram(), "token_prob", 0,
       "Unified joint decision output token_prob holds a value that is not finite at index 0"},
  };
  for (const auto& c : cases) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      c.program->overwriteOutputElement(c.output, c.index, bad);
      UnifiedRnntDecoder decoder = decoderFor(kit);
      try {
        decoder.decode(kit.encoderOutput({1, 2}, 2), {0, 2}, 0);
        ADD_FAILURE() << c.output << " " << bad << ": no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.payload(), c.message) << bad;
      }
      EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
      c.program->reset();
    }
  }
}

TEST(UnifiedRnntDecoder, ReportsWhatItCannotRead) {
  const SyntheticUnifiedModels kit(unifiedDecoderWordsScript());
  const auto expectFailure = [&](const ml::MultiArray& encoded, UnifiedRnntDecoder::FrameRange range,
                                 const std::string& message) {
    UnifiedRnntDecoder decoder = decoderFor(kit);
    try {
      decoder.decode(encoded, range, 0);
      ADD_FAILURE() << "no error: " << message;
    } catch (const ASRError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("ASR processing failed: " + message, 0), 0u) << error.what();
    } catch (const ml::MLError& error) {
      // The runtime's, for an output the model left out.
      EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
  };
  const ml::MultiArray encoded = kit.encoderOutput({1, 2}, 2);
  const std::string notProduced = ".mlmodelc: the prediction did not produce output '";
  for (const std::string output : {"decoder", "h_out", "c_out"}) {
    kit.decoderProgram().omitOutput(output);
    expectFailure(encoded, {0, 2}, "Model decoder" + notProduced + output + "'");
    kit.decoderProgram().reset();
  }
  kit.jointProgram().omitOutput("token_id");
  expectFailure(encoded, {0, 2}, "Model joint_decision" + notProduced + "token_id'");
  kit.jointProgram().reset();

  expectFailure(encoded, {0, 3}, "Unified decoder cannot decode frames [0, 3)");
  expectFailure(encoded, {-1, 1}, "Unified decoder cannot decode frames");
  expectFailure(encoded, {2, 1}, "Unified decoder cannot decode frames");
  expectFailure(ml::MultiArray::make({1024, 2}, ml::DataType::float32), {0, 1}, "Unified decoder expects");
  expectFailure(ml::MultiArray(), {0, 0}, "Unified decoder expects");

  UnifiedConfig wide = kDecoderConfig;
  wide.blankIdx = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  EXPECT_THROW(decoderFor(kit, wide), std::invalid_argument);
  UnifiedConfig negative = kDecoderConfig;
  negative.maxSymbolsPerFrame = -1;
  EXPECT_THROW(decoderFor(kit, negative), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
