#include "test_support/neu_tts/synthetic_neu_tts.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/dsp/half.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::neu_tts {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = kestrelvox::ModelNames::NeuTts;
using test_support::ml::Outputs;

namespace {

std::atomic<int> neuKitCounter{0};

constexpr int kLayers = 28;
constexpr std::int64_t kHop = 480;

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  const pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic NeuTTS: no input ") + name);
  return array;
}

std::int32_t firstInt(const pml::FeatureProvider& inputs, const char* name) {
  return input(inputs, name).int32Value(0).value_or(-1);
}

float keyValue(int layer, std::int64_t j) { return static_cast<float>(layer) + static_cast<float>(j % 8) / 8.0f; }

pml::MultiArray logitsFor(SyntheticNeuTts::State& state, std::int64_t count, std::int32_t chosen) {
  float peak = 0;
  bool half = false;
  {
    std::lock_guard lock(state.mutex);
    peak = state.peak;
    half = state.halfLogits;
  }
  const float value = chosen == SyntheticNeuTts::speechEnd ? 30.0f : peak;
  const auto fill = [&](auto* out, auto convert) {
    std::fill(out, out + count, convert(-10.0f));
    std::fill(out + SyntheticNeuTts::speech0, out + SyntheticNeuTts::vocabSize, convert(0.0f));
    if (chosen >= 0 && chosen < count) out[chosen] = convert(value);
  };
  if (half) {
    pml::MultiArray logits = pml::MultiArray::make({1, count}, pml::DataType::float16);
    fill(logits.dataAs<platform::dsp::HalfBits>(), [](float v) { return platform::dsp::floatToHalf(v); });
    return logits;
  }
  pml::MultiArray logits = pml::MultiArray::make({1, count}, pml::DataType::float32);
  fill(logits.dataAs<float>(), [](float v) { return v; });
  return logits;
}

std::int32_t scripted(SyntheticNeuTts::State& state, std::int64_t step) {
  std::lock_guard lock(state.mutex);
  return step >= 0 && step < static_cast<std::int64_t>(state.script.size()) ? state.script[static_cast<std::size_t>(step)]
                                                                             : SyntheticNeuTts::speechEnd;
}

std::string cacheName(const char* kind, int layer) { return std::string(kind) + std::to_string(layer); }

[[noreturn]] void badState(const std::string& what) {
  throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic NeuTTS decode: " + what);
}

}  // namespace

SyntheticNeuTts::SyntheticNeuTts(std::int64_t blockSize, std::int64_t logitCount)
    : blockSize_(blockSize), logitCount_(std::max(logitCount, vocabSize)), prefix_("synthetic-neu-tts-" + std::to_string(++neuKitCounter) + "-") {
  const auto array = [](const char* name, pml::Shape shape, pml::DataType type) {
    return pml::FeatureDescription::array(name, std::move(shape), type);
  };
  const auto f32 = pml::DataType::float32;
  const auto i32 = pml::DataType::int32;
  const auto timed = [clock = state_->clock](test_support::ml::PredictFunction run) {
    return clock.timed(std::move(run));
  };
  const std::int64_t b = blockSize_;
  const std::int64_t v = logitCount_;

  pml::ModelDescription prefill;
  prefill.inputs = {array("input_ids", {1, 768}, i32), array("input_len", {1}, i32)};
  prefill.outputs = {array("logits_last", {1, v}, f32), array("kv_k", {kLayers, b}, f32),
                     array("kv_v", {kLayers, b}, f32)};
  prefill_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      prefill, timed([state = state_, b, v](const pml::FeatureProvider& in, auto&) {
        input(in, "input_ids");
        const std::int32_t length = firstInt(in, "input_len");
        pml::MultiArray keys = pml::MultiArray::make({kLayers, b}, pml::DataType::float32);
        pml::MultiArray values = pml::MultiArray::make({kLayers, b}, pml::DataType::float32);
        float* kd = keys.dataAs<float>();
        float* vd = values.dataAs<float>();
        for (int layer = 0; layer < kLayers; ++layer) {
          for (std::int64_t j = 0; j < b; ++j) {
            kd[layer * b + j] = keyValue(layer, j);
            vd[layer * b + j] = -keyValue(layer, j);
          }
        }
        vd[0] = static_cast<float>(length);
        return Outputs{{"logits_last", logitsFor(*state, v, scripted(*state, 0))}, {"kv_k", keys}, {"kv_v", values}};
      }));

  pml::ModelDescription decode;
  decode.inputs = {array("input_ids", {1, 1}, i32), array("cur_len", {1}, i32)};
  decode.outputs = {array("logits", {1, v}, f32)};
  for (const char* kind : {"kv_k_", "kv_v_"}) {
    for (int layer = 0; layer < kLayers; ++layer) {
      decode.states.push_back(array(cacheName(kind, layer).c_str(), {b}, pml::DataType::float16));
    }
  }
  decode_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      decode, timed([state = state_, b, v](const pml::FeatureProvider& in, test_support::ml::CallContext& context) {
        input(in, "input_ids");
        const std::int32_t position = firstInt(in, "cur_len");
        if (context.state == nullptr) badState("no state");
        const auto halves = [&](const char* kind, int layer) {
          const pml::MultiArray tensor = context.state->tensor(cacheName(kind, layer));
          if (tensor.dataType() != pml::DataType::float16 || !tensor.isContiguous() || tensor.count() != b) {
            badState(cacheName(kind, layer) + " is not " + std::to_string(b) + " dense halves");
          }
          return tensor;
        };
        const auto promptLength = static_cast<std::int32_t>(
            platform::dsp::halfToFloat(halves("kv_v_", 0).dataAs<platform::dsp::HalfBits>()[0]));
        // The whole cache at the first step, one element per layer after it.
        const bool first = position == promptLength;
        for (int layer = 0; layer < kLayers; ++layer) {
          const auto* keys = halves("kv_k_", layer).dataAs<platform::dsp::HalfBits>();
          const auto* values = halves("kv_v_", layer).dataAs<platform::dsp::HalfBits>();
          for (std::int64_t j = first ? 0 : 1; j < (first ? b : 2); ++j) {
            if (platform::dsp::halfToFloat(keys[j]) != keyValue(layer, j) ||
                (!(layer == 0 && j == 0) && platform::dsp::halfToFloat(values[j]) != -keyValue(layer, j))) {
              badState("state " + cacheName("kv_k_", layer) + "/" + cacheName("kv_v_", layer) + " element " +
                       std::to_string(j) + " is not what the prefill wrote");
            }
          }
        }
        const std::int64_t step = std::int64_t{position} - promptLength + 1;
        return Outputs{{"logits", logitsFor(*state, v, scripted(*state, step))}};
      }));

  pml::ModelDescription codec;
  pml::ShapeConstraint codes;
  codes.type = pml::ShapeConstraint::Type::range;
  codes.sizeRangeForDimension = {{1, 1}, {1, 2000}};
  codec.inputs = {pml::FeatureDescription::array("codes", {1, 1}, i32, codes)};
  codec.outputs = {array("audio", {1, kHop}, f32)};
  codec_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      codec, timed([](const pml::FeatureProvider& in, auto&) {
        const pml::MultiArray codeArray = input(in, "codes");
        const std::int64_t n = codeArray.count();
        pml::MultiArray audio = pml::MultiArray::make({1, n * kHop}, pml::DataType::float32);
        float* out = audio.dataAs<float>();
        for (std::int64_t c = 0; c < n; ++c) {
          const double amplitude = std::min(1.0, codeArray.int32Value(c).value_or(0) / 1000.0);
          if (amplitude <= 0) continue;
          for (std::int64_t s = c * kHop; s < (c + 1) * kHop; ++s) {
            out[s] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s) / 24000.0));
          }
        }
        return Outputs{{"audio", audio}};
      }));

  test_support::ml::registerModel(prefix_ + "prefill", prefill_);
  test_support::ml::registerModel(prefix_ + "decode", decode_);
  test_support::ml::registerModel(prefix_ + "codec", codec_);
}

SyntheticNeuTts::~SyntheticNeuTts() {
  for (const char* name : {"prefill", "decode", "codec"}) test_support::ml::unregisterModel(prefix_ + name);
}

void SyntheticNeuTts::setScript(std::vector<std::int32_t> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(tokens);
}

void SyntheticNeuTts::setPeak(float peak) {
  std::lock_guard lock(state_->mutex);
  state_->peak = peak;
}

void SyntheticNeuTts::setHalfLogits(bool half) {
  std::lock_guard lock(state_->mutex);
  state_->halfLogits = half;
}

fs::path SyntheticNeuTts::tokenizerFile() { return KV_NEU_TTS_TOKENIZER_JSON; }

std::string SyntheticNeuTts::referenceJson(const std::vector<std::int32_t>& codes, const std::string& text) {
  std::string json = "{\"codes\": [";
  for (std::size_t i = 0; i < codes.size(); ++i) json += (i ? ", " : "") + std::to_string(codes[i]);
  return json + "], \"text\": \"" + text + "\"}";
}

const std::map<std::string, std::string>& SyntheticNeuTts::speakerFiles() {
  static const std::map<std::string, std::string> files{
      {"anna", referenceJson({11, 12, 13, 14, 15}, "Hello world.")},
      {"bruno", referenceJson({21, 22, 23}, "Good day.")},
  };
  return files;
}

std::chrono::nanoseconds SyntheticNeuTts::predictTime() const { return state_->clock.total(); }

void SyntheticNeuTts::resetPredictTime() { state_->clock.reset(); }

void SyntheticNeuTts::install(const fs::path& folder, const std::map<std::string, std::string>& speakers) const {
  test_support::ml::writeBundle(folder, names::prefillFile, prefix_ + "prefill");
  test_support::ml::writeBundle(folder, names::decodeFile, prefix_ + "decode");
  test_support::ml::writeBundle(folder, names::codecFile, prefix_ + "codec");
  fs::copy_file(tokenizerFile(), folder / names::tokenizerFile, fs::copy_options::overwrite_existing);
  for (const auto& [name, json] : speakers) {
    fs::create_directories(folder / "samples");
    test_support::writeTextFile(folder / "samples" / (name + ".json"), json);
  }
}

void SyntheticNeuTts::serve(test_support::FixtureHub& hub, const std::map<std::string, std::string>& speakers) const {
  test_support::TemporaryDirectory staging;
  install(staging.path(), speakers);
  hub.addFolder(kestrelvox::Repo::neuTts.remotePath(), staging.path());
}

}  // namespace test_support::neu_tts
