#include "kestrelvox/asr/parakeet/tdt_model_inference.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/parakeet/encoder_frame_view.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace tml = test_support::ml;

// Runs `body` and returns the processing-failure message it throws ("" when none).
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    return error.payload();
  } catch (const ml::MLError& error) {
    // The runtime's: an output the prediction left out.
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    return error.what();
  }
  return "";
}

// An encoder output whose frame f holds f + 1 + k / 1000 at hidden index k.
ml::MultiArray numberedEncoder(const ml::Shape& shape, const ml::Strides& strides, int hiddenAxis) {
  ml::MultiArray array = ml::MultiArray::make(shape, ml::DataType::float32, strides);
  const int timeAxis = 3 - hiddenAxis;
  for (std::int64_t f = 0; f < shape[static_cast<std::size_t>(timeAxis)]; ++f) {
    for (std::int64_t k = 0; k < shape[static_cast<std::size_t>(hiddenAxis)]; ++k) {
      std::int64_t index[3] = {0, 0, 0};
      index[hiddenAxis] = k;
      index[timeAxis] = f;
      array.setValue(std::span<const std::int64_t>(index, 3),
                     static_cast<double>(f + 1) + static_cast<double>(k) / 1000.0);
    }
  }
  return array;
}

TEST(EncoderFrameView, ReadsEitherLayoutAndLimitsFrames) {
  struct Case {
    ml::Shape shape;
    int validLength;
    int count;
    int hiddenAxis;
  };
  const Case cases[] = {
      {{1, 1024, 188}, 200, 188, 1},
      {{1, 1024, 188}, 100, 100, 1},
      {{1, 188, 1024}, 188, 188, 2},
      {{1, 1024, 1024}, 5, 5, 1},
  };
  for (const Case& c : cases) {
    const EncoderFrameView view(ml::MultiArray::make(c.shape, ml::DataType::float32), c.validLength, 1024);
    EXPECT_EQ(view.count, c.count) << ml::formatShape(c.shape);
    EXPECT_EQ(view.hiddenAxis, c.hiddenAxis) << ml::formatShape(c.shape);
    EXPECT_EQ(view.timeAxis, 3 - c.hiddenAxis);
  }
}

TEST(EncoderFrameView, RejectsWhatItCannotRead) {
  auto make = [](ml::Shape shape, ml::DataType type = ml::DataType::float32) {
    return ml::MultiArray::make(shape, type);
  };
  EXPECT_EQ(failureOf([&] { EncoderFrameView(make({1, 1024}), 10, 1024); }), "Invalid encoder output shape: [1, 1024]");
  EXPECT_EQ(failureOf([&] { EncoderFrameView(make({2, 1024, 188}), 10, 1024); }), "Unsupported batch dimension: 2");
  EXPECT_EQ(failureOf([&] {
              EncoderFrameView(make({1, 512, 188}), 10, 1024);
            }),
            "Encoder hidden size mismatch: [1, 512, 188], expected 1024");
  EXPECT_EQ(failureOf([&] { EncoderFrameView(make({1, 1024, 188}), 0, 1024); }), "Encoder output has no frames");
  EXPECT_EQ(failureOf([&] {
              EncoderFrameView(make({1, 1024, 188}, ml::DataType::float16), 10, 1024);
            }),
            "Unsupported encoder output type: float16");
  const EncoderFrameView view(make({1, 8, 4}), 3, 8);
  float destination[8];
  EXPECT_EQ(failureOf([&] { view.copyFrame(3, destination, 1); }), "Encoder frame index out of range: 3");
  EXPECT_EQ(failureOf([&] { view.copyFrame(-1, destination, 1); }), "Encoder frame index out of range: -1");
  EXPECT_EQ(failureOf([&] { view.copyFrame(0, destination, 1LL << 40); }),
            "Destination stride exceeds supported range");
}

TEST(EncoderFrameView, CopiesFramesFromPaddedAndTimeMajorLayouts) {
  struct Case {
    ml::Shape shape;
    ml::Strides strides;
    int hiddenAxis;
  };
  const Case cases[] = {
      {{1, 8, 5}, {8 * 16, 16, 1}, 1},  // hidden-major, padded rows
      {{1, 5, 8}, {5 * 24, 24, 1}, 2},  // time-major, padded rows
      {{1, 5, 8}, {40, 8, 1}, 2},       // time-major, dense: a contiguous copy
  };
  for (const Case& c : cases) {
    const EncoderFrameView view(numberedEncoder(c.shape, c.strides, c.hiddenAxis), 5, 8);
    // Into a padded [1, 8, 1] step, as the decoder does.
    const ml::MultiArray step = ANEMemoryUtils::createAlignedArray({1, 8, 1}, ml::DataType::float32, true);
    view.copyFrame(3, step.dataAs<float>(), step.strides()[1]);
    for (std::int64_t k = 0; k < 8; ++k) {
      EXPECT_FLOAT_EQ(static_cast<float>(step.value({0, k, 0})), 4.0f + static_cast<float>(k) / 1000.0f)
          << ml::formatShape(c.strides) << " " << k;
    }
  }
}

// Hidden-major outputs are read through a transposed copy made in tiles of
// hidden values: a size that is not a whole number of tiles, every value.
TEST(EncoderFrameView, HiddenMajorFramesComeOutWholeAcrossTiles) {
  const EncoderFrameView view(numberedEncoder({1, 40, 6}, {240, 6, 1}, 1), 5, 40);
  std::vector<float> frame(40);
  for (int f = 0; f < 5; ++f) {
    view.copyFrame(f, frame.data(), 1);
    for (int k = 0; k < 40; ++k) {
      EXPECT_FLOAT_EQ(frame[static_cast<std::size_t>(k)], static_cast<float>(f + 1) + static_cast<float>(k) / 1000.0f)
          << f << " " << k;
    }
  }
}

TEST(NormalizeDecoderProjection, AcceptsBothLayoutsAndChecksShapes) {
  for (const ml::Shape& shape : {ml::Shape{1, 1, 640}, ml::Shape{1, 640, 1}}) {
    ml::MultiArray projection = ml::MultiArray::make(shape, ml::DataType::float32);
    for (std::int64_t i = 0; i < 640; ++i) projection.setValue(i, static_cast<double>(i));
    const ml::MultiArray step = TdtModelInference::normalizeDecoderProjection(projection);
    EXPECT_EQ(step.shape(), (ml::Shape{1, 640, 1}));
    EXPECT_EQ(step.value({0, 639, 0}), 639.0) << ml::formatShape(shape);
    // Into a given destination: the same array comes back.
    const ml::MultiArray destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, ml::DataType::float32, true);
    EXPECT_TRUE(TdtModelInference::normalizeDecoderProjection(projection, destination) == destination);
    EXPECT_EQ(destination.value({0, 17, 0}), 17.0);
  }
  auto project = [](ml::Shape shape, ml::DataType type = ml::DataType::float32,
                    std::optional<ml::MultiArray> destination = std::nullopt) {
    TdtModelInference::normalizeDecoderProjection(ml::MultiArray::make(shape, type), destination);
  };
  EXPECT_EQ(failureOf([&] { project({1, 2, 640}); }), "Decoder projection time axis must be 1: [1, 2, 640]");
  EXPECT_EQ(failureOf([&] { project({640}); }), "Invalid decoder projection rank: [640]");
  EXPECT_EQ(failureOf([&] { project({2, 640, 1}); }), "Unsupported decoder batch dimension: 2");
  EXPECT_EQ(failureOf([&] {
              project({1, 640, 1}, ml::DataType::float16);
            }),
            "Unsupported decoder projection type: float16");
  EXPECT_EQ(failureOf([&] { project({1, 320, 1}); }), "Decoder projection hidden size mismatch: [1, 320, 1]");
  EXPECT_EQ(failureOf([&] {
              project({1, 640, 1}, ml::DataType::float32, ml::MultiArray::make({1, 1, 640}, ml::DataType::float32));
            }),
            "Prepared decoder step shape mismatch: 1x1x640");
}

// A joint whose outputs the test chooses.
class JointStep : public testing::Test {
 protected:
  using Outputs = tml::Outputs;

  void load(std::function<Outputs()> produce) {
    ml::ModelDescription description;
    description.inputs = {ml::FeatureDescription::array("encoder_step", {1, 4, 1}, ml::DataType::float32),
                          ml::FeatureDescription::array("decoder_step", {1, 640, 1}, ml::DataType::float32)};
    program_ = std::make_shared<tml::ProgrammaticModel>(
        description, [produce](const ml::FeatureProvider&, tml::CallContext&) { return produce(); });
    registration_.emplace("joint-step-test", program_);
    model_ = ml::Model::load(tml::writeBundle(directory_.path(), "Joint.mlmodelc", "joint-step-test"));
  }

  TdtJointDecision run(bool needsTopK) {
    return inference_.runJointPrepared(view_, 1, decoderStep_, *model_, encoderStep_, encoderStep_.dataAs<float>(),
                                       encoderStep_.strides()[1], inputs_, token_, probability_, duration_, needsTopK);
  }

  static Outputs decision(int token, float probability, int duration) {
    return {{"token_id", tml::makeArray({1, 1, 1}, ml::DataType::int32, {static_cast<double>(token)})},
            {"token_prob", tml::makeFloatArray({1, 1, 1}, {probability})},
            {"duration", tml::makeArray({1}, ml::DataType::int32, {static_cast<double>(duration)})}};
  }

  test_support::TemporaryDirectory directory_;
  std::shared_ptr<tml::ProgrammaticModel> program_;
  std::optional<tml::ScopedModelRegistration> registration_;
  std::optional<ml::Model> model_;
  TdtModelInference inference_;
  EncoderFrameView view_{ml::MultiArray::make({1, 4, 3}, ml::DataType::float32), 3, 4};
  ml::MultiArray encoderStep_ = ANEMemoryUtils::createAlignedArray({1, 4, 1}, ml::DataType::float32, true);
  ml::MultiArray decoderStep_ = ANEMemoryUtils::createAlignedArray({1, 640, 1}, ml::DataType::float32, true);
  ReusableJointInputProvider inputs_{encoderStep_, decoderStep_};
  ml::MultiArray token_ = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::int32, true);
  ml::MultiArray probability_ = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::float32, true);
  ml::MultiArray duration_ = ANEMemoryUtils::createAlignedArray({1, 1, 1}, ml::DataType::int32, true);
};

TEST_F(JointStep, ReadsDecisionThroughBackingsAndTopKPair) {
  load([] {
    Outputs outputs = decision(42, 0.75f, 2);
    outputs.emplace("top_k_ids", tml::makeArray({1, 1, 3}, ml::DataType::int32, {42, 7, 9}));
    outputs.emplace("top_k_logits", tml::makeFloatArray({1, 1, 3}, {3.0f, 2.0f, 1.0f}));
    return outputs;
  });
  TdtJointDecision result = run(true);
  EXPECT_EQ(result.token, 42);
  EXPECT_EQ(result.probability, 0.75f);
  EXPECT_EQ(result.durationBin, 2);
  EXPECT_EQ(result.topKIds, (std::vector<int>{42, 7, 9}));
  EXPECT_EQ(result.topKLogits, (std::vector<float>{3.0f, 2.0f, 1.0f}));
  EXPECT_EQ(*token_.dataAs<std::int32_t>(), 42) << "the token lands in its backing";
  const auto& backings = inference_.predictionOptions.outputBackings();
  EXPECT_TRUE(backings.at("duration") == duration_);
  result = run(false);
  EXPECT_FALSE(result.topKIds || result.topKLogits);
}

TEST_F(JointStep, FailsOnMalformedOutputs) {
  struct Case {
    const char* name;
    std::function<Outputs()> produce;
    bool needsTopK;
    std::string message;  // "" when the step succeeds
  };
  const std::vector<Case> cases = {
      {"missing probability",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.erase("token_prob");
         return o;
       },
       false, "Model Joint.mlmodelc: the prediction did not produce output 'token_prob'"},
      {"missing token first",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.erase("token_id");
         o.erase("duration");
         return o;
       },
       false, "Model Joint.mlmodelc: the prediction did not produce output 'duration'"},
      {"ids without logits, top-K asked",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.emplace("top_k_ids", tml::makeArray({2}, ml::DataType::int32, {1, 2}));
         return o;
       },
       true, "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
      {"ids without logits, top-K not asked",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.emplace("top_k_ids", tml::makeArray({2}, ml::DataType::int32, {1, 2}));
         return o;
       },
       false, ""},
      {"float ids",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.emplace("top_k_ids", tml::makeFloatArray({2}, {1, 2}));
         o.emplace("top_k_logits", tml::makeFloatArray({2}, {1, 2}));
         return o;
       },
       true, "Expected Int32 for top_k_ids, got 65568"},
      {"float token id that is no number",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.insert_or_assign("token_id", tml::makeFloatArray({1, 1, 1}, {std::numeric_limits<float>::quiet_NaN()}));
         return o;
       },
       false, "Joint decision output invalid: Output 'token_id' of model Joint.mlmodelc holds nan, "
       "which its int32 backing cannot hold"},
      {"float token id beyond int",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.insert_or_assign("token_id", tml::makeFloatArray({1, 1, 1}, {3e9f}));
         return o;
       },
       false, "Joint decision output invalid: Output 'token_id' of model Joint.mlmodelc holds 3e+09, "
       "which its int32 backing cannot hold"},
      {"float duration bin beyond int",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.insert_or_assign("duration", tml::makeFloatArray({1}, {-1e10f}));
         return o;
       },
       false, "Joint decision output invalid: Output 'duration' of model Joint.mlmodelc holds -1e+10, "
       "which its int32 backing cannot hold"},
      {"float outputs holding integers",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.insert_or_assign("token_id", tml::makeFloatArray({1, 1, 1}, {7.0f}));
         o.insert_or_assign("duration", tml::makeFloatArray({1}, {2.0f}));
         return o;
       },
       false, ""},
      {"length mismatch",
       [] {
         Outputs o = decision(1, 0.5f, 1);
         o.emplace("top_k_ids", tml::makeArray({3}, ml::DataType::int32, {1, 2, 3}));
         o.emplace("top_k_logits", tml::makeFloatArray({2}, {1, 2}));
         return o;
       },
       true, "Joint decision top-K length mismatch: 3 vs 2"},
  };
  for (const Case& c : cases) {
    load(c.produce);
    EXPECT_EQ(failureOf([&] { run(c.needsTopK); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kestrelvox
