#include "kestrelvox/asr/paraformer/paraformer_cif.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvox {
namespace paraformer_cif_test {

using Rows = std::vector<std::vector<float>>;

const std::vector<float> r0 = {0.1f, 3.0f, -7.25f};
const std::vector<float> r1 = {0.3f, -0.7f, 2.0f};

// w0 × r0 + w1 × r1, each product and each sum rounded to float.
std::vector<float> mix(float w0, float w1) {
  std::vector<float> v(r0.size());
  for (std::size_t j = 0; j < v.size(); ++j) {
    const float a = w0 * r0[j];
    const float b = w1 * r1[j];
    v[j] = (0.0f + a) + b;
  }
  return v;
}

TEST(ParaformerCif, FiresWhereTheWeightsReachOne) {
  struct Case {
    const char* name;
    std::vector<float> alphas;
    Rows embeds;
    std::vector<int> fireFrames;
  };
  const std::vector<Case> cases = {
      {"halves fire at frame 1", {0.5f, 0.5f}, {mix(0.5f, 0.5f)}, {1}},
      {"the tail completes a token", {0.5f, 0.25f}, {mix(0.5f, 0.25f)}, {2}},
      {"a short token is dropped", {0.3f, 0.2f}, {}, {}},
      // 2.5 fires once at frame 0 and carries 1.5; frame 1 fires with
      // used = -0.5.
      {"a carry of more than one", {2.5f, 0.0f}, {mix(1.0f, 0.0f), mix(1.5f, -0.5f)}, {0, 1}},
      {"extra weights are ignored", {0.5f, 0.5f, 0.9f, 0.9f}, {mix(0.5f, 0.5f)}, {1}},
  };
  for (const Case& c : cases) {
    const ParaformerCif::Result result = ParaformerCif::integrateAndFireWithFireFrames({r0, r1}, c.alphas);
    EXPECT_EQ(result.embeds, c.embeds) << c.name;
    EXPECT_EQ(result.fireFrames, c.fireFrames) << c.name;
  }
}

TEST(ParaformerCif, NoRowsOrEmptyRows) {
  const ParaformerCif::Result none = ParaformerCif::integrateAndFireWithFireFrames({}, std::vector<float>{0.9f});
  EXPECT_TRUE(none.embeds.empty());
  EXPECT_TRUE(none.fireFrames.empty());

  // D = 0: the weights still integrate; the embeddings are empty.
  const ParaformerCif::Result empty =
      ParaformerCif::integrateAndFireWithFireFrames({{}, {}}, std::vector<float>{1.0f, 0.6f});
  EXPECT_EQ(empty.embeds, (Rows{{}, {}}));
  EXPECT_EQ(empty.fireFrames, (std::vector<int>{0, 2}));
}

}  // namespace paraformer_cif_test
}  // namespace kestrelvox
