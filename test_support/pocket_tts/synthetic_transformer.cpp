#include "test_support/pocket_tts/synthetic_transformer.h"

#include <algorithm>

#include "platform/dsp/half.h"

namespace test_support::pocket_tts {
namespace {

using pml::DataType;
using pml::FeatureDescription;
constexpr int kRow = 1024;
constexpr int kReserved = 511;

pml::MultiArray input(const pml::FeatureProvider& inputs, const std::string& name) {
  const auto value = inputs.featureValue(name);
  return value ? value->multiArrayValue() : pml::MultiArray();
}

pml::MultiArray scalar(float value, const pml::Shape& shape = {1}) {
  return ml::makeFloatArray(shape, std::vector<float>(1, value));
}

// A float32 dense array to write into: the input itself, or a copy.
pml::MultiArray writable(const pml::MultiArray& array, bool copy) {
  if (!copy && array.dataType() == DataType::float32 && array.isContiguous()) return array;
  pml::MultiArray result = pml::MultiArray::make(array.shape(), DataType::float32);
  result.copyValuesFrom(array);
  return result;
}

// Where position p of one plane starts, in elements, in a stacked
// [2, 1, 512, 16, 64] (plane 0 keys, 1 values) or a split [1, 512, 16, 64]
// array.
std::int64_t rowStart(const pml::MultiArray& cache, int plane, int position) {
  return cache.shape().size() == 5 ? plane * 512 * kRow + position * kRow : position * kRow;
}

struct Caches {
  pml::MultiArray keys, values;  // the same array in the stacked layout
};

std::string cacheName(TransformerLayout layout, int layer, bool value) {
  const std::string n = std::to_string(layer);
  if (layout == TransformerLayout::stacked) return "cache" + n;
  return (value ? "v_cache" : "k_cache") + n;
}

std::vector<FeatureDescription> cacheInputs(TransformerLayout layout, int layers) {
  std::vector<FeatureDescription> inputs;
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    if (layout == TransformerLayout::stacked) {
      inputs.push_back(FeatureDescription::array("cache" + n, {2, 1, 512, 16, 64}, DataType::float32));
    } else {
      inputs.push_back(FeatureDescription::array("k_cache" + n, {1, 512, 16, 64}, DataType::float32));
      inputs.push_back(FeatureDescription::array("v_cache" + n, {1, 512, 16, 64}, DataType::float32));
    }
    inputs.push_back(FeatureDescription::array("position" + n, {1}, DataType::float32));
  }
  return inputs;
}

std::vector<FeatureDescription> cacheOutputs(TransformerLayout layout, int layers, bool flowLM) {
  if (layout == TransformerLayout::stacked) return gpuTransformerOutputs(layers, flowLM);
  std::vector<FeatureDescription> outputs;
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    outputs.push_back(FeatureDescription::array("new_k_cache" + n, {1, 512, 16, 64}, DataType::float32));
    outputs.push_back(FeatureDescription::array("new_v_cache" + n, {1, 512, 16, 64}, DataType::float32));
    outputs.push_back(FeatureDescription::array("new_position" + n, {1}, DataType::float32));
  }
  if (flowLM) {
    outputs.push_back(FeatureDescription::array("transformer_out", {1, 1, 1024}, DataType::float32));
    outputs.push_back(FeatureDescription::array("is_eos", {1, 1, 1}, DataType::float32));
  }
  return outputs;
}

// The names the outputs of layer i go under.
struct OutputNames {
  std::string keys, values, position, transformer, eos;
};
OutputNames outputNames(TransformerLayout layout, int layer) {
  const std::string n = std::to_string(layer);
  if (layout == TransformerLayout::stacked) {
    const std::string odd = std::to_string(2 * layer + 1);
    return {"new_cache_" + odd + "_internal_tensor_assign_2", "", "new_offset_" + odd, "transformer_out",
            "eos_logit"};
  }
  return {"new_k_cache" + n, "new_v_cache" + n, "new_position" + n, "transformer_out", "is_eos"};
}

enum class Role { step, prefill, flowLM };

ml::PredictFunction transformerFunction(TransformerLayout layout, int layers, Role role,
                                        std::shared_ptr<TransformerScript> script, std::shared_ptr<bool> copy) {
  return [=](const pml::FeatureProvider& inputs, ml::CallContext&) -> ml::Outputs {
    ml::Outputs outputs;
    std::vector<float> rows;  // conditioning rows, or the sequence
    int count = 1;
    if (role == Role::flowLM) {
      rows = input(inputs, "sequence").toFloatVector();
    } else {
      rows = input(inputs, "conditioning").toFloatVector();
      if (role == Role::prefill) count = static_cast<int>(input(inputs, "valid_len").value(0));
    }
    FlowStepInfo info;
    for (int i = 0; i < layers; ++i) {
      Caches caches;
      caches.keys = writable(input(inputs, cacheName(layout, i, false)), *copy);
      caches.values = layout == TransformerLayout::stacked ? caches.keys
                                                           : writable(input(inputs, cacheName(layout, i, true)), *copy);
      const int position = static_cast<int>(input(inputs, "position" + std::to_string(i)).value(0));
      float* keys = caches.keys.dataAs<float>();
      float* values = caches.values.dataAs<float>();
      const std::int64_t slot = rowStart(caches.values, 1, kReserved);
      if (role == Role::flowLM) {
        if (position < kReserved) std::copy_n(rows.begin(), std::min<std::size_t>(rows.size(), 32), keys + rowStart(caches.keys, 0, position));
        if (i == 0) info = {position - static_cast<int>(values[slot + 1]), static_cast<int>(values[slot]), position};
      } else {
        for (int r = 0; r < count; ++r) {
          if (position + r >= kReserved || static_cast<std::size_t>((r + 1) * kRow) > rows.size()) continue;
          std::copy_n(rows.begin() + r * kRow, kRow, keys + rowStart(caches.keys, 0, position + r));
          std::copy_n(rows.begin() + r * kRow, kRow, values + rowStart(caches.values, 1, position + r));
        }
        values[slot] += static_cast<float>(count);
        values[slot + 1] = static_cast<float>(position + count);
      }
      const OutputNames names = outputNames(layout, i);
      outputs.emplace(names.keys, caches.keys);
      if (layout == TransformerLayout::split) outputs.emplace(names.values, caches.values);
      outputs.emplace(names.position, scalar(static_cast<float>(position + (role == Role::flowLM ? 1 : count))));
    }
    if (role == Role::flowLM) {
      const float eos = script->eosLogit(info);
      std::vector<float> transformer(1024, static_cast<float>(info.position) / 512);
      transformer[0] = script->amplitude(info, eos);
      const OutputNames names = outputNames(layout, 0);
      outputs.emplace(names.transformer, ml::makeFloatArray({1, 1, 1024}, transformer));
      outputs.emplace(names.eos, scalar(eos, {1, 1, 1}));
    }
    return outputs;
  };
}

}  // namespace

std::shared_ptr<TransformerScript> defaultTransformerScript() {
  auto script = std::make_shared<TransformerScript>();
  script->eosLogit = [](const FlowStepInfo& info) { return info.step >= 4 ? 5.0f : -10.0f; };
  script->amplitude = [](const FlowStepInfo&, float eos) { return eos > -4.0f ? 0.0f : 0.25f; };
  return script;
}

SyntheticTransformer::SyntheticTransformer(const fs::path& folder, int layers, TransformerLayout layout,
                                           std::shared_ptr<TransformerScript> script)
    : layers_(layers), script_(std::move(script)) {
  const bool split = layout == TransformerLayout::split;
  pml::ModelDescription step;
  step.inputs = {FeatureDescription::array("conditioning", {1, 1, 1024}, DataType::float32)};
  pml::ModelDescription prefill;
  prefill.inputs = {FeatureDescription::array("conditioning", {1, 256, 1024}, DataType::float32),
                    FeatureDescription::array("valid_len", {1}, DataType::float32)};
  pml::ModelDescription flow;
  flow.inputs = {FeatureDescription::array("sequence", {1, 1, 32}, DataType::float32)};
  if (!split) flow.inputs.push_back(FeatureDescription::array("bos_emb", {32}, DataType::float32));
  for (auto* description : {&step, &prefill, &flow}) {
    const auto caches = cacheInputs(layout, layers);
    description->inputs.insert(description->inputs.end(), caches.begin(), caches.end());
  }
  step.outputs = prefill.outputs = cacheOutputs(layout, layers, false);
  flow.outputs = cacheOutputs(layout, layers, true);
  condStep_ = std::make_unique<RegisteredModel>(folder, "cond_step.mlmodelc", step,
                                                transformerFunction(layout, layers, Role::step, script_, copyCaches_));
  condPrefill_ = std::make_unique<RegisteredModel>(
      folder, split ? "cond_prefill_ane.mlmodelc" : "cond_prefill.mlmodelc", prefill,
      transformerFunction(layout, layers, Role::prefill, script_, copyCaches_));
  flowLM_ = std::make_unique<RegisteredModel>(folder, split ? "flowlm_step_ane.mlmodelc" : "flowlm_step.mlmodelc",
                                              flow, transformerFunction(layout, layers, Role::flowLM, script_, copyCaches_));
  for (auto* model : {condStep_.get(), condPrefill_.get(), flowLM_.get()}) model->model().setRecordValues(false);
}

std::vector<float> SyntheticTransformer::cacheRow(const pml::MultiArray& cache, int position, bool value) {
  const pml::MultiArray dense = cache.converted(DataType::float32);
  const std::int64_t start = rowStart(dense, value && cache.shape().size() == 5 ? 1 : 0, position);
  const float* data = dense.dataAs<const float>();
  return std::vector<float>(data + start, data + start + kRow);
}

namespace {

ml::PredictFunction generateFunction(std::shared_ptr<TransformerScript> script) {
  return [script](const pml::FeatureProvider& inputs, ml::CallContext& context) -> ml::Outputs {
            using platform::dsp::floatToHalf;
            using platform::dsp::halfToFloat;
            const int position = static_cast<int>(input(inputs, "position").value(0));
            const pml::MultiArray values = context.state->tensor("v_cache0");
            auto* slot = values.dataAs<platform::dsp::HalfBits>() + kReserved * kRow;
            const FlowStepInfo info{position - static_cast<int>(halfToFloat(slot[1])),
                                    static_cast<int>(halfToFloat(slot[0])), position};
            const std::vector<float> sequence = input(inputs, "sequence").toFloatVector();
            if (position < kReserved) {
              auto* keys = context.state->tensor("k_cache0").dataAs<platform::dsp::HalfBits>() + position * kRow;
              for (int j = 0; j < 32; ++j) keys[j] = floatToHalf(sequence[j]);
            }
            const float eos = script->eosLogit(info);
            std::vector<float> latent = input(inputs, "latent_init").toFloatVector();
            latent[0] += script->amplitude(info, eos);
            return {{"latent_final", ml::makeFloatArray({1, 32}, latent)}, {"is_eos", scalar(eos)}};
  };
}

}  // namespace

SyntheticStateModel::SyntheticStateModel(const fs::path& folder, int layers, std::shared_ptr<TransformerScript> script,
                                         bool newPosition)
    : RegisteredModel(
          folder, "pocket_state.mlmodelc",
          [layers] {
            pml::ModelDescription generate;
            generate.inputs = {FeatureDescription::array("sequence", {1, 1, 32}, DataType::float32),
                               FeatureDescription::array("latent_init", {1, 32}, DataType::float32),
                               FeatureDescription::array("position", {1}, DataType::float32)};
            generate.outputs = {FeatureDescription::array("latent_final", {1, 32}, DataType::float32),
                                FeatureDescription::array("is_eos", {1}, DataType::float32)};
            for (int i = 0; i < layers; ++i)
              for (const char* kind : {"k_cache", "v_cache"})
                generate.states.push_back(
                    FeatureDescription::array(kind + std::to_string(i), {1, 512, 16, 64}, DataType::float16));
            return generate;
          }(),
          generateFunction(script)) {
  const pml::ModelDescription generate = *model().description("");
  pml::ModelDescription prefill = generate;
  prefill.inputs = {FeatureDescription::array("conditioning", {1, 256, 1024}, DataType::float32),
                    FeatureDescription::array("valid_len", {1}, DataType::float32),
                    FeatureDescription::array("position", {1}, DataType::float32)};
  prefill.outputs.clear();
  if (newPosition) prefill.outputs = {FeatureDescription::array("new_position", {1}, DataType::float32)};
  model().addFunction("generate", generate, timed(generateFunction(script)));
  model().addFunction(
      "prefill", prefill,
      timed([layers, newPosition](const pml::FeatureProvider& inputs, ml::CallContext& context) -> ml::Outputs {
        using platform::dsp::floatToHalf;
        using platform::dsp::halfToFloat;
        const int position = static_cast<int>(input(inputs, "position").value(0));
        const int count = static_cast<int>(input(inputs, "valid_len").value(0));
        const std::vector<float> rows = input(inputs, "conditioning").toFloatVector();
        for (int i = 0; i < layers; ++i) {
          for (const char* kind : {"k_cache", "v_cache"}) {
            auto* data = context.state->tensor(kind + std::to_string(i)).dataAs<platform::dsp::HalfBits>();
            for (int r = 0; r < count && position + r < kReserved; ++r)
              platform::dsp::floatToHalf(rows.data() + r * kRow, data + (position + r) * kRow, kRow);
          }
        }
        auto* slot = context.state->tensor("v_cache0").dataAs<platform::dsp::HalfBits>() + kReserved * kRow;
        slot[0] = floatToHalf(halfToFloat(slot[0]) + static_cast<float>(count));
        slot[1] = floatToHalf(static_cast<float>(position + count));
        if (!newPosition) return {};
        return {{"new_position", scalar(static_cast<float>(position + count))}};
      }));
  model().setRecordValues(false);
}

}  // namespace test_support::pocket_tts
