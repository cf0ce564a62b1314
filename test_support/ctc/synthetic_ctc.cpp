#include "test_support/ctc/synthetic_ctc.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"

namespace test_support::ctc {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kModelSamples = 240000;
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kMelFrames = kModelSamples / kHop + 1;
constexpr std::int64_t kSubsampling = 8;

std::atomic<int> kitCounter{0};

pml::MultiArray requiredInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) {
    throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic CTC model: no input ") + name);
  }
  return array;
}

pml::MultiArray scalarInt(std::int32_t value) {
  pml::MultiArray array = pml::MultiArray::make({1}, pml::DataType::int32);
  array.setValue(0, value);
  return array;
}

pml::ModelDescription melDescription(const CtcKitLayout& layout) {
  pml::ModelDescription description;
  description.inputs.push_back(pml::FeatureDescription::array(
      "audio", layout.batchedAudio ? pml::Shape{1, kModelSamples} : pml::Shape{kModelSamples}, layout.audioType));
  description.inputs.push_back(pml::FeatureDescription::array("audio_length", {1}, pml::DataType::int32));
  description.outputs.push_back(pml::FeatureDescription::array("melspectrogram_features", {}, pml::DataType::float32));
  if (layout.melLengthOutput) {
    description.outputs.push_back(pml::FeatureDescription::array("mel_length", {1}, pml::DataType::int32));
  }
  return description;
}

test_support::ml::Outputs runMel(const CtcKitLayout& layout, SyntheticCtcModels::Faults& faults,
                                 const pml::FeatureProvider& inputs) {
  const pml::MultiArray audio = requiredInput(inputs, "audio");
  const std::int64_t n = audio.shape().back();
  const auto valid = static_cast<std::int64_t>(requiredInput(inputs, "audio_length").value(0));
  const std::int64_t bins = layout.melBins;
  const pml::Shape shape = layout.melRank4 ? pml::Shape{1, 1, kMelFrames, bins} : pml::Shape{1, bins, kMelFrames};
  pml::MultiArray features = pml::MultiArray::make(shape, pml::DataType::float32);
  float* data = features.dataAs<float>();
  for (std::int64_t m = 0; m < kMelFrames; ++m) {
    const auto value = static_cast<float>(audio.value(std::min(m * kHop, n - 1)));
    for (std::int64_t b = 0; b < bins; ++b) data[layout.melRank4 ? m * bins + b : b * kMelFrames + m] = value;
  }
  std::int32_t melLength = static_cast<std::int32_t>(std::min(std::max<std::int64_t>(valid, 0) / kHop + 1, kMelFrames));
  {
    std::lock_guard lock(faults.mutex);
    if (faults.melLength) melLength = *faults.melLength;
  }
  if (!layout.melLengthOutput) return {{"melspectrogram_features", features}};
  return {{"melspectrogram_features", features}, {"mel_length", scalarInt(melLength)}};
}

pml::ModelDescription encoderDescription(const CtcKitLayout& layout) {
  pml::ModelDescription description;
  description.inputs.push_back(pml::FeatureDescription::array("melspectrogram_features", {}, pml::DataType::float32));
  description.inputs.push_back(pml::FeatureDescription::array("mel_length", {1}, pml::DataType::int32));
  description.inputs.push_back(pml::FeatureDescription::array("input_1", {1, 1, 1, 1}, pml::DataType::float16));
  if (layout.rawOutput) {
    description.outputs.push_back(pml::FeatureDescription::array("ctc_head_raw_output", {}, pml::DataType::float32));
  }
  if (layout.plainOutput) {
    description.outputs.push_back(pml::FeatureDescription::array("ctc_head_output", {}, pml::DataType::float32));
  }
  return description;
}

// The codes of the mel frames the encoder frames read.
std::vector<int> encoderFrameCodes(const pml::MultiArray& features) {
  const pml::Shape& shape = features.shape();
  const bool rank4 = shape.size() == 4;
  if (shape.size() != 3 && !rank4) {
    throw pml::MLError(pml::MLError::Code::featureType, "Synthetic CTC encoder: features of rank " +
                                                            std::to_string(shape.size()));
  }
  const std::int64_t frames = shape[2];
  const std::int64_t bins = rank4 ? shape[3] : shape[1];
  std::vector<int> codes;
  for (std::int64_t m = 0; m < frames; m += kSubsampling) {
    const double first = rank4 ? features.value({0, 0, m, 0}) : features.value({0, 0, m});
    const double last = rank4 ? features.value({0, 0, m, bins - 1}) : features.value({0, bins - 1, m});
    if (first != last) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic CTC encoder: mel bins disagree");
    }
    codes.push_back(test_support::audio::frameCodeOf(first));
  }
  return codes;
}

pml::MultiArray ctcOutput(const CtcKitLayout& layout, bool rank2, const CtcScript& script,
                          const std::vector<int>& codes) {
  const auto frames = static_cast<std::int64_t>(codes.size());
  const std::int64_t v = script.vocabularySize();
  const pml::Shape shape = rank2 ? pml::Shape{frames, v}
                           : layout.vocabularyMajor ? pml::Shape{1, v, 1, frames}
                                                    : pml::Shape{1, frames, v};
  pml::MultiArray output = pml::MultiArray::make(shape, pml::DataType::float32);
  float* data = output.dataAs<float>();
  std::vector<float> logits(static_cast<std::size_t>(v));
  for (std::int64_t t = 0; t < frames; ++t) {
    script.logits(codes[static_cast<std::size_t>(t)], logits.data());
    for (std::int64_t k = 0; k < v; ++k) {
      const std::int64_t at = layout.vocabularyMajor && !rank2 ? k * frames + t : t * v + k;
      data[at] = logits[static_cast<std::size_t>(k)];
    }
  }
  return output;
}

test_support::ml::Outputs runEncoder(const CtcKitLayout& layout, const CtcScript& script,
                                     SyntheticCtcModels::Faults& faults, const pml::FeatureProvider& inputs,
                                     int callNumber) {
  const pml::MultiArray features = requiredInput(inputs, "melspectrogram_features");
  requiredInput(inputs, "mel_length");
  if (requiredInput(inputs, "input_1").value(0) != 1.0) {
    throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic CTC encoder: input_1 is not 1");
  }
  std::vector<int> codes = encoderFrameCodes(features);
  bool rank2 = false;
  {
    std::lock_guard lock(faults.mutex);
    rank2 = faults.rank2;
    for (const int key : {0, callNumber}) {
      if (const auto limit = faults.frameLimits.find(key); limit != faults.frameLimits.end()) {
        codes.resize(std::min(codes.size(), static_cast<std::size_t>(std::max(0, limit->second))));
      }
    }
  }
  test_support::ml::Outputs outputs;
  if (layout.rawOutput) outputs.emplace("ctc_head_raw_output", ctcOutput(layout, rank2, script, codes));
  if (layout.plainOutput) {
    // Beside the raw output it says blank throughout; alone it is the head.
    std::vector<int> plainCodes = codes;
    if (layout.rawOutput) std::fill(plainCodes.begin(), plainCodes.end(), 0);
    outputs.emplace("ctc_head_output", ctcOutput(layout, rank2, script, plainCodes));
  }
  return outputs;
}

}  // namespace

CtcScript::CtcScript(int vocabularySize) : vocabularySize_(vocabularySize) {
  if (vocabularySize < 2) throw std::invalid_argument("A CTC vocabulary needs a token and the blank");
}

CtcScript& CtcScript::on(int code, int token, float margin) {
  if (token < 0 || token >= blankId()) throw std::invalid_argument("Token " + std::to_string(token) + " is no token");
  byCode_.insert_or_assign(code, std::pair{token, margin});
  return *this;
}

void CtcScript::logits(int code, float* out) const {
  std::fill(out, out + vocabularySize_, kOtherLogit);
  out[blankId()] = kBlankLogit;
  if (const auto found = byCode_.find(code); found != byCode_.end()) {
    out[found->second.first] = kBlankLogit + found->second.second;
  }
}

SyntheticCtcModels::SyntheticCtcModels(CtcScript script, std::map<std::int64_t, std::string> pieces,
                                       CtcKitLayout layout)
    : script_(std::move(script)),
      pieces_(std::move(pieces)),
      layout_(layout),
      prefix_("synthetic-ctc-" + std::to_string(++kitCounter) + "-") {
  melProgram_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      melDescription(layout_), [layout = layout_, faults = faults_](const pml::FeatureProvider& in, auto&) {
        return runMel(layout, *faults, in);
      });
  auto sharedScript = std::make_shared<const CtcScript>(script_);
  encoderProgram_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      encoderDescription(layout_),
      [layout = layout_, sharedScript, faults = faults_](const pml::FeatureProvider& in, auto& context) {
        return runEncoder(layout, *sharedScript, *faults, in, context.callNumber);
      });
  // Chunked runs would otherwise keep a copy of every 240000-sample input.
  melProgram_->setRecordValues(false);
  encoderProgram_->setRecordValues(false);
  test_support::ml::registerModel(prefix_ + "mel", melProgram_);
  test_support::ml::registerModel(prefix_ + "encoder", encoderProgram_);
  mel_ = pml::Model::load(test_support::ml::writeBundle(bundles_.path(), "MelSpectrogram.mlmodelc", prefix_ + "mel"));
  encoder_ = pml::Model::load(
      test_support::ml::writeBundle(bundles_.path(), "AudioEncoder.mlmodelc", prefix_ + "encoder"));
}

SyntheticCtcModels::~SyntheticCtcModels() {
  test_support::ml::unregisterModel(prefix_ + "mel");
  test_support::ml::unregisterModel(prefix_ + "encoder");
}

kestrelvox::CtcModels SyntheticCtcModels::models(kestrelvox::CtcModelVariant variant) const {
  kestrelvox::CtcVocabulary vocabulary(pieces_.begin(), pieces_.end());
  return kestrelvox::CtcModels{*mel_, *encoder_, kestrelvox::CtcModels::defaultConfiguration(), std::move(vocabulary),
                               variant};
}

void SyntheticCtcModels::setRank2Output(bool rank2) {
  std::lock_guard lock(faults_->mutex);
  faults_->rank2 = rank2;
}

void SyntheticCtcModels::setFrameLimits(std::map<int, int> framesByCall) {
  std::lock_guard lock(faults_->mutex);
  faults_->frameLimits = std::move(framesByCall);
}

void SyntheticCtcModels::setMelLengthOverride(std::optional<int> melLength) {
  std::lock_guard lock(faults_->mutex);
  faults_->melLength = melLength;
}

std::string SyntheticCtcModels::vocabularyJson() const {
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : pieces_) vocabulary[std::to_string(id)] = piece;
  return platform::sys::dumpJson(vocabulary);
}

std::string SyntheticCtcModels::tokenizerJson() const {
  nlohmann::json vocab = nlohmann::json::object();
  nlohmann::json merges = nlohmann::json::array();
  std::set<std::string> seen;
  for (const auto& [id, piece] : pieces_) {
    vocab[piece] = id;
    // Left to right: "a b", "ab c", ... builds the piece from its characters.
    const std::vector<std::string> characters = kestrelvox::graphemeClusters(piece);
    std::string left = characters.empty() ? "" : characters.front();
    for (std::size_t i = 1; i < characters.size(); ++i) {
      std::string merge = left + " " + characters[i];
      if (seen.insert(merge).second) merges.push_back(std::move(merge));
      left += characters[i];
    }
  }
  const nlohmann::json document = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return platform::sys::dumpJson(document);
}

fs::path SyntheticCtcModels::install(const fs::path& modelsRoot, kestrelvox::CtcModelVariant variant) const {
  const fs::path folder = modelsRoot / kestrelvox::repo(variant).folderName();
  test_support::ml::writeBundle(folder, "MelSpectrogram.mlmodelc", prefix_ + "mel");
  test_support::ml::writeBundle(folder, "AudioEncoder.mlmodelc", prefix_ + "encoder");
  std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson();
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizerJson();
  return folder;
}

}  // namespace test_support::ctc
