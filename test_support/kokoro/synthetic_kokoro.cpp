#include "test_support/kokoro/synthetic_kokoro.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "test_support/kokoro/kokoro_hub.h"

namespace test_support::kokoro {

namespace pml = platform::ml;
using kestrelvox::KokoroAneStage;
using test_support::ml::Outputs;

namespace {

pml::MultiArray input(const pml::FeatureProvider& in, const char* name, pml::DataType type) {
  const auto value = in.featureValue(name);
  const pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw std::runtime_error(std::string("missing input ") + name);
  if (array.dataType() != type) {
    throw std::runtime_error(std::string("input ") + name + " has data type " +
                             std::to_string(static_cast<int>(array.dataType())));
  }
  return array;
}

std::int64_t dimension(const pml::MultiArray& array, std::size_t index) {
  if (array.shape().size() <= index) throw std::runtime_error("input of too few dimensions");
  return array.shape()[index];
}

pml::MultiArray floats(const pml::Shape& shape, std::vector<float> values) {
  return test_support::ml::makeFloatArray(shape, values);
}

pml::ModelDescription describe(std::vector<std::pair<const char*, pml::DataType>> inputs,
                               std::vector<const char*> outputs) {
  pml::ModelDescription description;
  for (const auto& [name, type] : inputs) description.inputs.push_back(pml::FeatureDescription::array(name, {}, type));
  for (const char* name : outputs) {
    description.outputs.push_back(pml::FeatureDescription::array(name, {}, pml::DataType::float32));
  }
  return description;
}

}  // namespace

SyntheticKokoro::SyntheticKokoro(Widths widths) : widths_(widths) {
  using T = pml::DataType;
  const auto script = script_;
  const Widths w = widths_;
  const auto timed = [clock = clock_](auto body) {
    return clock.timed([body](const pml::FeatureProvider& in, test_support::ml::CallContext&) { return body(in); });
  };
  const auto tokenOf = [script](std::int32_t id) {
    std::lock_guard lock(script->mutex);
    const auto found = script->tokens.find(id);
    return found == script->tokens.end() ? Token{} : found->second;
  };

  const auto add = [&](KokoroAneStage stage, pml::ModelDescription description, test_support::ml::PredictFunction fn) {
    auto model = std::make_shared<test_support::ml::ProgrammaticModel>(std::move(description), std::move(fn));
    test_support::ml::registerModel(stageModelName(kestrelvox::bundleName(stage)), model);
    models_[stage] = model;
  };

  add(KokoroAneStage::albert, describe({{"input_ids", T::int32}, {"attention_mask", T::int32}}, {"bert_dur"}),
      timed([w](const pml::FeatureProvider& in) -> Outputs {
        const auto ids = input(in, "input_ids", T::int32);
        input(in, "attention_mask", T::int32);
        const std::int64_t n = dimension(ids, 1);
        std::vector<float> values(static_cast<std::size_t>(n * w.hidden), 0.0f);
        for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i * w.hidden)] = static_cast<float>(ids.value(i));
        return {{"bert_dur", floats({1, n, w.hidden}, std::move(values))}};
      }));

  add(KokoroAneStage::postAlbert,
      describe({{"bert_dur", T::float16}, {"input_ids", T::int32}, {"style_s", T::float16}, {"speed", T::float16},
                {"attention_mask", T::int32}},
               {"duration", "d", "t_en"}),
      timed([w, script, tokenOf](const pml::FeatureProvider& in) -> Outputs {
        input(in, "bert_dur", T::float16);
        input(in, "style_s", T::float16);
        input(in, "attention_mask", T::int32);
        const auto ids = input(in, "input_ids", T::int32);
        const float speed = static_cast<float>(input(in, "speed", T::float16).value(0));
        const std::int64_t n = dimension(ids, 1);
        std::vector<float> duration(static_cast<std::size_t>(n));
        std::vector<float> d(static_cast<std::size_t>(n * w.hidden), 0.0f);
        std::vector<float> tEn(static_cast<std::size_t>(n * w.hidden), 0.0f);
        for (std::int64_t i = 0; i < n; ++i) {
          const auto id = static_cast<std::int32_t>(ids.value(i));
          duration[static_cast<std::size_t>(i)] = tokenOf(id).frames / speed;
          d[static_cast<std::size_t>(i * w.hidden)] = static_cast<float>(id);
          tEn[static_cast<std::size_t>(i)] = static_cast<float>(id);
        }
        {
          std::lock_guard lock(script->mutex);
          if (script->durations) duration = *script->durations;
        }
        const auto count = static_cast<std::int64_t>(duration.size());
        return {{"duration", floats({1, count}, std::move(duration))},
                {"d", floats({1, n, w.hidden}, std::move(d))},
                {"t_en", floats({1, w.hidden, n}, std::move(tEn))}};
      }));

  add(KokoroAneStage::alignment, describe({{"pred_dur", T::int32}, {"d", T::float16}, {"t_en", T::float16}}, {"en", "asr"}),
      timed([w](const pml::FeatureProvider& in) -> Outputs {
        const auto durations = input(in, "pred_dur", T::int32);
        input(in, "d", T::float16);
        const auto tEn = input(in, "t_en", T::float16);
        const std::int64_t n = dimension(tEn, 2);
        if (dimension(durations, 1) != n) throw std::runtime_error("pred_dur and t_en disagree");
        std::vector<float> frameIds;
        for (std::int64_t i = 0; i < n; ++i) {
          const auto frames = static_cast<std::int64_t>(durations.value(i));
          frameIds.insert(frameIds.end(), static_cast<std::size_t>(frames), static_cast<float>(tEn.value(i)));
        }
        const auto t = static_cast<std::int64_t>(frameIds.size());
        std::vector<float> en(static_cast<std::size_t>(w.hidden * t), 0.0f);
        std::vector<float> asr(static_cast<std::size_t>(w.asr * t), 0.0f);
        std::copy(frameIds.begin(), frameIds.end(), en.begin());
        std::copy(frameIds.begin(), frameIds.end(), asr.begin());
        return {{"en", floats({1, w.hidden, t}, std::move(en))}, {"asr", floats({1, w.asr, t}, std::move(asr))}};
      }));

  add(KokoroAneStage::prosody, describe({{"en", T::float16}, {"style_s", T::float16}}, {"F0", "N"}),
      timed([tokenOf](const pml::FeatureProvider& in) -> Outputs {
        const auto en = input(in, "en", T::float16);
        input(in, "style_s", T::float16);
        const std::int64_t t = dimension(en, 2);
        std::vector<float> f0(static_cast<std::size_t>(2 * t));
        std::vector<float> level(static_cast<std::size_t>(2 * t));
        for (std::int64_t i = 0; i < t; ++i) {
          const Token token = tokenOf(static_cast<std::int32_t>(en.value(i)));
          for (std::int64_t k = 0; k < 2; ++k) {
            f0[static_cast<std::size_t>(2 * i + k)] = token.pitch;
            level[static_cast<std::size_t>(2 * i + k)] = token.amplitude;
          }
        }
        return {{"F0", floats({1, 2 * t}, std::move(f0))}, {"N", floats({1, 2 * t}, std::move(level))}};
      }));

  add(KokoroAneStage::noise, describe({{"F0_curve", T::float32}, {"style_timbre", T::float32}}, {"x_source_0", "x_source_1"}),
      timed([w](const pml::FeatureProvider& in) -> Outputs {
        const auto f0 = input(in, "F0_curve", T::float32);
        input(in, "style_timbre", T::float32);
        const std::int64_t length = dimension(f0, 1);
        std::vector<float> first(static_cast<std::size_t>(w.source * length), 0.0f);
        for (std::int64_t i = 0; i < length; ++i) first[static_cast<std::size_t>(i)] = static_cast<float>(f0.value(i));
        std::vector<float> second(static_cast<std::size_t>(w.source * length), 0.0f);
        return {{"x_source_0", floats({1, w.source, length}, std::move(first))},
                {"x_source_1", floats({1, w.source, length}, std::move(second))}};
      }));

  add(KokoroAneStage::vocoder,
      describe({{"asr", T::float16}, {"F0_curve", T::float16}, {"N_pred", T::float16}, {"x_source_0", T::float16},
                {"x_source_1", T::float16}, {"style_timbre", T::float16}},
               {"x_pre"}),
      timed([w](const pml::FeatureProvider& in) -> Outputs {
        const auto asr = input(in, "asr", T::float16);
        const auto f0 = input(in, "F0_curve", T::float16);
        const auto level = input(in, "N_pred", T::float16);
        input(in, "x_source_0", T::float16);
        input(in, "x_source_1", T::float16);
        input(in, "style_timbre", T::float16);
        const std::int64_t t = dimension(asr, 2);
        if (dimension(f0, 1) != 2 * t || dimension(level, 1) != 2 * t) throw std::runtime_error("F0 and asr disagree");
        const std::int64_t channels = std::max<std::int64_t>(w.pre, 2);
        std::vector<float> pre(static_cast<std::size_t>(channels * t), 0.0f);
        for (std::int64_t i = 0; i < t; ++i) {
          pre[static_cast<std::size_t>(i)] = static_cast<float>(level.value(2 * i));
          pre[static_cast<std::size_t>(t + i)] = static_cast<float>(f0.value(2 * i));
        }
        return {{"x_pre", floats({1, channels, t}, std::move(pre))}};
      }));

  add(KokoroAneStage::tail, describe({{"x_pre", T::float32}}, {"audio"}),
      timed([](const pml::FeatureProvider& in) -> Outputs {
        const auto pre = input(in, "x_pre", T::float32);
        const std::int64_t t = dimension(pre, 2);
        std::vector<float> audio(static_cast<std::size_t>(t * samplesPerFrame));
        for (std::int64_t i = 0; i < t; ++i) {
          const double amplitude = pre.value(i);
          const double pitch = pre.value(t + i);
          for (std::int64_t j = 0; j < samplesPerFrame; ++j) {
            const std::int64_t k = i * samplesPerFrame + j;
            audio[static_cast<std::size_t>(k)] =
                static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * pitch * static_cast<double>(k) / 24000.0));
          }
        }
        return {{"audio", floats({1, t * samplesPerFrame}, std::move(audio))}};
      }));

  std::lock_guard lock(script_->mutex);
  script_->tokens[0] = Token{2, 0, 0};
  for (const auto& [symbol, id] : kitVocab()) {
    script_->tokens[id] = isPauseSymbol(symbol) ? Token{2, 0, 0} : Token{3, 0.5f, 100.0f + 5.0f * static_cast<float>(id)};
  }
}

SyntheticKokoro::~SyntheticKokoro() {
  for (const auto& [stage, model] : models_) test_support::ml::unregisterModel(stageModelName(kestrelvox::bundleName(stage)));
}

SyntheticKokoro::Token SyntheticKokoro::token(std::int32_t id) const {
  std::lock_guard lock(script_->mutex);
  const auto found = script_->tokens.find(id);
  return found == script_->tokens.end() ? Token{} : found->second;
}

void SyntheticKokoro::setToken(std::int32_t id, Token token) {
  std::lock_guard lock(script_->mutex);
  script_->tokens[id] = token;
}

void SyntheticKokoro::setDurations(std::optional<std::vector<float>> durations) {
  std::lock_guard lock(script_->mutex);
  script_->durations = std::move(durations);
}

test_support::ml::ProgrammaticModel& SyntheticKokoro::program(KokoroAneStage stage) const { return *models_.at(stage); }

}  // namespace test_support::kokoro
