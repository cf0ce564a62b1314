#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ml/ml_error.h"
#include "test_support/streaming/synthetic_unified.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

ml::MultiArray array() { return ml::MultiArray::make({1}, ml::DataType::float32); }

struct Expectation {
  std::string name;
  // The array the name must give; a null handle for no value.
  ml::MultiArray value;
};

void expectAnswers(const ml::FeatureProvider& provider, const std::set<std::string>& names,
                   const std::vector<Expectation>& expectations) {
  EXPECT_EQ(provider.featureNames(), names);
  for (const Expectation& e : expectations) {
    const auto value = provider.featureValue(e.name);
    if (e.value) {
      ASSERT_TRUE(value.has_value()) << e.name;
      EXPECT_EQ(value->multiArrayValue(), e.value) << e.name;
    } else {
      EXPECT_FALSE(value.has_value()) << "'" << e.name << "' is not an input";
    }
  }
}

TEST(UnifiedFeatureProviders, AnswerTheirOwnNamesAndNoOthers) {
  const ml::MultiArray mel = array(), melLength = array();
  expectAnswers(
      UnifiedEncoderFeatureProvider(mel, melLength), {"mel", "mel_length"},
      {{"mel", mel}, {"mel_length", melLength}, {"abc", {}}, {"", {}}, {"mel_lengths", {}}, {"audio_signal", {}}});

  const ml::MultiArray h = array(), c = array(), targets = array(), targetLength = array();
  expectAnswers(UnifiedDecoderFeatureProvider(h, c, targets, targetLength),
                {"targets", "target_length", "h_in", "c_in"},
                {{"targets", targets},
                 {"target_length", targetLength},
                 {"h_in", h},
                 {"c_in", c},
                 {"h_ix", {}},
                 {"x_in", {}},
                 {"h_out", {}},
                 {"targetz", {}},
                 {"decoder_steps", {}},  // 13 characters, like "target_length"
                 {"", {}}});

  const ml::MultiArray encoderStep = array(), decoderStep = array();
  expectAnswers(UnifiedJointDecisionFeatureProvider(encoderStep, decoderStep), {"encoder_step", "decoder_step"},
                {{"encoder_step", encoderStep},
                 {"decoder_step", decoderStep},
                 {"encoder", {}},
                 {"e", {}},
                 {"", {}},
                 {"decoder", {}},
                 {"targets", {}}});
}

TEST(UnifiedFeatureProviders, AModelAskingForAnotherInputFindsItMissing) {
  // Handed to the wrong model, a provider does not pass its arrays off as
  // that model's inputs.
  using test_support::streaming::StreamingScript;
  const test_support::streaming::SyntheticUnifiedModels kit{StreamingScript(test_support::streaming::kUnifiedBlank)};
  const UnifiedJointDecisionFeatureProvider inputs(ml::MultiArray::make({1, 1024, 1}, ml::DataType::float32),
                                                   ml::MultiArray::make({1, 640, 1}, ml::DataType::float32));
  try {
    kit.decoder().prediction(inputs);
    ADD_FAILURE() << "the decoder ran on the joint decision's inputs";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::missingFeature) << error.what();
  }
}

}  // namespace
}  // namespace kestrelvox
