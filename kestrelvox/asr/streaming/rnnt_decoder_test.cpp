#include "kestrelvox/asr/streaming/rnnt_decoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/streaming/synthetic_eou.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::streaming::EouLayout;
using test_support::streaming::kEouBlank;
using test_support::streaming::kEouToken;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticEouModels;

// Frames of code 1 say 10, of code 2 say 20, of code 3 end the utterance.
StreamingScript eouWordsScript() { return StreamingScript(kEouBlank).word(1, {10}).word(2, {20}).on(3, {kEouToken}); }

// Runs the decoder on the reference path or the fused path.
class RnntDecoderTest : public ::testing::TestWithParam<bool> {
 protected:
  bool fused() const { return GetParam(); }
  RnntDecoder decoderFor(const SyntheticEouModels& kit) const {
    return RnntDecoder(kit.decoder(), kit.joint(), fused() ? std::optional<ml::Model>(kit.fused()) : std::nullopt);
  }
  // The program that decides each step, and the one that runs the predictor.
  test_support::ml::ProgrammaticModel& stepProgram(const SyntheticEouModels& kit) const {
    return fused() ? kit.fusedProgram() : kit.jointProgram();
  }
  test_support::ml::ProgrammaticModel& predictorProgram(const SyntheticEouModels& kit) const {
    return fused() ? kit.fusedProgram() : kit.decoderProgram();
  }
};

TEST_P(RnntDecoderTest, DecodesTheFramesBetweenSkipAndTheValidLength) {
  const SyntheticEouModels kit(eouWordsScript());
  RnntDecoder decoder = decoderFor(kit);
  const ml::MultiArray encoded = kit.encoderOutput({1, 0, 2, 2}, 4);

  struct Case {
    int skipFrames;
    std::optional<int> validOutLen;
    std::vector<int> tokens;
    std::vector<int> frames;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {10, 20}, {0, 2}},  // a word held over two frames is said once
      {0, 100, {10, 20}, {0, 2}},          {0, 2, {10}, {0}}, {2, std::nullopt, {20}, {2}}, {0, 0, {}, {}},
      {4, std::nullopt, {}, {}},           {3, 2, {}, {}},
  };
  for (const Case& c : cases) {
    decoder.resetState();
    const int stepsBefore = stepProgram(kit).callCount();
    const DecodeResult result = decoder.decodeWithEOU(encoded, 0, c.skipFrames, c.validOutLen);
    EXPECT_EQ(result, (DecodeResult{c.tokens, c.frames, false})) << c.skipFrames;
    if (c.tokens.empty()) {
      EXPECT_EQ(stepProgram(kit).callCount(), stepsBefore) << "no model runs";
    }
  }
  // The frame base is the caller's: an offset changes nothing.
  decoder.resetState();
  EXPECT_EQ(decoder.decodeWithEOU(encoded, 7), (DecodeResult{{10, 20}, {0, 2}, false}));
}

TEST_P(RnntDecoderTest, StopsAtTheEndOfUtteranceToken) {
  const SyntheticEouModels kit(eouWordsScript());
  RnntDecoder decoder = decoderFor(kit);

  // Tokens before the end of the utterance come back with it; the frames
  // after it are not decoded.
  int steps = stepProgram(kit).callCount();
  EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({1, 2, 3, 1}, 4)), (DecodeResult{{10, 20}, {0, 1}, true}));
  EXPECT_EQ(stepProgram(kit).callCount() - steps, 5);  // 10, blank, 20, blank, end
  EXPECT_EQ(decoder.lastToken(), 20);

  // At the first step: nothing emitted and the state as it was.
  const ml::MultiArray h = decoder.hState();
  const ml::MultiArray c = decoder.cState();
  steps = stepProgram(kit).callCount();
  EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({3, 1}, 2)), (DecodeResult{{}, {}, true}));
  EXPECT_EQ(stepProgram(kit).callCount() - steps, 1);
  EXPECT_EQ(decoder.lastToken(), 20);
  EXPECT_EQ(decoder.hState(), h);
  EXPECT_EQ(decoder.cState(), c);
}

TEST_P(RnntDecoderTest, EmitsAtMostTwoTokensPerFrame) {
  // Code 1 would go on saying 10, 11, 12 ...
  const StreamingScript script = StreamingScript(kEouBlank).on(1, {10}).on(1, 10, {11}).on(1, 11, {12}).word(2, {20});
  const SyntheticEouModels kit(script);
  RnntDecoder decoder = decoderFor(kit);
  EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({1, 2}, 2)), (DecodeResult{{10, 11, 20}, {0, 0, 1}, false}));
}

TEST_P(RnntDecoderTest, CarriesTheStateAcrossCallsUntilReset) {
  const SyntheticEouModels kit(eouWordsScript());
  RnntDecoder decoder = decoderFor(kit);
  EXPECT_EQ(decoder.lastToken(), kEouBlank);
  decoder.decodeWithEOU(kit.encoderOutput({1, 2}, 2));
  // The state adopted with each token is the predictor's after the token
  // before it: two runs, the last on 10; 20 is the next input.
  EXPECT_EQ(test_support::streaming::predictorRuns(decoder.hState()), 2);
  EXPECT_EQ(decoder.cState().value(0), 10);
  EXPECT_EQ(decoder.lastToken(), 20);

  // The next call continues from 20: code 2 after 20 is blank.
  EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({2}, 1)), (DecodeResult{}));

  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), kEouBlank);
  const std::size_t callsBefore = predictorProgram(kit).calls().size();
  EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({2}, 1)), (DecodeResult{{20}, {0}, false}));
  const auto first = predictorProgram(kit).calls().at(callsBefore);
  EXPECT_EQ(first.values.at("targets"), std::vector<double>{kEouBlank});
  EXPECT_EQ(first.values.at("h_in"), std::vector<double>(640, 0.0));
  EXPECT_EQ(first.values.at("c_in"), std::vector<double>(640, 0.0));
}

TEST_P(RnntDecoderTest, ReadsPaddedAndFloat16Outputs) {
  const SyntheticEouModels kit(eouWordsScript());
  const DecodeResult expected{{10, 20, 10}, {0, 2, 3}, false};
  const std::vector<int> codes = {1, 0, 2, 1};
  for (const ml::MultiArray& encoded :
       {kit.encoderOutput(codes, 4, true), kit.encoderOutput(codes, 4).converted(ml::DataType::float16)}) {
    for (auto* program : {&kit.decoderProgram(), &kit.jointProgram(), &kit.fusedProgram()}) {
      program->setFloat16Outputs(true);
      program->setStridedOutputs(encoded.dataType() == ml::DataType::float32);
    }
    RnntDecoder decoder = decoderFor(kit);
    EXPECT_EQ(decoder.decodeWithEOU(encoded), expected) << encoded.debugDescription();
    EXPECT_EQ(decoder.hState().dataType(), ml::DataType::float32);
    EXPECT_EQ(test_support::streaming::predictorRuns(decoder.hState()), 3);
  }
}

TEST_P(RnntDecoderTest, AFailedCallLeavesTheStateForARetry) {
  const SyntheticEouModels kit(eouWordsScript());
  RnntDecoder decoder = decoderFor(kit);
  decoder.decodeWithEOU(kit.encoderOutput({1}, 1));
  const ml::MultiArray h = decoder.hState();
  const ml::MultiArray c = decoder.cState();

  // The third step (code 1 after 20, in the second frame) fails, after 20
  // was emitted in the first.
  stepProgram(kit).failOnCall(stepProgram(kit).callCount() + 3);
  const ml::MultiArray encoded = kit.encoderOutput({2, 1}, 2);
  EXPECT_THROW(decoder.decodeWithEOU(encoded), ml::MLError);
  EXPECT_EQ(decoder.lastToken(), 10);
  EXPECT_EQ(decoder.hState(), h);
  EXPECT_EQ(decoder.cState(), c);

  EXPECT_EQ(decoder.decodeWithEOU(encoded), (DecodeResult{{20, 10}, {0, 1}, false}));
  EXPECT_EQ(test_support::streaming::predictorRuns(decoder.hState()), 3);
}

TEST_P(RnntDecoderTest, NamesAMissingOutput) {
  const SyntheticEouModels kit(eouWordsScript());
  const std::vector<std::pair<test_support::ml::ProgrammaticModel*, std::string>> faults =
      fused()
          ? std::vector<std::pair<test_support::ml::ProgrammaticModel*, std::string>>{{&kit.fusedProgram(), "token_id"},
                                                                                      {&kit.fusedProgram(), "h_out"},
                                                                                      {&kit.fusedProgram(), "c_out"}}
          : std::vector<std::pair<test_support::ml::ProgrammaticModel*, std::string>>{
                {&kit.decoderProgram(), "decoder"},
                {&kit.decoderProgram(), "h_out"},
                {&kit.decoderProgram(), "c_out"},
                {&kit.jointProgram(), "token_id"}};
  // The runtime refuses the prediction, naming the model and the output.
  for (const auto& [program, name] : faults) {
    program->omitOutput(name);
    const std::string bundle = program == &kit.fusedProgram()    ? SyntheticEouModels::fusedRole
                               : program == &kit.jointProgram() ? SyntheticEouModels::jointRole
                                                                : SyntheticEouModels::decoderRole;
    RnntDecoder decoder = decoderFor(kit);
    try {
      decoder.decodeWithEOU(kit.encoderOutput({1}, 1));
      ADD_FAILURE() << "no error without " << name;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(std::string(error.what()),
                "Model " + bundle + ".mlmodelc: the prediction did not produce output '" + name + "'");
    }
    program->reset();
  }
  RnntDecoder decoder = decoderFor(kit);
  EXPECT_THROW(decoder.decodeWithEOU(ml::MultiArray::make({4, 4}, ml::DataType::float32)), ASRError);
}

// The joint decides inside the model: a NaN in the decoder step it is given,
// or in a state that decides every later step, showed in no token id, and
// the window came out as plausible tokens. Each is refused by name; the
// state of the last good call is kept.
TEST_P(RnntDecoderTest, NonFiniteDecoderOutputsFailNamingThem) {
  const SyntheticEouModels kit(eouWordsScript());
  test_support::ml::ProgrammaticModel& decoding = fused() ? kit.fusedProgram() : kit.decoderProgram();
  std::vector<std::pair<std::string, std::int64_t>> faults = {{"h_out", 3}, {"c_out", 639}};
  if (!fused()) faults.emplace_back("decoder", 7);
  for (const auto& [name, index] : faults) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(name + " " + std::to_string(bad));
      RnntDecoder decoder = decoderFor(kit);
      decoding.overwriteOutputElement(name, index, bad);
      try {
        decoder.decodeWithEOU(kit.encoderOutput({1}, 1));
        ADD_FAILURE() << "no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.payload(),
                  "RNNT decoder output " + name + " holds a value that is not finite at index " + std::to_string(index));
      }
      EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
      decoding.reset();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RnntDecoderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "fused" : "reference"; });

TEST(RnntDecoder, PassesTheDecoderOutputOnOrTakesItsLastStep) {
  struct Case {
    EouLayout layout;
    ml::Shape jointInput;
  };
  EouLayout single, rank2, three;
  rank2.rank2Decoder = true;
  three.decoderSteps = 3;  // the earlier steps hold NaN, which the joint refuses
  for (const Case& c : {Case{single, {1, 640, 1}}, Case{rank2, {1, 640}}, Case{three, {1, 640, 1}}}) {
    const SyntheticEouModels kit(eouWordsScript(), {}, c.layout);
    RnntDecoder decoder(kit.decoder(), kit.joint());
    EXPECT_EQ(decoder.decodeWithEOU(kit.encoderOutput({1, 2}, 2)), (DecodeResult{{10, 20}, {0, 1}, false}));
    const auto calls = kit.jointProgram().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().inputs.multiArray("decoder_step").shape(), c.jointInput);
  }
}

}  // namespace
}  // namespace kestrelvox
