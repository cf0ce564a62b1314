#include "test_support/parakeet/synthetic_parakeet.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"

namespace test_support::parakeet {

namespace fs = std::filesystem;
using kestrelvox::AsrModelVersion;

namespace {

constexpr int kMelBins = 128;
constexpr int kHop = 160;
constexpr int kSubsampling = 8;
constexpr int kProjection = kestrelvox::ASRConstants::decoderHiddenSize;
constexpr int kMaxSamples = kestrelvox::ASRConstants::maxModelSamples;

static_assert(test_support::audio::kSamplesPerCodedFrame == kestrelvox::ASRConstants::samplesPerEncoderFrame);

int codeOf(double sample) { return test_support::audio::frameCodeOf(sample); }

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic model: no input ") + name);
  return array;
}

pml::MultiArray scalarInt(std::int32_t value, const pml::Shape& shape = {1}) {
  pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::int32);
  array.setValue(0, value);
  return array;
}

// Strides with the innermost axis padded; always non-contiguous when `padded`.
pml::Strides layoutStrides(const pml::Shape& shape, bool padded) {
  if (!padded) return pml::MultiArray::denseStrides(shape);
  pml::Strides strides(shape.size(), 1);
  std::int64_t row = (shape.back() + 15) / 16 * 16;
  if (row == shape.back()) row += 16;
  strides[shape.size() - 2] = row;
  for (std::size_t i = shape.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
  return strides;
}

int framesForMel(long long melFrames) { return static_cast<int>((melFrames + kSubsampling - 1) / kSubsampling); }

pml::SizeRange fixed(std::int64_t n) { return {n, n}; }

pml::FeatureDescription flexible(const std::string& name, pml::Shape shape, pml::DataType type,
                                 std::vector<pml::SizeRange> ranges) {
  pml::ShapeConstraint constraint;
  constraint.type = pml::ShapeConstraint::Type::range;
  constraint.sizeRangeForDimension = std::move(ranges);
  return pml::FeatureDescription::array(name, std::move(shape), type, std::move(constraint));
}

std::atomic<int> instanceCounter{0};

// Encoder values of frames in a window's leading zone carry this offset on
// top of their code, so the joint can apply the leading-zone flaws.
constexpr int kLeadingZoneMark = 1024;

// The code the encoder reports for frame f of a window with `valid` valid
// frames, the window flaws applied.
int flawedCode(const WindowFlaws& flaws, int code, int f, int valid) {
  if (f >= valid || code == 0) return code;
  if (f < flaws.deafLeadingFrames || f >= valid - flaws.deafTrailingFrames) return 0;
  if (f < flaws.deafLeadingFrames + flaws.leadingFrames) return code + kLeadingZoneMark;
  return code;
}

}  // namespace

ParakeetScript& ParakeetScript::on(int code, ScriptedDecision decision) {
  byCode_.insert_or_assign(code, std::move(decision));
  return *this;
}

ParakeetScript& ParakeetScript::on(int code, int afterToken, ScriptedDecision decision) {
  byCodeAndContext_.insert_or_assign({code, afterToken}, std::move(decision));
  return *this;
}

ParakeetScript& ParakeetScript::otherwise(ScriptedDecision decision) {
  otherwise_ = std::move(decision);
  return *this;
}

ScriptedDecision ParakeetScript::decide(int code, int lastToken) const {
  if (auto found = byCodeAndContext_.find({code, lastToken}); found != byCodeAndContext_.end()) return found->second;
  if (auto found = byCode_.find(code); found != byCode_.end()) return found->second;
  if (otherwise_) return *otherwise_;
  return ScriptedDecision{blankId_, 1.0f, 1, {}};
}

int encoderFramesForSamples(long long samples) { return framesForMel(samples / kHop + 1); }

SyntheticLayout SyntheticLayout::of(AsrModelVersion version) {
  SyntheticLayout layout{version,
                         kestrelvox::decoderLayers(version),
                         kestrelvox::encoderHiddenSize(version),
                         kestrelvox::blankId(version),
                         kestrelvox::hasFusedEncoder(version),
                         false,
                         false,
                         false,
                         false,
                         false};
  switch (version) {
    case AsrModelVersion::v3:
      layout.paddedEncoder = true;
      layout.paddedProjection = true;
      layout.topK = true;
      break;
    case AsrModelVersion::v2:
      layout.timeMajorEncoder = true;
      layout.hiddenLastProjection = true;
      break;
    case AsrModelVersion::tdtCtc110m:
      layout.paddedEncoder = true;
      break;
    case AsrModelVersion::tdtJa:
      layout.hiddenLastProjection = true;
      layout.paddedProjection = true;
      break;
  }
  return layout;
}

namespace {

// Encoder output of `frames` steps whose frame f holds `codeAt(f)` in every hidden value.
template <typename CodeAt>
pml::MultiArray makeEncoderOutput(const SyntheticLayout& layout, int frames, CodeAt codeAt) {
  const std::int64_t hidden = layout.encoderHiddenSize;
  const pml::Shape shape = layout.timeMajorEncoder ? pml::Shape{1, frames, hidden} : pml::Shape{1, hidden, frames};
  const pml::Strides strides = layoutStrides(shape, layout.paddedEncoder);
  pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::float32, strides);
  const std::int64_t timeStride = strides[layout.timeMajorEncoder ? 1 : 2];
  const std::int64_t hiddenStride = strides[layout.timeMajorEncoder ? 2 : 1];
  float* data = array.dataAs<float>();
  for (int f = 0; f < frames; ++f) {
    const float code = static_cast<float>(codeAt(f));
    if (code == 0) continue;
    for (std::int64_t k = 0; k < hidden; ++k) data[f * timeStride + k * hiddenStride] = code;
  }
  return array;
}

pml::ModelDescription preprocessorDescription(const SyntheticLayout& layout) {
  pml::ModelDescription description;
  description.inputs.push_back(
      flexible("audio_signal", {1, kMaxSamples}, pml::DataType::float32, {fixed(1), {1, kMaxSamples}}));
  description.inputs.push_back(pml::FeatureDescription::array("audio_length", {1}, pml::DataType::int32));
  if (layout.fusedEncoder) {
    description.outputs.push_back(pml::FeatureDescription::array("encoder", {}, pml::DataType::float32));
    description.outputs.push_back(pml::FeatureDescription::array("encoder_length", {1}, pml::DataType::int32));
  } else {
    description.outputs.push_back(pml::FeatureDescription::array("mel", {}, pml::DataType::float32));
    description.outputs.push_back(pml::FeatureDescription::array("mel_length", {1}, pml::DataType::int32));
  }
  return description;
}

test_support::ml::Outputs runPreprocessor(const SyntheticLayout& layout, const WindowFlaws& flaws,
                                          const pml::FeatureProvider& inputs) {
  const pml::MultiArray audio = input(inputs, "audio_signal");
  const std::int64_t n = audio.shape().back();
  const std::int64_t sampleStride = audio.strides().back();
  const float* samples = audio.dataAs<const float>();
  const auto length = static_cast<long long>(input(inputs, "audio_length").value(0));
  const long long melFrames = n / kHop + 1;
  const long long validMel = std::max(0LL, length) / kHop + 1;
  auto sampleAt = [&](long long index) { return samples[std::min<long long>(index, n - 1) * sampleStride]; };

  if (layout.fusedEncoder) {
    const int frames = framesForMel(melFrames);
    const int valid = std::min(frames, framesForMel(validMel));
    return {{"encoder", makeEncoderOutput(
                            layout, frames,
                            [&](int f) {
                              return flawedCode(
                                  flaws, codeOf(sampleAt(static_cast<long long>(f) * kHop * kSubsampling)), f, valid);
                            })},
            {"encoder_length", scalarInt(valid)}};
  }
  pml::MultiArray mel = pml::MultiArray::make({1, kMelBins, melFrames}, pml::DataType::float32);
  float* data = mel.dataAs<float>();
  for (long long m = 0; m < melFrames; ++m) {
    const float value = sampleAt(m * kHop);
    if (value == 0) continue;
    for (int b = 0; b < kMelBins; ++b) data[b * melFrames + m] = value;
  }
  return {{"mel", mel}, {"mel_length", scalarInt(static_cast<std::int32_t>(std::min(validMel, melFrames)))}};
}

pml::ModelDescription encoderDescription() {
  pml::ModelDescription description;
  description.inputs.push_back(
      flexible("mel", {1, kMelBins, 1501}, pml::DataType::float32, {fixed(1), fixed(kMelBins), {1, 1501}}));
  description.inputs.push_back(pml::FeatureDescription::array("mel_length", {1}, pml::DataType::int32));
  description.outputs.push_back(pml::FeatureDescription::array("encoder", {}, pml::DataType::float32));
  description.outputs.push_back(pml::FeatureDescription::array("encoder_length", {1}, pml::DataType::int32));
  return description;
}

test_support::ml::Outputs runEncoder(const SyntheticLayout& layout, const WindowFlaws& flaws,
                                     const pml::FeatureProvider& inputs) {
  const pml::MultiArray mel = input(inputs, "mel");
  const std::int64_t melFrames = mel.shape().back();
  const auto validMel = static_cast<long long>(input(inputs, "mel_length").value(0));
  const int frames = framesForMel(melFrames);
  const int valid = std::min(frames, framesForMel(validMel));
  return {
      {"encoder",
       makeEncoderOutput(
           layout, frames,
           [&](int f) {
             return flawedCode(flaws, codeOf(mel.value({0, 0, static_cast<std::int64_t>(f) * kSubsampling})), f, valid);
           })},
      {"encoder_length", scalarInt(valid)}};
}

pml::ModelDescription decoderDescription(const SyntheticLayout& layout) {
  const std::int64_t layers = layout.decoderLayers;
  pml::ModelDescription description;
  description.inputs.push_back(pml::FeatureDescription::array("targets", {1, 1}, pml::DataType::int32));
  description.inputs.push_back(pml::FeatureDescription::array("target_length", {1}, pml::DataType::int32));
  description.inputs.push_back(
      pml::FeatureDescription::array("h_in", {layers, 1, kProjection}, pml::DataType::float32));
  description.inputs.push_back(
      pml::FeatureDescription::array("c_in", {layers, 1, kProjection}, pml::DataType::float32));
  description.outputs.push_back(pml::FeatureDescription::array(
      "decoder", layout.hiddenLastProjection ? pml::Shape{1, 1, kProjection} : pml::Shape{1, kProjection, 1},
      pml::DataType::float32));
  description.outputs.push_back(
      pml::FeatureDescription::array("h_out", {layers, 1, kProjection}, pml::DataType::float32));
  description.outputs.push_back(
      pml::FeatureDescription::array("c_out", {layers, 1, kProjection}, pml::DataType::float32));
  return description;
}

test_support::ml::Outputs runDecoder(const SyntheticLayout& layout, const pml::FeatureProvider& inputs) {
  const auto target = static_cast<float>(input(inputs, "targets").value(0));
  const pml::MultiArray hIn = input(inputs, "h_in");
  const pml::MultiArray cIn = input(inputs, "c_in");
  pml::MultiArray hOut = hIn.clone();
  pml::MultiArray cOut = cIn.clone();
  for (std::int64_t layer = 0; layer < hIn.shape()[0]; ++layer) {
    hOut.setValue({layer, 0, 0}, hIn.value({layer, 0, 0}) + 1.0);
    cOut.setValue({layer, 0, 0}, target);
  }
  const pml::Shape shape = layout.hiddenLastProjection ? pml::Shape{1, 1, kProjection} : pml::Shape{1, kProjection, 1};
  pml::MultiArray projection = pml::MultiArray::make(
      shape, pml::DataType::float32,
      layout.paddedProjection ? (layout.hiddenLastProjection ? pml::Strides{kProjection * 2, kProjection * 2, 2}
                                                             : pml::Strides{kProjection * 16, 16, 1})
                              : pml::MultiArray::denseStrides(shape));
  projection.fill(target);
  return {{"decoder", projection}, {"h_out", hOut}, {"c_out", cOut}};
}

pml::ModelDescription jointDescription(const SyntheticLayout& layout) {
  pml::ModelDescription description;
  description.inputs.push_back(
      pml::FeatureDescription::array("encoder_step", {1, layout.encoderHiddenSize, 1}, pml::DataType::float32));
  description.inputs.push_back(
      pml::FeatureDescription::array("decoder_step", {1, kProjection, 1}, pml::DataType::float32));
  description.outputs.push_back(pml::FeatureDescription::array("token_id", {1, 1, 1}, pml::DataType::int32));
  description.outputs.push_back(pml::FeatureDescription::array("token_prob", {1, 1, 1}, pml::DataType::float32));
  description.outputs.push_back(pml::FeatureDescription::array("duration", {1, 1, 1}, pml::DataType::int32));
  if (layout.topK) {
    description.outputs.push_back(pml::FeatureDescription::array("top_k_ids", {}, pml::DataType::int32));
    description.outputs.push_back(pml::FeatureDescription::array("top_k_logits", {}, pml::DataType::float32));
  }
  return description;
}

test_support::ml::Outputs runJoint(const SyntheticLayout& layout, const ParakeetScript& script,
                                   const WindowFlaws& flaws, const pml::FeatureProvider& inputs) {
  const pml::MultiArray encoderStep = input(inputs, "encoder_step");
  const pml::MultiArray decoderStep = input(inputs, "decoder_step");
  const double code = encoderStep.value({0, 0, 0});
  const double lastToken = decoderStep.value({0, 0, 0});
  if (encoderStep.value({0, layout.encoderHiddenSize - 1, 0}) != code) {
    throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic joint: encoder step values disagree");
  }
  if (decoderStep.value({0, kProjection - 1, 0}) != lastToken) {
    throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic joint: decoder step values disagree");
  }
  int frameCode = static_cast<int>(std::lround(code));
  const bool leadingZone = frameCode >= kLeadingZoneMark;
  if (leadingZone) frameCode -= kLeadingZoneMark;
  ScriptedDecision decision = script.decide(frameCode, static_cast<int>(std::lround(lastToken)));
  if (leadingZone && decision.token != script.blankId()) {
    if (flaws.leadingProbability) decision.probability = *flaws.leadingProbability;
    if (auto variant = flaws.leadingTokenVariants.find(decision.token); variant != flaws.leadingTokenVariants.end()) {
      decision.token = variant->second;
      decision.topK.clear();
    }
  }
  pml::MultiArray probability = pml::MultiArray::make({1, 1, 1}, pml::DataType::float32);
  *probability.dataAs<float>() = decision.probability;
  test_support::ml::Outputs outputs{{"token_id", scalarInt(decision.token, {1, 1, 1})},
                                    {"token_prob", probability},
                                    {"duration", scalarInt(decision.durationBin, {1, 1, 1})}};
  if (layout.topK) {
    std::vector<std::pair<int, float>> candidates = decision.topK;
    if (candidates.empty()) candidates.push_back({decision.token, 0.0f});
    const auto k = static_cast<std::int64_t>(candidates.size());
    pml::MultiArray ids = pml::MultiArray::make({1, 1, k}, pml::DataType::int32);
    pml::MultiArray logits = pml::MultiArray::make({1, 1, k}, pml::DataType::float32);
    for (std::int64_t i = 0; i < k; ++i) {
      ids.dataAs<std::int32_t>()[i] = candidates[static_cast<std::size_t>(i)].first;
      logits.dataAs<float>()[i] = candidates[static_cast<std::size_t>(i)].second;
    }
    outputs.emplace("top_k_ids", ids);
    outputs.emplace("top_k_logits", logits);
  }
  return outputs;
}

std::shared_ptr<test_support::ml::ProgrammaticModel> program(pml::ModelDescription description,
                                                             test_support::ml::PredictFunction predict) {
  auto model = std::make_shared<test_support::ml::ProgrammaticModel>(std::move(description), std::move(predict));
  // Decoding runs thousands of predictions; keeping every input's values would only cost memory.
  model->setRecordValues(false);
  return model;
}

}  // namespace

// Runs `body` after the timed cost, adding the wall time of both to `timing`.
template <typename Timing, typename Body>
auto timed(Timing& timing, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  if (const std::int64_t cost = timing.costMicroseconds.load(); cost > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(cost));
  }
  auto outputs = body();
  timing.nanoseconds +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return outputs;
}

template <typename Shared>
WindowFlaws currentFlaws(Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.flaws;
}

SyntheticParakeetModels::SyntheticParakeetModels(AsrModelVersion version, ParakeetScript script,
                                                 kestrelvox::TokenVocabulary vocabulary,
                                                 kestrelvox::ParakeetEncoderPrecision precision)
    : layout_(SyntheticLayout::of(version)),
      script_(std::move(script)),
      vocabulary_(std::move(vocabulary)),
      precision_(precision),
      prefix_("synthetic-parakeet-" + std::to_string(++instanceCounter) + "-") {
  const SyntheticLayout layout = layout_;
  // The models may outlive this object inside copied model handles, so they own their script.
  auto sharedScript = std::make_shared<const ParakeetScript>(script_);
  preprocessorProgram_ =
      program(preprocessorDescription(layout), [layout, hook = preprocessorHook_, flaws = flaws_, timing = timing_](
                                                   const pml::FeatureProvider& in, auto& context) {
        std::function<void(int)> before;
        {
          std::lock_guard lock(hook->mutex);
          before = hook->before;
        }
        if (before) before(context.callNumber);
        return timed(*timing, [&] { return runPreprocessor(layout, currentFlaws(*flaws), in); });
      });
  if (!layout.fusedEncoder) {
    encoderProgram_ = program(encoderDescription(),
                              [layout, flaws = flaws_, timing = timing_](const pml::FeatureProvider& in, auto&) {
                                return timed(*timing, [&] { return runEncoder(layout, currentFlaws(*flaws), in); });
                              });
  }
  decoderProgram_ =
      program(decoderDescription(layout), [layout, timing = timing_](const pml::FeatureProvider& in, auto&) {
        return timed(*timing, [&] { return runDecoder(layout, in); });
      });
  jointProgram_ = program(jointDescription(layout), [layout, sharedScript, flaws = flaws_, timing = timing_,
                                                     hook = jointHook_](const pml::FeatureProvider& in, auto&) {
    test_support::ml::Outputs outputs =
        timed(*timing, [&] { return runJoint(layout, *sharedScript, currentFlaws(*flaws), in); });
    if (hook->set.load(std::memory_order_acquire)) {
      std::function<void(int)> after;
      {
        std::lock_guard lock(hook->mutex);
        after = hook->after;
      }
      if (after) after(static_cast<int>(outputs.at("token_id").multiArrayValue().value(0)));
    }
    return outputs;
  });

  test_support::ml::registerModel(prefix_ + "preprocessor", preprocessorProgram_);
  if (encoderProgram_) test_support::ml::registerModel(prefix_ + "encoder", encoderProgram_);
  test_support::ml::registerModel(prefix_ + "decoder", decoderProgram_);
  test_support::ml::registerModel(prefix_ + "joint", jointProgram_);

  pml::ModelConfiguration configuration;
  configuration.computeUnits = pml::ComputeUnits::cpuOnly;
  auto load = [&](const char* role) {
    return pml::Model::load(
        test_support::ml::writeBundle(bundles_.path(), std::string(role) + ".mlmodelc", prefix_ + role), configuration);
  };
  preprocessor_ = load("preprocessor");
  if (encoderProgram_) encoder_ = load("encoder");
  decoder_ = load("decoder");
  joint_ = load("joint");
}

SyntheticParakeetModels::~SyntheticParakeetModels() {
  test_support::ml::unregisterModel(prefix_ + "preprocessor");
  test_support::ml::unregisterModel(prefix_ + "encoder");
  test_support::ml::unregisterModel(prefix_ + "decoder");
  test_support::ml::unregisterModel(prefix_ + "joint");
}

kestrelvox::AsrModels SyntheticParakeetModels::asrModels() const {
  return kestrelvox::AsrModels(encoder_, *preprocessor_, *decoder_, *joint_, std::nullopt,
                               preprocessor_->configuration(), vocabulary_, layout_.version);
}

pml::MultiArray SyntheticParakeetModels::encoderOutput(const std::vector<int>& frameCodes, int frames) const {
  return makeEncoderOutput(layout_, frames, [&](int f) {
    return static_cast<std::size_t>(f) < frameCodes.size() ? frameCodes[static_cast<std::size_t>(f)] : 0;
  });
}

fs::path SyntheticParakeetModels::install(const fs::path& modelsRoot) const {
  const fs::path folder = modelsRoot / kestrelvox::repository(layout_.version).folderName();
  const kestrelvox::AsrModelFileNames names = kestrelvox::modelFileNames(layout_.version, precision_);
  test_support::ml::writeBundle(folder, std::string(kestrelvox::asr_model_files::preprocessor),
                                prefix_ + "preprocessor");
  if (!layout_.fusedEncoder) test_support::ml::writeBundle(folder, names.encoder, prefix_ + "encoder");
  test_support::ml::writeBundle(folder, names.decoder, prefix_ + "decoder");
  test_support::ml::writeBundle(folder, names.joint, prefix_ + "joint");
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) vocabulary[std::to_string(id)] = piece;
  std::ofstream(folder / names.vocabulary) << platform::sys::dumpJson(vocabulary);
  return folder;
}

void SyntheticParakeetModels::setPreprocessorHook(std::function<void(int callNumber)> hook) {
  std::lock_guard lock(preprocessorHook_->mutex);
  preprocessorHook_->before = std::move(hook);
}

void SyntheticParakeetModels::setJointHook(std::function<void(int token)> hook) {
  std::lock_guard lock(jointHook_->mutex);
  jointHook_->set.store(static_cast<bool>(hook), std::memory_order_release);
  jointHook_->after = std::move(hook);
}

void SyntheticParakeetModels::setTimedCost(std::chrono::microseconds cost) { timing_->costMicroseconds = cost.count(); }

double SyntheticParakeetModels::timeInPredictions() const {
  return static_cast<double>(timing_->nanoseconds.load()) * 1e-9;
}

void SyntheticParakeetModels::resetTimeInPredictions() { timing_->nanoseconds = 0; }

void SyntheticParakeetModels::setWindowFlaws(WindowFlaws flaws) {
  std::lock_guard lock(flaws_->mutex);
  flaws_->flaws = std::move(flaws);
}

void SyntheticParakeetModels::setCost(std::chrono::microseconds cost) {
  preprocessorProgram_->setCost(cost);
  if (encoderProgram_) encoderProgram_->setCost(cost);
  decoderProgram_->setCost(cost);
  jointProgram_->setCost(cost);
}

void SyntheticParakeetModels::setRecordCalls(bool record) {
  preprocessorProgram_->setRecordCalls(record);
  if (encoderProgram_) encoderProgram_->setRecordCalls(record);
  decoderProgram_->setRecordCalls(record);
  jointProgram_->setRecordCalls(record);
}

std::vector<int> codesAt(std::initializer_list<std::pair<int, int>> frameAndCode) {
  std::vector<int> codes;
  for (auto [frame, code] : frameAndCode) {
    if (codes.size() <= static_cast<std::size_t>(frame)) codes.resize(static_cast<std::size_t>(frame) + 1, 0);
    codes[static_cast<std::size_t>(frame)] = code;
  }
  return codes;
}

int predictorRuns(const kestrelvox::TdtDecoderState& state) {
  return static_cast<int>(state.hiddenState.value({0, 0, 0}));
}

kestrelvox::ChunkProcessor processorOver(std::vector<float> samples, int warmupFrames) {
  const auto count = static_cast<std::int64_t>(samples.size());
  return kestrelvox::ChunkProcessor{
      .sampleSource = std::make_shared<kestrelvox::ArrayAudioSampleSource>(std::move(samples)),
      .totalSamples = count,
      .noMelWarmupPrefixFrames = warmupFrames};
}

}  // namespace test_support::parakeet
