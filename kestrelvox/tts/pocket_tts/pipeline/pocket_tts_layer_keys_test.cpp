#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_layer_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/pocket_tts/synthetic_pocket_tts.h"

namespace kestrelvox {
namespace {

namespace kit = test_support::pocket_tts;
using platform::ml::DataType;
using platform::ml::FeatureDescription;
using platform::ml::ModelDescription;
using Kind = PocketTtsLayerKeys::ModelKind;

ModelDescription withOutputs(std::vector<FeatureDescription> outputs) {
  ModelDescription description;
  description.outputs = std::move(outputs);
  return description;
}

FeatureDescription cache(const std::string& name) {
  return FeatureDescription::array(name, {2, 1, 512, 16, 64}, DataType::float32);
}
FeatureDescription position(const std::string& name) { return FeatureDescription::array(name, {1}, DataType::float32); }

template <class Error, class Call>
std::string errorText(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(PocketTtsLayerKeys, NumbersInNames) {
  const std::pair<const char*, std::optional<std::int64_t>> trailing[] = {
      {"new_offset_12", 12},
      {"x5", 5},
      {"5", 5},
      {"abc", std::nullopt},
      {"x\u0663", std::nullopt},
      {"x99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, number] : trailing) EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(name), number) << name;
  const std::pair<const char*, std::optional<std::int64_t>> layers[] = {
      {"new_cache_1_x", 0},
      {"new_cache_2_", 0},
      {"new_cache_3_a", 1},
      {"new_cache_5_a_b", 2},
      {"new_cache__x", std::nullopt},
      {"new_cache_3", std::nullopt},
      {"new_cache_a1_x", std::nullopt},
      {"cache_1_x", std::nullopt},
  };
  for (const auto& [name, index] : layers) EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(name), index) << name;
}

TEST(PocketTtsLayerKeys, DiscoversTheGpuBuildsOutputs) {
  const ModelDescription flowLM = withOutputs(kit::gpuTransformerOutputs(24, true, 7));
  const PocketTtsLayerKeys keys = PocketTtsLayerKeys::discover(flowLM, Kind::flowLM, 24, "flowlm_step");
  ASSERT_EQ(keys.cacheKeys.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(keys.cacheKeys[i], "new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2");
    EXPECT_EQ(keys.positionKeys[i], "new_offset_" + std::to_string(2 * i + 1));
  }
  EXPECT_EQ(keys.transformerOut, "transformer_out");
  EXPECT_EQ(keys.eosLogit, "eos_logit");
  EXPECT_EQ(keys.vCacheKeys, std::nullopt);

  // A conditioner drops a transformer-shaped output; caches without the
  // numbered prefix sort last, by name.
  std::vector<FeatureDescription> outputs = kit::gpuTransformerOutputs(2, true, 3);
  outputs.push_back(cache("zeta"));
  outputs.push_back(cache("alpha"));
  outputs.push_back(position("p_9"));
  outputs.push_back(position("p_8"));
  const PocketTtsLayerKeys conditioner = PocketTtsLayerKeys::discover(withOutputs(outputs), Kind::conditioner, 4, "c");
  EXPECT_EQ(conditioner.cacheKeys, (std::vector<std::string>{"new_cache_1_internal_tensor_assign_2",
                                                             "new_cache_3_internal_tensor_assign_2", "alpha", "zeta"}));
  EXPECT_EQ(conditioner.positionKeys, (std::vector<std::string>{"new_offset_1", "new_offset_3", "p_8", "p_9"}));
  EXPECT_EQ(conditioner.transformerOut, std::nullopt);
  EXPECT_EQ(conditioner.eosLogit, std::nullopt);
}

TEST(PocketTtsLayerKeys, DiscoveryFailures) {
  std::vector<FeatureDescription> fivePositions = kit::gpuTransformerOutputs(6, false, 0);
  fivePositions.erase(std::find_if(fivePositions.begin(), fivePositions.end(),
                                   [](const FeatureDescription& f) { return f.name == "new_offset_5"; }));
  std::vector<FeatureDescription> noLogit = kit::gpuTransformerOutputs(6, true, 0);
  noLogit.pop_back();
  const std::pair<std::string, std::string> cases[] = {
      {errorText<PocketTtsLayerKeys::DiscoveryError>([] {
         PocketTtsLayerKeys::discover(withOutputs(kit::gpuTransformerOutputs(6, false)), Kind::conditioner, 24,
                                      "cond_prefill");
       }),
       "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6"},
      {errorText<PocketTtsLayerKeys::DiscoveryError>(
           [&] { PocketTtsLayerKeys::discover(withOutputs(fivePositions), Kind::conditioner, 6, "cond_prefill"); }),
       "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs"},
      {errorText<PocketTtsLayerKeys::DiscoveryError>(
           [&] { PocketTtsLayerKeys::discover(withOutputs(noLogit), Kind::flowLM, 6, "flowlm_step"); }),
       "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(PocketTtsLayerKeys, NeuralEngineNames) {
  EXPECT_EQ(PocketTtsLayerKeys::aneKeys(2, Kind::flowLM),
            (PocketTtsLayerKeys{.cacheKeys = {"new_k_cache0", "new_k_cache1"},
                                .vCacheKeys = std::vector<std::string>{"new_v_cache0", "new_v_cache1"},
                                .positionKeys = {"new_position0", "new_position1"},
                                .transformerOut = "transformer_out",
                                .eosLogit = "is_eos"}));
  const PocketTtsLayerKeys none = PocketTtsLayerKeys::aneKeys(0, Kind::conditioner);
  EXPECT_EQ(none.vCacheKeys, std::vector<std::string>{});
  EXPECT_EQ(none.transformerOut, std::nullopt);
}

TEST(PocketTtsMimiKeys, PairsEveryStateInput) {
  const auto& states = kit::mimiStates();
  for (const auto names : {kit::MimiOutputNames::sameAsInputs, kit::MimiOutputNames::renamed}) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(kit::mimiDecoderDescription(names));
    EXPECT_EQ(keys.audioOutput, "audio_out");
    ASSERT_EQ(keys.stateMapping.size(), states.size());
    ASSERT_EQ(keys.stateShapes.size(), states.size());
    for (std::size_t k = 0; k < states.size(); ++k) {
      EXPECT_EQ(keys.stateMapping[k].input, states[k].name);
      EXPECT_EQ(keys.stateMapping[k].output,
                names == kit::MimiOutputNames::sameAsInputs ? states[k].name : "var_" + std::to_string(100 + k));
    }
  }

  // Two inputs of one shape, two outputs of it ending in 12 and 5: the
  // earlier input gets the one ending in 5.
  ModelDescription two;
  two.inputs = {FeatureDescription::array("latent", {1, 32}, DataType::float32),
                FeatureDescription::array("conv0_first", {1}, DataType::float32),
                FeatureDescription::array("attn0_offset", {1}, DataType::float32),
                FeatureDescription::array("extra_state", {3}, DataType::float32)};
  two.outputs = {FeatureDescription::array("out_12", {1}, DataType::float32),
                 FeatureDescription::array("audio", {1, 1, 1920}, DataType::float32),
                 FeatureDescription::array("out_5", {1}, DataType::float32)};
  const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(two);
  EXPECT_EQ(keys.stateMapping,
            (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_offset", "out_5"}, {"conv0_first", "out_12"}}));
  EXPECT_EQ(keys.stateShapes.size(), 3u);  // the unknown input keeps its shape
}

TEST(PocketTtsMimiKeys, DiscoveryFailures) {
  ModelDescription unmatched;
  unmatched.inputs = {FeatureDescription::array("conv0_prev", {1, 64, 2}, DataType::float32)};
  unmatched.outputs = {FeatureDescription::array("audio", {1, 1, 1920}, DataType::float32),
                       FeatureDescription::array("var_1", {1, 64, 3}, DataType::float32)};
  EXPECT_EQ(errorText<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(unmatched); }),
            "PocketTTS Mimi decoder: no output of shape [1, 64, 2] for state input 'conv0_prev'");
  ModelDescription silent = unmatched;
  silent.outputs[0] = FeatureDescription::array("audio", {1, 1920}, DataType::float32);
  EXPECT_EQ(errorText<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(silent); }),
            "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

}  // namespace
}  // namespace kestrelvox
