#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

TEST(ZeroCopyFeatureProvider, HoldsValuesByReference) {
  ml::MultiArray a = ml::MultiArray::make({2}, ml::DataType::float32);
  ZeroCopyFeatureProvider p({{"audio", a}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"audio"}));
  EXPECT_TRUE(p.featureValue("audio")->multiArrayValue() == a);
  EXPECT_FALSE(p.featureValue("other").has_value());
  EXPECT_TRUE(ZeroCopyFeatureProvider({}).featureNames().empty());
}

TEST(ZeroCopyFeatureProvider, ChainRenamesOneOutput) {
  ml::MultiArray out = ml::MultiArray::make({3}, ml::DataType::float32);
  ml::DictionaryFeatureProvider result{{"encoder", out}, {"length", ml::FeatureValue::int64(3)}};
  auto chained = ZeroCopyFeatureProvider::chain(result, "encoder", "encoder_output");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder_output"}));
  EXPECT_TRUE(chained->featureValue("encoder_output")->multiArrayValue() == out);
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(result, "missing", "x"), nullptr);

  ml::MultiArray mask = ml::MultiArray::make({1}, ml::DataType::float32);
  ml::MultiArray stale = ml::MultiArray::make({1}, ml::DataType::float32);
  auto d = ZeroCopyDiarizerFeatureProvider::chain(result, "encoder", "waveform", {{"mask", mask}, {"waveform", stale}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(d->featureValue("waveform")->multiArrayValue() == out);
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(result, "missing", "x", {{"mask", mask}}), nullptr);
}

TEST(ZeroCopyDiarizerFeatureProvider, BatchPairsUpToTheShorterList) {
  std::vector<ml::MultiArray> waves;
  std::vector<ml::MultiArray> masks;
  for (int i = 0; i < 3; ++i) waves.push_back(ml::MultiArray::make({4}, ml::DataType::float32));
  for (int i = 0; i < 2; ++i) masks.push_back(ml::MultiArray::make({1}, ml::DataType::float32));
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(batch[1]->featureValue("waveform")->multiArrayValue() == waves[1]);
  EXPECT_TRUE(batch[1]->featureValue("mask")->multiArrayValue() == masks[1]);
}

}  // namespace
}  // namespace kestrelvox
