#include "kestrelvox/diarizer/offline/extraction/plda_transform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace tml = test_support::ml;
using test_support::diarizer::SyntheticOfflineDiarizer;

std::vector<std::vector<float>> rows(std::size_t count, std::size_t length = 256) {
  std::vector<std::vector<float>> result(count, std::vector<float>(length));
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < length; ++k) result[i][k] = static_cast<float>(i + 1) * 0.01f + static_cast<float>(k % 3);
  }
  return result;
}

class PLDATransformTest : public ::testing::Test {
 protected:
  PLDATransform transform() {
    kit_.install(folder_.path());
    return PLDATransform(ml::Model::load(folder_ / "PldaRho.mlmodelc"), SyntheticOfflineDiarizer::psi());
  }
  std::vector<ml::Shape> batchShapes() const {
    std::vector<ml::Shape> shapes;
    for (const auto& call : kit_.pldaRho().calls()) shapes.push_back(call.inputs.multiArray("embeddings").shape());
    return shapes;
  }

  test_support::TemporaryDirectory folder_;
  SyntheticOfflineDiarizer kit_;
};

TEST_F(PLDATransformTest, BatchesOfAtMost32InOrderWithoutPadding) {
  const PLDATransform plda = transform();
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  EXPECT_EQ(kit_.pldaRho().callCount(), 0);

  const auto input = rows(33);
  const auto result = plda.transform(input);
  ASSERT_EQ(result.size(), 33u);
  // The warm-up row, then 32 and 1.
  EXPECT_EQ(batchShapes(), (std::vector<ml::Shape>{{1, 256}, {32, 256}, {1, 256}}));
  for (const std::size_t i : {0u, 31u, 32u}) {
    EXPECT_EQ(result[i], plda.transform(input[i])) << i;
    EXPECT_DOUBLE_EQ(result[i][0], SyntheticOfflineDiarizer::kRhoScale * (input[i][0] + input[i][1]));
  }
  kit_.pldaRho().reset();
  EXPECT_EQ(plda.transform(rows(64)).size(), 64u);
  EXPECT_EQ(batchShapes(), (std::vector<ml::Shape>{{1, 256}, {32, 256}, {32, 256}}));
  EXPECT_EQ(plda.phiParameters(), SyntheticOfflineDiarizer::psi());
}

TEST_F(PLDATransformTest, RefusesBadInputsAndShortOutputs) {
  const PLDATransform plda = transform();
  auto input = rows(4);
  input[2].pop_back();
  try {
    plda.transform(input);
    FAIL() << "transformed";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "Expected 256-dim embeddings, got 255");
  }
  EXPECT_EQ(kit_.pldaRho().callCount(), 0);
  try {
    plda.transform(std::vector<float>(128));
    FAIL() << "transformed";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
    EXPECT_EQ(error.message(), "Expected 256-dim embedding, got 128");
  }
  kit_.setPldaRowShortfall(1);
  try {
    plda.transform(rows(3));
    FAIL() << "transformed";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
    EXPECT_EQ(error.message(), "PldaRho output holds 256 values, expected 384");
  }
  kit_.setPldaRowShortfall(0);
  kit_.pldaRho().omitOutput("rho");
  try {
    plda.transform(rows(1));
    FAIL() << "transformed";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model PldaRho.mlmodelc: the prediction did not produce output 'rho'");
  }
}

TEST_F(PLDATransformTest, WarmUpFailuresAreSkippedAndStopsEndBetweenBatches) {
  const PLDATransform plda = transform();
  kit_.pldaRho().failOnCall(1);
  EXPECT_EQ(plda.transform(rows(2)).size(), 2u);

  std::stop_source stop;
  auto stopping = std::make_shared<tml::ProgrammaticModel>(
      kit_.pldaRho().description("") ? *kit_.pldaRho().description("") : ml::ModelDescription{},
      [&stop](const ml::FeatureProvider& inputs, tml::CallContext& context) {
        if (context.callNumber == 2) stop.request_stop();
        const auto n = inputs.featureValue("embeddings")->multiArrayValue().shape().front();
        return tml::Outputs{{"rho", ml::MultiArray::make({n, 128}, ml::DataType::float32)}};
      });
  const tml::ScopedModelRegistration registration("plda-stopping", stopping);
  const PLDATransform stopped(ml::Model::load(tml::writeBundle(folder_.path(), "Stopping.mlmodelc", "plda-stopping")),
                              {});
  EXPECT_THROW(stopped.transform(rows(40), stop.get_token()), CancellationError);
  EXPECT_EQ(stopping->callCount(), 2);  // the warm-up and the first batch
}

TEST(PLDATransformScoreTest, CosineOfRhoVectors) {
  std::vector<double> a(128), negated(128);
  for (std::size_t i = 0; i < 128; ++i) {
    a[i] = std::sin(static_cast<double>(i));
    negated[i] = -a[i];
  }
  EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
  EXPECT_NEAR(PLDATransform::score(a, negated), -1.0, 1e-12);
  EXPECT_EQ(PLDATransform::score(a, std::vector<double>(127, 1.0)), 0.0);
  EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
}

}  // namespace
}  // namespace kestrelvox
