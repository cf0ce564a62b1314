#include "test_support/offline_asr/synthetic_sense_voice.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/text_file.h"

namespace test_support::offline_asr {

namespace fs = std::filesystem;
namespace pml = platform::ml;

namespace {

constexpr int kSenseVoiceQueryPositions = 4;
constexpr float kSenseVoicePeak = 10.0f;

std::atomic<int> senseVoiceCounter{0};

pml::ModelDescription senseVoicePreprocessorDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("waveform", {}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("features", {}, pml::DataType::float32));
  return d;
}

pml::ModelDescription senseVoiceEncoderDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("speech", {}, pml::DataType::float32));
  for (const char* name : {"speech_lengths", "language", "textnorm"}) {
    d.inputs.push_back(pml::FeatureDescription::array(name, {1}, pml::DataType::int32));
  }
  d.outputs.push_back(pml::FeatureDescription::array("ctc_logits", {}, pml::DataType::float32));
  return d;
}

test_support::ml::Outputs runSenseVoiceEncoder(SyntheticSenseVoice::Knobs& knobs, int vocabularySize,
                                               const pml::FeatureProvider& inputs) {
  const pml::MultiArray speech = requiredInput(inputs, "speech");
  for (const char* name : {"speech_lengths", "language", "textnorm"}) requiredInput(inputs, name);
  const auto length = static_cast<std::int64_t>(requiredInput(inputs, "speech_lengths").value(0));
  const std::int64_t bucket = speech.shape().size() == 3 ? speech.shape()[1] : 0;
  const std::vector<int> codes = codesOfFrames(speech, bucket);
  std::int64_t positions = bucket + kSenseVoiceQueryPositions;
  std::array<int, 4> query{};
  std::optional<int> pastLength;
  {
    std::lock_guard lock(knobs.mutex);
    if (knobs.positions) positions = std::min(positions, *knobs.positions);
    query = knobs.queryTokens;
    pastLength = knobs.pastLength;
  }
  pml::MultiArray logits = pml::MultiArray::make({1, positions, vocabularySize}, pml::DataType::float32);
  float* out = logits.dataAs<float>();
  for (std::int64_t p = 0; p < positions; ++p) {
    int id = p < kSenseVoiceQueryPositions ? query[static_cast<std::size_t>(p)]
                                           : codes[static_cast<std::size_t>(p - kSenseVoiceQueryPositions)];
    if (pastLength && p >= length + kSenseVoiceQueryPositions) id = *pastLength;
    if (id < 0 || id >= vocabularySize) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic SenseVoice: no token " + std::to_string(id));
    }
    out[p * vocabularySize + id] = kSenseVoicePeak;
  }
  return {{"ctc_logits", logits}};
}

}  // namespace

SyntheticSenseVoice::SyntheticSenseVoice(std::map<int, std::string> wordPieces)
    : vocabulary_(std::move(wordPieces)),
      prefix_("synthetic-sense-voice-" + std::to_string(++senseVoiceCounter) + "-") {
  vocabulary_[0] = "<blank>";
  const char* tags[] = {"<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"};
  for (std::size_t i = 0; i < kTagIds.size(); ++i) vocabulary_[kTagIds[i]] = tags[i];
  const int vocabularySize = vocabulary_.rbegin()->first + 1;

  preprocessor_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      senseVoicePreprocessorDescription(), [knobs = knobs_](const pml::FeatureProvider& in, auto&) {
        std::optional<std::int64_t> frames;
        {
          std::lock_guard lock(knobs->mutex);
          frames = knobs->frames;
        }
        return test_support::ml::Outputs{{"features", codedFeatures(in, frames.value_or(-1))}};
      });
  encoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      senseVoiceEncoderDescription(), [knobs = knobs_, vocabularySize](const pml::FeatureProvider& in, auto&) {
        return runSenseVoiceEncoder(*knobs, vocabularySize, in);
      });
  preprocessor_->setRecordValues(false);
  test_support::ml::registerModel(prefix_ + "preprocessor", preprocessor_);
  test_support::ml::registerModel(prefix_ + "encoder", encoder_);
}

SyntheticSenseVoice::~SyntheticSenseVoice() {
  test_support::ml::unregisterModel(prefix_ + "preprocessor");
  test_support::ml::unregisterModel(prefix_ + "encoder");
}

void SyntheticSenseVoice::setFeatureFrames(std::optional<std::int64_t> frames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->frames = frames;
}

void SyntheticSenseVoice::limitPositions(std::optional<std::int64_t> positions) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->positions = positions;
}

void SyntheticSenseVoice::setQueryTokens(std::array<int, 4> ids) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->queryTokens = ids;
}

void SyntheticSenseVoice::markPositionsPastLength(std::optional<int> id) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->pastLength = id;
}

kestrelvox::SenseVoiceModels SyntheticSenseVoice::models() const {
  kestrelvox::TokenVocabulary vocabulary(vocabulary_.begin(), vocabulary_.end());
  return {
      pml::Model::load(
          test_support::ml::writeBundle(bundles_.path(), "SenseVoicePreprocessor.mlmodelc", prefix_ + "preprocessor")),
      pml::Model::load(test_support::ml::writeBundle(bundles_.path(), "SenseVoiceSmall.mlmodelc", prefix_ + "encoder")),
      std::move(vocabulary)};
}

fs::path SyntheticSenseVoice::install(const fs::path& modelsRoot) const {
  const fs::path folder = modelsRoot / kestrelvox::Repo::senseVoiceSmall.folderName();
  test_support::ml::writeBundle(folder, "SenseVoicePreprocessor.mlmodelc", prefix_ + "preprocessor");
  test_support::ml::writeBundle(folder, "SenseVoiceSmall.mlmodelc", prefix_ + "encoder");
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) vocabulary[std::to_string(id)] = piece;
  test_support::writeTextFile(folder / "vocab.json", platform::sys::dumpJson(vocabulary));
  return folder;
}

}  // namespace test_support::offline_asr
