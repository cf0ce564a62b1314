#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_latent_sampler.h"
#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_multi_array.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox {
namespace {

namespace sampler = Supertonic3LatentSampler;

// Uniforms 0, 1/97, 2/97, ... again and again.
sampler::Rng counter() {
  return [n = 0]() mutable { return static_cast<float>(n++ % 97) / 97.0f; };
}

TEST(Supertonic3LatentSamplerTest, Lengths) {
  const struct {
    std::vector<float> durations;
    sampler::Dims dims;
    std::vector<float> mask;
  } cases[] = {
      {{1.0f}, {1, 144, 15}, std::vector<float>(15, 1.0f)},
      {{0.05f}, {1, 144, 1}, {1.0f}},
      {{}, {0, 144, 0}, {}},
      {{0.05f, 0.1f}, {2, 144, 2}, {1, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto latent = sampler::sampleNoisyLatent(c.durations, 44100, 512, 6, 24, counter());
    EXPECT_EQ(latent.dims, c.dims);
    EXPECT_EQ(latent.noisyLatent.size(), static_cast<std::size_t>(c.dims.bsz * c.dims.channels * c.dims.length));
    EXPECT_EQ(latent.latentMask, c.mask);
  }
  // The shorter item's frames beyond its own length are 0 in every channel.
  const auto two = sampler::sampleNoisyLatent(std::vector<float>{0.05f, 0.1f}, 44100, 512, 6, 24, counter());
  for (int channel = 0; channel < 144; ++channel) {
    EXPECT_EQ(two.noisyLatent[static_cast<std::size_t>(channel * 2 + 1)], 0.0f) << channel;
    EXPECT_NE(two.noisyLatent[static_cast<std::size_t>((144 + channel) * 2 + 1)], 0.0f) << channel;
  }
  EXPECT_THROW(sampler::sampleNoisyLatent(std::vector<float>{INFINITY}, 44100, 512, 6, 24, counter()),
               std::invalid_argument);
  EXPECT_THROW(sampler::sampleNoisyLatent(std::vector<float>{1.0f}, 44100, 0, 6, 24, counter()),
               std::invalid_argument);
}

TEST(Supertonic3LatentSamplerTest, NoiseFromTheRandomSource) {
  const std::vector<float> durations{0.2f};
  const auto first = sampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, counter());
  const auto second = sampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, counter());
  EXPECT_EQ(first.noisyLatent, second.noisyLatent);
  // The first value draws u1 = 0 (clamped to 0.0001), then u2 = 1/97.
  const float expected = std::cos(6.283185f * (1.0f / 97.0f)) * std::sqrt(-2.0f * std::log(0.0001f));
  EXPECT_FLOAT_EQ(first.noisyLatent[0], expected);
  // The second value: u1 = 2/97, u2 = 3/97.
  EXPECT_FLOAT_EQ(first.noisyLatent[1],
                  std::cos(6.283185f * (3.0f / 97.0f)) * std::sqrt(-2.0f * std::log(2.0f / 97.0f)));

  // The system source: in [0, 1), 24 bits, and not stuck.
  std::set<float> seen;
  for (int i = 0; i < 1000; ++i) {
    const float u = sampler::systemUniform();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    EXPECT_EQ(u * 16777216.0f, std::floor(u * 16777216.0f));
    seen.insert(u);
  }
  EXPECT_GT(seen.size(), 990u);
}

TEST(Supertonic3LatentSamplerTest, Mask) {
  const std::vector<std::int64_t> lengths{2, 5};
  EXPECT_EQ(sampler::mask(lengths, 3), (std::vector<float>{1, 1, 0, 1, 1, 1}));
}

TEST(Supertonic3MultiArrayTest, MakeAndExtract) {
  const std::vector<float> ten(10, 1.0f);
  try {
    Supertonic3MultiArray::makeFloat32(ten, {1, 1, 12});
    ADD_FAILURE();
  } catch (const Supertonic3Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Supertonic3 makeFloat32 tensor shape mismatch: expected 12 (shape [1, 1, 12]), got 10");
  }
  const std::vector<std::int32_t> two{1, 2};
  EXPECT_THROW(Supertonic3MultiArray::makeInt32(two, {}), Supertonic3Error);
  const std::int32_t one = 7;
  EXPECT_EQ(Supertonic3MultiArray::makeInt32(std::span(&one, 1), {})[0], 7.0);

  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(Supertonic3MultiArray::makeFloat32(six, {2, 3})), six);
  // Rows padded to 4 elements: read in logical order, not storage order.
  const auto padded = platform::ml::MultiArray::make({2, 3}, platform::ml::DataType::float32, {4, 1});
  for (int i = 0; i < 6; ++i) padded.setValue(i, six[static_cast<std::size_t>(i)]);
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded), six);
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded.converted(platform::ml::DataType::float16)), six);
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded.converted(platform::ml::DataType::int32)), six);
}

}  // namespace
}  // namespace kestrelvox
