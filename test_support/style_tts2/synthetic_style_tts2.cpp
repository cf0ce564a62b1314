#include "test_support/style_tts2/synthetic_style_tts2.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::style_tts2 {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = kestrelvox::ModelNames::StyleTTS2;
using test_support::ml::Outputs;

namespace {

std::atomic<int> kitCounter{0};

struct Input {
  std::vector<float> values;
  pml::Shape shape;
};

Input input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  const pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic StyleTTS2: no input ") + name);
  return {array.toFloatVector(), array.shape()};
}

std::int64_t dimension(const Input& in, std::size_t index, const char* name) {
  if (in.shape.size() <= index) {
    throw pml::MLError(pml::MLError::Code::featureType,
                       std::string("Synthetic StyleTTS2: ") + name + " of shape " + pml::formatShape(in.shape));
  }
  return in.shape[index];
}

pml::MultiArray zeros(const pml::Shape& shape) { return pml::MultiArray::make(shape, pml::DataType::float32); }

pml::ModelDescription description(const std::vector<std::pair<std::string, pml::DataType>>& inputs,
                                  const std::vector<std::string>& outputs) {
  pml::ModelDescription d;
  for (const auto& [name, type] : inputs) d.inputs.push_back(pml::FeatureDescription::array(name, {}, type));
  for (const auto& name : outputs) d.outputs.push_back(pml::FeatureDescription::array(name, {}, pml::DataType::float32));
  return d;
}

using Stage = std::function<Outputs(SyntheticStyleTTS2::State&, const pml::FeatureProvider&)>;

Outputs textEncoder(SyntheticStyleTTS2::State& state, const pml::FeatureProvider& in) {
  const Input tokens = input(in, "tokens");
  const std::int64_t n = dimension(tokens, 1, "tokens");
  const std::int64_t channels = state.widths.text;
  pml::MultiArray features = zeros({1, channels, n});
  float* out = features.dataAs<float>();
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t i = 0; i < n; ++i) out[c * n + i] = c == 0 ? tokens.values[static_cast<std::size_t>(i)] : 0.1f * c;
  }
  return {{"text_features", features}};
}

Outputs context(SyntheticStyleTTS2::State& state, const pml::FeatureProvider& in) {
  const Input tokens = input(in, "tokens");
  input(in, "attention_mask");
  const std::int64_t padded = dimension(tokens, 1, "tokens");
  bool extra = false;
  {
    std::lock_guard lock(state.mutex);
    extra = state.extraContextOutput;
  }
  const std::int64_t b = state.widths.bertDur;
  pml::MultiArray bertDur = zeros({1, padded, b});
  for (std::int64_t p = 0; p < padded; ++p) bertDur.dataAs<float>()[p * b] = tokens.values[static_cast<std::size_t>(p)];
  pml::MultiArray dEn = zeros({1, state.widths.context, padded});
  for (std::int64_t p = 0; p < padded; ++p) dEn.dataAs<float>()[p] = tokens.values[static_cast<std::size_t>(p)];
  Outputs outputs{{"bert_dur", bertDur}, {"d_en", dEn}};
  if (extra) outputs.emplace("z_extra", zeros({1}));
  return outputs;
}

Outputs refEncoder(SyntheticStyleTTS2::State&, const pml::FeatureProvider& in) {
  const Input mel = input(in, "mel");
  const std::int64_t frames = dimension(mel, 3, "mel");
  pml::MultiArray style = zeros({1, 256});
  for (std::int64_t i = 0; i < 256; ++i) {
    const std::int64_t band = i % 80;
    double sum = 0;
    for (std::int64_t t = 0; t < frames; ++t) sum += mel.values[static_cast<std::size_t>(band * frames + t)];
    style.dataAs<float>()[i] = static_cast<float>(sum / static_cast<double>(std::max<std::int64_t>(frames, 1))) +
                               0.001f * static_cast<float>(i);
  }
  return {{"ref_s", style}};
}

Outputs sampler(SyntheticStyleTTS2::State&, const pml::FeatureProvider& in) {
  const Input noise = input(in, "noise_init");
  input(in, "noises_aux");
  input(in, "embedding");
  const Input features = input(in, "features");
  pml::MultiArray style = zeros({1, 256});
  for (std::size_t i = 0; i < 256 && i < features.values.size() && i < noise.values.size(); ++i) {
    style.dataAs<float>()[i] = features.values[i] + noise.values[i];
  }
  return {{"s_pred", style}};
}

Outputs durationPredictor(SyntheticStyleTTS2::State& state, const pml::FeatureProvider& in) {
  const Input dEn = input(in, "d_en");
  input(in, "s");
  input(in, "text_mask");
  const std::int64_t n = dimension(dEn, 2, "d_en");
  const std::int64_t channels = state.widths.prosody;
  const std::int64_t bins = state.widths.durationBins;
  pml::MultiArray d = zeros({1, n, channels});
  pml::MultiArray logits = zeros({1, n, bins});
  std::lock_guard lock(state.mutex);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::int32_t>(dEn.values[static_cast<std::size_t>(i)]);
    for (std::int64_t c = 0; c < channels; ++c) d.dataAs<float>()[i * channels + c] = c == 0 ? static_cast<float>(id) : 0.2f * c;
    const auto found = state.frames.find(id);
    const std::int64_t frames = found == state.frames.end() ? 2 : found->second;
    for (std::int64_t j = 0; j < bins; ++j) logits.dataAs<float>()[i * bins + j] = j < frames ? 20.0f : -20.0f;
  }
  return {{"d", d}, {"duration_logits", logits}};
}

Outputs f0nHarSource(SyntheticStyleTTS2::State&, const pml::FeatureProvider& in) {
  const Input en = input(in, "en");
  input(in, "s");
  const std::int64_t frames = dimension(en, 2, "en");
  pml::MultiArray f0 = zeros({1, 2 * frames});
  pml::MultiArray noise = zeros({1, 2 * frames});
  for (std::int64_t t = 0; t < frames; ++t) {
    f0.dataAs<float>()[2 * t] = f0.dataAs<float>()[2 * t + 1] = en.values[static_cast<std::size_t>(t)];
    noise.dataAs<float>()[2 * t] = noise.dataAs<float>()[2 * t + 1] = 0.5f;
  }
  return {{"f0", f0}, {"n", noise}, {"source_har", zeros({1, 1, 300 * frames})}};
}

Outputs decoderPre(SyntheticStyleTTS2::State&, const pml::FeatureProvider& in) {
  const Input asr = input(in, "asr");
  input(in, "f0_pred");
  input(in, "n_pred");
  input(in, "ref");
  const std::int64_t frames = dimension(asr, 2, "asr");
  pml::MultiArray xPre = zeros({1, 512, 2 * frames});
  for (std::int64_t t = 0; t < frames; ++t) {
    xPre.dataAs<float>()[2 * t] = xPre.dataAs<float>()[2 * t + 1] = asr.values[static_cast<std::size_t>(t)];
  }
  return {{"x_pre", xPre}};
}

Outputs decoderUpsample(SyntheticStyleTTS2::State& state, const pml::FeatureProvider& in) {
  const Input xPre = input(in, "x_pre");
  input(in, "ref");
  input(in, "har_source");
  const std::int64_t frames = dimension(xPre, 2, "x_pre") / 2;
  std::lock_guard lock(state.mutex);
  pml::MultiArray audio = zeros({1, state.audioLength ? std::min(*state.audioLength, 300 * frames) : 300 * frames});
  float* out = audio.dataAs<float>();
  const std::int64_t length = audio.count();
  for (std::int64_t t = 0; t < frames; ++t) {
    const auto id = static_cast<std::int32_t>(xPre.values[static_cast<std::size_t>(2 * t)]);
    const auto found = state.amplitudes.find(id);
    const float amplitude = found != state.amplitudes.end() ? found->second : (id <= 16 ? 0.0f : 0.5f);
    if (amplitude == 0) continue;
    for (std::int64_t s = 300 * t; s < std::min(300 * (t + 1), length); ++s) {
      out[s] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s) / 24000.0));
    }
  }
  return {{"audio", audio}};
}

struct StageKind {
  pml::ModelDescription description;
  Stage run;
};

StageKind stageFor(const std::string& bundle, bool extraContextOutput) {
  const auto i32 = pml::DataType::int32;
  const auto f32 = pml::DataType::float32;
  if (bundle == names::textEncoderFile) {
    return {description({{"tokens", i32}, {"input_lengths", i32}, {"text_mask", f32}}, {"text_features"}), textEncoder};
  }
  if (bundle.rfind(names::bert, 0) == 0) {
    std::vector<std::string> outputs{"bert_dur", "d_en"};
    if (extraContextOutput) outputs.push_back("z_extra");
    return {description({{"tokens", i32}, {"attention_mask", i32}}, outputs), context};
  }
  if (bundle == names::refEncoderFile) return {description({{"mel", f32}}, {"ref_s"}), refEncoder};
  if (bundle.rfind(names::fusedDiffusionSampler, 0) == 0) {
    return {description({{"noise_init", f32}, {"noises_aux", f32}, {"embedding", f32}, {"features", f32}}, {"s_pred"}),
            sampler};
  }
  if (bundle == names::durationPredictorFile) {
    return {description({{"d_en", f32}, {"s", f32}, {"text_mask", f32}}, {"d", "duration_logits"}), durationPredictor};
  }
  if (bundle == names::fusedF0nHarSourceFile) {
    return {description({{"en", f32}, {"s", f32}}, {"f0", "n", "source_har"}), f0nHarSource};
  }
  if (bundle == names::decoderPreFile) {
    return {description({{"asr", f32}, {"f0_pred", f32}, {"n_pred", f32}, {"ref", f32}}, {"x_pre"}), decoderPre};
  }
  return {description({{"x_pre", f32}, {"ref", f32}, {"har_source", f32}}, {"audio"}), decoderUpsample};
}

std::string modelName(const std::string& prefix, const std::string& bundle) {
  return prefix + bundle.substr(0, bundle.size() - std::string(".mlmodelc").size());
}

}  // namespace

const std::set<std::string>& SyntheticStyleTTS2::bundleNames() { return names::allModels(); }

SyntheticStyleTTS2::SyntheticStyleTTS2(KitWidths widths)
    : prefix_("synthetic-style-tts2-" + std::to_string(++kitCounter) + "-") {
  state_->widths = widths;
  for (const std::string& bundle : bundleNames()) registerProgram(bundle, false);
}

void SyntheticStyleTTS2::registerProgram(const std::string& bundle, bool extraOutput) {
  StageKind stage = stageFor(bundle, extraOutput);
  auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
      stage.description, state_->clock.timed([state = state_, run = stage.run](const pml::FeatureProvider& in, auto&) {
        Outputs outputs = run(*state, in);
        {
          std::lock_guard lock(state->mutex);
          for (auto& [name, value] : outputs) {
            if (const auto shape = state->outputShapes.find(name); shape != state->outputShapes.end()) {
              value = zeros(shape->second);
            }
          }
        }
        return outputs;
      }));
  test_support::ml::registerModel(modelName(prefix_, bundle), program);
  programs_.insert_or_assign(bundle, program);
}

SyntheticStyleTTS2::~SyntheticStyleTTS2() {
  for (const auto& [bundle, program] : programs_) test_support::ml::unregisterModel(modelName(prefix_, bundle));
}

void SyntheticStyleTTS2::setFrames(std::int32_t id, int frames) {
  std::lock_guard lock(state_->mutex);
  state_->frames[id] = frames;
}

void SyntheticStyleTTS2::setAmplitude(std::int32_t id, float amplitude) {
  std::lock_guard lock(state_->mutex);
  state_->amplitudes[id] = amplitude;
}

void SyntheticStyleTTS2::setOutputShape(const std::string& output, std::optional<pml::Shape> shape) {
  std::lock_guard lock(state_->mutex);
  if (shape) {
    state_->outputShapes.insert_or_assign(output, *shape);
  } else {
    state_->outputShapes.erase(output);
  }
}

void SyntheticStyleTTS2::setExtraContextOutput(bool extra) {
  {
    std::lock_guard lock(state_->mutex);
    state_->extraContextOutput = extra;
  }
  for (const std::string& bundle : bundleNames()) {
    if (bundle.rfind(names::bert, 0) == 0) registerProgram(bundle, extra);
  }
}

void SyntheticStyleTTS2::setAudioLength(std::optional<std::int64_t> samples) {
  std::lock_guard lock(state_->mutex);
  state_->audioLength = samples;
}

test_support::ml::ProgrammaticModel& SyntheticStyleTTS2::program(const std::string& bundleName) const {
  return *programs_.at(bundleName);
}

std::chrono::nanoseconds SyntheticStyleTTS2::predictTime() const { return state_->clock.total(); }

void SyntheticStyleTTS2::resetPredictTime() { state_->clock.reset(); }

void SyntheticStyleTTS2::install(const fs::path& folder, const std::set<std::string>& bundles) const {
  for (const std::string& bundle : bundles) test_support::ml::writeBundle(folder, bundle, modelName(prefix_, bundle));
}

void SyntheticStyleTTS2::serve(test_support::FixtureHub& hub) const {
  test_support::TemporaryDirectory staging;
  install(staging.path());
  hub.addFolder(kestrelvox::Repo::styletts2.remotePath(), staging.path(), *kestrelvox::Repo::styletts2.subPath());
}

}  // namespace test_support::style_tts2
