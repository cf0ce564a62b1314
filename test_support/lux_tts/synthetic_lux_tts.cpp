#include "test_support/lux_tts/synthetic_lux_tts.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::lux_tts {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = kestrelvox::ModelNames::LuxTts;
using test_support::ml::Outputs;

namespace {

std::atomic<int> luxKitCounter{0};

constexpr std::int64_t kTokens = 256;
constexpr std::int64_t kFrames = 1024;
constexpr std::int64_t kDim = 100;
constexpr std::int64_t kHop = 512;

std::vector<float> inputValues(const pml::FeatureProvider& inputs, const char* name, pml::Shape* shape = nullptr) {
  const auto value = inputs.featureValue(name);
  const pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic LuxTTS: no input ") + name);
  if (shape != nullptr) *shape = array.shape();
  return array.toFloatVector();
}

// Positions before the first padded one (mask value above 0).
std::int64_t unpadded(const std::vector<float>& mask) {
  const auto first = std::find_if(mask.begin(), mask.end(), [](float v) { return v > 0; });
  return first - mask.begin();
}

Outputs textEncoder(SyntheticLuxTts::State& state, const pml::FeatureProvider& in) {
  const std::vector<float> tokens = inputValues(in, "tokens");
  const std::int64_t n = unpadded(inputValues(in, "padding_mask"));
  pml::MultiArray embeds = pml::MultiArray::make({1, kTokens, kDim}, pml::DataType::float32);
  float* out = embeds.dataAs<float>();
  std::lock_guard lock(state.mutex);
  for (std::int64_t i = 0; i < std::min<std::int64_t>(n, kTokens); ++i) {
    const auto id = static_cast<std::int32_t>(tokens[static_cast<std::size_t>(i)]);
    const auto found = state.amplitudes.find(id);
    out[i * kDim] = (found == state.amplitudes.end() ? 0.5f : found->second) / 10.0f;
    out[i * kDim + 1] = static_cast<float>(id) / 1000.0f;
  }
  return {{"token_embeds", embeds}};
}

Outputs decoder(SyntheticLuxTts::State&, const pml::FeatureProvider& in) {
  const float t = inputValues(in, "t").at(0);
  const std::vector<float> x = inputValues(in, "x");
  const std::vector<float> condition = inputValues(in, "text_condition");
  inputValues(in, "speech_condition");
  inputValues(in, "guidance_scale");
  const std::int64_t frames = unpadded(inputValues(in, "padding_mask"));
  pml::MultiArray v = pml::MultiArray::make({1, kFrames, kDim}, pml::DataType::float32);
  float* out = v.dataAs<float>();
  for (std::int64_t i = 0; i < std::min(frames, kFrames) * kDim; ++i) {
    const auto k = static_cast<std::size_t>(i);
    out[i] = (condition[k] - x[k]) / (1.0f - t);
  }
  return {{"v", v}};
}

Outputs vocoder(SyntheticLuxTts::State&, const pml::FeatureProvider& in) {
  pml::Shape shape;
  const std::vector<float> mel = inputValues(in, "mel", &shape);
  const std::int64_t bucket = shape.size() == 3 ? shape[2] : 0;
  pml::MultiArray audio = pml::MultiArray::make({1, bucket * kHop}, pml::DataType::float32);
  float* out = audio.dataAs<float>();
  for (std::int64_t j = 0; j < bucket; ++j) {
    const float amplitude = mel[static_cast<std::size_t>(j)];  // channel 0, frame j
    if (!(amplitude > 0)) continue;
    for (std::int64_t s = j * kHop; s < (j + 1) * kHop; ++s) {
      out[s] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s) / 48000.0));
    }
  }
  return {{"audio", audio}};
}

using Stage = Outputs (*)(SyntheticLuxTts::State&, const pml::FeatureProvider&);

struct StageKind {
  pml::ModelDescription description;
  Stage run;
};

StageKind stageFor(const std::string& file) {
  const auto f32 = pml::DataType::float32;
  const auto array = [](const char* name, pml::Shape shape, pml::DataType type) {
    return pml::FeatureDescription::array(name, std::move(shape), type);
  };
  pml::ModelDescription d;
  if (file.ends_with("/TextEncoder.mlmodelc")) {
    d.inputs = {array("tokens", {1, kTokens}, pml::DataType::int32), array("padding_mask", {1, kTokens}, f32)};
    d.outputs = {array("token_embeds", {1, kTokens, kDim}, f32)};
    return {d, textEncoder};
  }
  if (file.ends_with("/FmDecoder.mlmodelc")) {
    d.inputs = {array("t", {1}, f32),
                array("x", {1, kFrames, kDim}, f32),
                array("text_condition", {1, kFrames, kDim}, f32),
                array("speech_condition", {1, kFrames, kDim}, f32),
                array("guidance_scale", {1}, f32),
                array("padding_mask", {1, kFrames}, f32)};
    d.outputs = {array("v", {1, kFrames, kDim}, f32)};
    return {d, decoder};
  }
  const std::int64_t bucket = file == names::vocoder282File ? 282 : 555;
  d.inputs = {array("mel", {1, kDim, bucket}, f32)};
  d.outputs = {array("audio", {1, bucket * kHop}, f32)};
  return {d, vocoder};
}

std::string modelName(const std::string& prefix, const std::string& file) {
  std::string name = prefix + file.substr(0, file.size() - std::string(".mlmodelc").size());
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

}  // namespace

const std::set<std::string>& SyntheticLuxTts::bundleNames() {
  static const std::set<std::string> files{
      names::textEncoderFile(names::gpuVariant), names::fmDecoderFile(names::gpuVariant),
      names::textEncoderFile(names::aneVariant), names::fmDecoderFile(names::aneVariant),
      names::vocoder282File,                     names::vocoder555File,
  };
  return files;
}

const std::vector<std::string>& SyntheticLuxTts::tokens() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> result{"_", ",", ".", "!", "?", ";", ":", " ", "\u02C8", "\u02CC"};
    for (char c = 'a'; c <= 'z'; ++c) result.emplace_back(1, c);
    for (const char* ipa : {"æ", "ɑ", "ɐ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ", "ɡ", "ɹ", "ɾ", "ð",
                            "θ", "ʃ", "ʒ", "ŋ", "ʔ", "ː"}) {
      result.emplace_back(ipa);
    }
    return result;
  }();
  return list;
}

std::string SyntheticLuxTts::tokensFileText() {
  std::string text;
  for (std::size_t i = 0; i < tokens().size(); ++i) text += tokens()[i] + "\t" + std::to_string(i) + "\n";
  return text;
}

std::int32_t SyntheticLuxTts::id(const std::string& token) {
  const auto& list = tokens();
  const auto found = std::find(list.begin(), list.end(), token);
  if (found == list.end()) throw std::out_of_range("not a token of the LuxTTS kit: " + token);
  return static_cast<std::int32_t>(found - list.begin());
}

SyntheticLuxTts::SyntheticLuxTts() : prefix_("synthetic-lux-tts-" + std::to_string(++luxKitCounter) + "-") {
  for (const std::string& file : bundleNames()) {
    StageKind stage = stageFor(file);
    auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
        stage.description, state_->clock.timed([state = state_, run = stage.run](const pml::FeatureProvider& in,
                                                                                 auto&) { return run(*state, in); }));
    test_support::ml::registerModel(modelName(prefix_, file), program);
    programs_.emplace(file, program);
  }
}

SyntheticLuxTts::~SyntheticLuxTts() {
  for (const auto& [file, program] : programs_) test_support::ml::unregisterModel(modelName(prefix_, file));
}

void SyntheticLuxTts::setAmplitude(std::int32_t id, float amplitude) {
  std::lock_guard lock(state_->mutex);
  state_->amplitudes[id] = amplitude;
}

test_support::ml::ProgrammaticModel& SyntheticLuxTts::program(const std::string& fileName) const {
  return *programs_.at(fileName);
}

std::chrono::nanoseconds SyntheticLuxTts::predictTime() const { return state_->clock.total(); }

void SyntheticLuxTts::resetPredictTime() { state_->clock.reset(); }

void SyntheticLuxTts::install(const fs::path& folder, const std::set<std::string>& files) const {
  for (const std::string& file : files) {
    const fs::path relative(file);
    test_support::ml::writeBundle(folder / relative.parent_path(), relative.filename().string(),
                                  modelName(prefix_, file));
  }
  fs::create_directories(folder);
  test_support::writeTextFile(folder / names::tokensFile, tokensFileText());
  test_support::writeTextFile(folder / names::configFile, "{\"sample_rate\": 48000}\n");
}

void SyntheticLuxTts::serve(test_support::FixtureHub& hub) const {
  test_support::TemporaryDirectory staging;
  install(staging.path());
  hub.addFolder(kestrelvox::Repo::luxtts.remotePath(), staging.path());
}

}  // namespace test_support::lux_tts
