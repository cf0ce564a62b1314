#include "test_support/offline_asr/synthetic_canary.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "platform/ml/ml_error.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/offline_asr/coded_audio.h"

namespace test_support::offline_asr {

namespace pml = platform::ml;

namespace {

constexpr std::int64_t kCanaryWindow = 240000;
constexpr std::int64_t kCanaryMelBins = 128;
constexpr std::int64_t kCanaryMelFrames = 1501;
constexpr std::int64_t kCanaryHop = 160;
constexpr std::int64_t kCanaryHidden = 1024;
constexpr std::int64_t kCanaryFrames = 188;
constexpr std::int64_t kCanaryMelPerFrame = 8;

std::atomic<int> canaryCounter{0};

pml::MultiArray floatScalar(float value) { return test_support::ml::makeFloatArray({1}, {value}); }

pml::ModelDescription canaryDescription(std::initializer_list<pml::FeatureDescription> inputs,
                                        std::initializer_list<const char*> outputs) {
  pml::ModelDescription d;
  d.inputs.assign(inputs);
  for (const char* name : outputs) d.outputs.push_back(pml::FeatureDescription::array(name, {}, pml::DataType::float32));
  return d;
}

test_support::ml::Outputs runCanaryPreprocessor(SyntheticCanary::Knobs& knobs, const pml::FeatureProvider& in) {
  const pml::MultiArray audio = requiredInput(in, "audio_signal");
  const auto length = static_cast<std::int64_t>(requiredInput(in, "audio_length").value(0));
  if (audio.count() != kCanaryWindow) throw pml::MLError(pml::MLError::Code::featureType, "Synthetic Canary: audio");
  pml::MultiArray processed = pml::MultiArray::make({1, kCanaryMelBins, kCanaryMelFrames}, pml::DataType::float32);
  float* out = processed.dataAs<float>();
  const float* samples = audio.dataAs<const float>();
  for (std::int64_t m = 0; m < kCanaryMelFrames; ++m) {
    const std::int64_t at = m * kCanaryHop;
    const float code = at < length ? static_cast<float>(test_support::audio::frameCodeOf(samples[at])) : 0.0f;
    for (std::int64_t b = 0; b < kCanaryMelBins; ++b) out[b * kCanaryMelFrames + m] = code;
  }
  std::lock_guard lock(knobs.mutex);
  const float processedLength = knobs.processedLength.value_or(static_cast<float>(length / kCanaryHop + 1));
  return {{"processed", processed}, {"processed_length", floatScalar(processedLength)}};
}

test_support::ml::Outputs runCanaryEncoder(SyntheticCanary::Knobs& knobs, const pml::FeatureProvider& in) {
  const pml::MultiArray features = requiredInput(in, "features");
  const auto featuresLength = static_cast<std::int64_t>(requiredInput(in, "features_length").value(0));
  std::vector<float> codes(kCanaryFrames);
  for (std::int64_t t = 0; t < kCanaryFrames; ++t) {
    const double first = features.value({0, 0, t * kCanaryMelPerFrame + kCanaryMelPerFrame / 2});
    if (features.value({0, kCanaryMelBins - 1, t * kCanaryMelPerFrame + kCanaryMelPerFrame / 2}) != first) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic Canary: mel bins disagree");
    }
    codes[static_cast<std::size_t>(t)] = static_cast<float>(first);
  }
  std::lock_guard lock(knobs.mutex);
  knobs.featuresLength = static_cast<int>(featuresLength);
  const auto [hidden, frames] = knobs.encoderShape.value_or(std::pair{kCanaryHidden, kCanaryFrames});
  pml::MultiArray encoder = pml::MultiArray::make({1, hidden, frames}, pml::DataType::float32);
  float* out = encoder.dataAs<float>();
  for (std::int64_t h = 0; h < hidden; ++h) {
    for (std::int64_t t = 0; t < std::min(frames, kCanaryFrames); ++t) out[h * frames + t] = codes[static_cast<std::size_t>(t)];
  }
  const float length = knobs.encoderLength.value_or(
      static_cast<float>((std::max<std::int64_t>(featuresLength - 1, 0) + kCanaryMelPerFrame - 1) / kCanaryMelPerFrame));
  return {{"encoder", encoder}, {"encoder_length", floatScalar(length)}};
}

test_support::ml::Outputs runCanaryDecoder(SyntheticCanary::Knobs& knobs, const pml::FeatureProvider& in) {
  const pml::MultiArray ids = requiredInput(in, "input_ids");
  const pml::MultiArray decoderMask = requiredInput(in, "decoder_mask");
  const std::vector<int> codes = codesOfFrames(requiredInput(in, "encoder_embeddings"), kCanaryFrames);
  const pml::MultiArray encoderMask = requiredInput(in, "encoder_mask");
  int valid = 0;
  while (valid < kCanaryFrames && encoderMask.value(valid) == 1.0) ++valid;
  std::vector<int> runs;
  for (int t = 0; t < valid; ++t) {
    const int code = codes[static_cast<std::size_t>(t)];
    if (code != 0 && (t == 0 || codes[static_cast<std::size_t>(t - 1)] != code)) runs.push_back(code);
  }
  const std::int64_t length = ids.count();
  std::int64_t filled = 0;
  while (filled < length && decoderMask.value(filled) == 1.0) ++filled;

  std::lock_guard lock(knobs.mutex);
  knobs.validFrames = valid;
  for (std::int64_t p = knobs.promptLength; p < filled; ++p) {
    const auto g = static_cast<std::size_t>(p - knobs.promptLength);
    if (g >= runs.size() || ids.value(p) != runs[g]) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic Canary: unexpected input id");
    }
  }
  const std::int64_t rows = knobs.decoderRows.value_or(length);
  pml::MultiArray decoded = pml::MultiArray::make({1, rows, kCanaryHidden}, pml::DataType::float32);
  float* out = decoded.dataAs<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t g = r + 1 - knobs.promptLength;
    int id = SyntheticCanary::kUnfilledRowToken;
    if (r < filled) {
      id = knobs.eosAtOnce || g < 0 || g >= static_cast<std::int64_t>(runs.size()) ? 3 : runs[static_cast<std::size_t>(g)];
    }
    std::fill(out + r * kCanaryHidden, out + (r + 1) * kCanaryHidden, static_cast<float>(id));
  }
  return {{"decoder", decoded}};
}

test_support::ml::Outputs runCanaryProjection(const pml::FeatureProvider& in) {
  const pml::MultiArray hidden = requiredInput(in, "hidden");
  const double id = hidden.value(0);
  if (hidden.count() != kCanaryHidden || hidden.value(kCanaryHidden - 1) != id || id < 0 ||
      id >= SyntheticCanary::kVocabularySize) {
    throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic Canary: unexpected hidden state");
  }
  pml::MultiArray logits = pml::MultiArray::make({1, SyntheticCanary::kVocabularySize}, pml::DataType::float32);
  logits.dataAs<float>()[static_cast<std::int64_t>(id)] = 10.0f;
  return {{"logits", logits}};
}

}  // namespace

SyntheticCanary::SyntheticCanary(std::map<std::int64_t, std::string> pieces, SyntheticCanaryOptions options)
    : pieces_(std::move(pieces)), prefix_("synthetic-canary-" + std::to_string(++canaryCounter) + "-") {
  knobs_->promptLength = options.promptLength;
  const auto i32 = pml::DataType::int32;
  const auto f32 = pml::DataType::float32;
  pml::FeatureDescription inputIds = pml::FeatureDescription::array("input_ids", options.inputIdsShape, i32);
  if (options.flexibleLength && !options.inputIdsShape.empty()) {
    pml::ShapeConstraint constraint;
    constraint.type = pml::ShapeConstraint::Type::range;
    for (std::size_t i = 0; i + 1 < options.inputIdsShape.size(); ++i) {
      constraint.sizeRangeForDimension.push_back({options.inputIdsShape[i], options.inputIdsShape[i]});
    }
    constraint.sizeRangeForDimension.push_back({1, -1});
    inputIds = pml::FeatureDescription::array("input_ids", options.inputIdsShape, i32, constraint);
  }
  auto knobs = knobs_;
  preprocessor_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      canaryDescription({pml::FeatureDescription::array("audio_signal", {1, kCanaryWindow}, f32),
                         pml::FeatureDescription::array("audio_length", {1}, i32)},
                        {"processed", "processed_length"}),
      [knobs](const pml::FeatureProvider& in, auto&) { return runCanaryPreprocessor(*knobs, in); });
  const bool withLength = options.encoderLengthOutput;
  pml::ModelDescription encoderDescription = canaryDescription(
      {pml::FeatureDescription::array("features", {}, f32), pml::FeatureDescription::array("features_length", {1}, i32)},
      {"encoder", "encoder_length"});
  if (!withLength) encoderDescription.outputs.pop_back();
  encoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      encoderDescription, [knobs, withLength](const pml::FeatureProvider& in, auto&) {
        test_support::ml::Outputs outputs = runCanaryEncoder(*knobs, in);
        if (!withLength) outputs.erase("encoder_length");
        return outputs;
      });
  decoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      canaryDescription({inputIds, pml::FeatureDescription::array("decoder_mask", {}, f32),
                         pml::FeatureDescription::array("encoder_embeddings", {1, kCanaryFrames, kCanaryHidden}, f32),
                         pml::FeatureDescription::array("encoder_mask", {1, kCanaryFrames}, f32)},
                        {"decoder"}),
      [knobs](const pml::FeatureProvider& in, auto&) { return runCanaryDecoder(*knobs, in); });
  projection_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      canaryDescription({pml::FeatureDescription::array("hidden", {1, kCanaryHidden}, f32)}, {"logits"}),
      [](const pml::FeatureProvider& in, auto&) { return runCanaryProjection(in); });
  for (auto* program : {&preprocessor_, &encoder_, &decoder_, &projection_}) (*program)->setRecordValues(false);
  test_support::ml::registerModel(prefix_ + "preprocessor", preprocessor_);
  test_support::ml::registerModel(prefix_ + "encoder", encoder_);
  test_support::ml::registerModel(prefix_ + "decoder", decoder_);
  test_support::ml::registerModel(prefix_ + "projection", projection_);
}

SyntheticCanary::~SyntheticCanary() {
  for (const char* name : {"preprocessor", "encoder", "decoder", "projection"}) {
    test_support::ml::unregisterModel(prefix_ + name);
  }
}

void SyntheticCanary::setEndOfSequenceAtOnce(bool atOnce) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->eosAtOnce = atOnce;
}

void SyntheticCanary::setProcessedLength(std::optional<float> value) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->processedLength = value;
}

void SyntheticCanary::setEncoderLength(std::optional<float> value) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->encoderLength = value;
}

void SyntheticCanary::setEncoderShape(std::optional<std::pair<std::int64_t, std::int64_t>> hiddenAndFrames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->encoderShape = hiddenAndFrames;
}

void SyntheticCanary::setDecoderRows(std::optional<std::int64_t> rows) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->decoderRows = rows;
}

int SyntheticCanary::lastFeaturesLength() const {
  std::lock_guard lock(knobs_->mutex);
  return knobs_->featuresLength;
}

int SyntheticCanary::lastValidFrames() const {
  std::lock_guard lock(knobs_->mutex);
  return knobs_->validFrames;
}

kestrelvox::CanaryModels SyntheticCanary::models() const {
  auto load = [this](const char* bundle, const char* name) {
    return pml::Model::load(test_support::ml::writeBundle(bundles_.path(), bundle, prefix_ + name));
  };
  kestrelvox::Tokenizer::Vocabulary vocabulary(pieces_.begin(), pieces_.end());
  return {load("Preprocessor.mlmodelc", "preprocessor"), load("EncoderInt4.mlmodelc", "encoder"),
          load("DecoderInt4.mlmodelc", "decoder"), load("Projection.mlmodelc", "projection"),
          kestrelvox::Tokenizer(std::move(vocabulary))};
}

}  // namespace test_support::offline_asr
