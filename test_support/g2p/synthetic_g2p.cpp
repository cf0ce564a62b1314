#include "test_support/g2p/synthetic_g2p.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::g2p {

namespace fs = std::filesystem;
namespace pml = platform::ml;
using test_support::ml::Outputs;

namespace {

std::atomic<int> kitCounter{0};

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic G2P: no input ") + name);
  return array;
}

// Channel 0 of each position of [1, L, C] hidden states, read through the strides.
std::vector<std::int32_t> idsFromHiddenStates(const pml::MultiArray& hidden) {
  if (hidden.shape().size() != 3) {
    throw pml::MLError(pml::MLError::Code::featureType, "Synthetic G2P: hidden states of shape " +
                                                             pml::formatShape(hidden.shape()));
  }
  std::vector<std::int32_t> ids(static_cast<std::size_t>(hidden.shape()[1]));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<std::int32_t>(hidden.value({0, static_cast<std::int64_t>(i), 0}));
  }
  return ids;
}

// Hidden states [1, L, 4]: the id in channel 0, 0.5 elsewhere.
pml::MultiArray hiddenStates(const pml::MultiArray& inputIds) {
  const std::int64_t length = inputIds.count();
  pml::MultiArray hidden = pml::MultiArray::make({1, length, 4}, pml::DataType::float32);
  float* out = hidden.dataAs<float>();
  for (std::int64_t i = 0; i < length; ++i) {
    out[4 * i] = static_cast<float>(inputIds.value(i));
    out[4 * i + 1] = out[4 * i + 2] = out[4 * i + 3] = 0.5f;
  }
  return hidden;
}

pml::ModelDescription description(const std::vector<std::pair<std::string, pml::DataType>>& inputs,
                                  const std::string& output) {
  pml::ModelDescription d;
  for (const auto& [name, type] : inputs) d.inputs.push_back(pml::FeatureDescription::array(name, {}, type));
  d.outputs.push_back(pml::FeatureDescription::array(output, {}, pml::DataType::float32));
  return d;
}

}  // namespace

void ScriptedDecoding::setScript(std::vector<std::int32_t> inputIds, std::vector<std::int32_t> outputIds) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(inputIds)] = std::move(outputIds);
}

void ScriptedDecoding::setEnding(Ending ending) {
  std::lock_guard lock(mutex_);
  ending_ = ending;
}

void ScriptedDecoding::setTie(bool tie) {
  std::lock_guard lock(mutex_);
  tie_ = tie;
}

void ScriptedDecoding::setLogitsShape(std::optional<pml::Shape> shape) {
  std::lock_guard lock(mutex_);
  logitsShape_ = std::move(shape);
}

pml::MultiArray ScriptedDecoding::logits(const std::vector<std::int32_t>& inputIds, std::int64_t positions,
                                         std::int64_t vocabulary, std::int32_t endId, std::int32_t fallbackId) const {
  std::lock_guard lock(mutex_);
  if (logitsShape_) return pml::MultiArray::make(*logitsShape_, pml::DataType::float32);
  const auto found = scripts_.find(inputIds);
  const std::vector<std::int32_t> empty;
  const std::vector<std::int32_t>& script = found == scripts_.end() ? empty : found->second;
  const auto chosen = static_cast<std::size_t>(positions - 1);
  std::int32_t target = endId;
  if (ending_ == Ending::never) {
    target = script.empty() ? fallbackId : script[chosen % script.size()];
  } else if (ending_ == Ending::normal && chosen < script.size()) {
    target = script[chosen];
  }
  pml::MultiArray logits = pml::MultiArray::make({1, positions, vocabulary}, pml::DataType::float32);
  logits.setValue({0, positions - 1, target}, 1.0);
  if (tie_ && target + 1 < vocabulary) logits.setValue({0, positions - 1, target + 1}, 1.0);
  return logits;
}

const std::vector<std::string>& SyntheticG2P::phonemes() {
  static const std::vector<std::string> list{"h", "ə", "l", "oʊ", "w", "ɜ", "ɹ", "d", "k", "æ"};
  return list;
}

std::string SyntheticG2P::defaultVocabularyJson() {
  nlohmann::json graphemes = nlohmann::json::object();
  for (char c = 'a'; c <= 'z'; ++c) graphemes[std::string(1, c)] = 101 + (c - 'a');
  for (char c = 'A'; c <= 'Z'; ++c) graphemes[std::string(1, c)] = 201 + (c - 'A');
  graphemes["ab"] = 99;
  nlohmann::json phonemeNames = {{"0", "<pad>"}, {"1", "<s>"}, {"2", "</s>"}, {"3", "<unk>"}, {"x", "ignored"}};
  for (std::size_t i = 0; i < phonemes().size(); ++i) phonemeNames[std::to_string(4 + i)] = phonemes()[i];
  return platform::sys::dumpJson(nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemeNames}});
}

SyntheticG2P::SyntheticG2P() : prefix_("synthetic-g2p-" + std::to_string(++kitCounter) + "-") {
  encoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description({{"input_ids", pml::DataType::int32}}, "encoder_hidden_states"),
      [](const pml::FeatureProvider& in, auto&) -> Outputs {
        return {{"encoder_hidden_states", hiddenStates(input(in, "input_ids"))}};
      });
  decoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description({{"decoder_input_ids", pml::DataType::int32},
                   {"encoder_hidden_states", pml::DataType::float32},
                   {"position_ids", pml::DataType::int32},
                   {"causal_mask", pml::DataType::float32}},
                  "logits"),
      [decoding = decoding_, endId = endId_](const pml::FeatureProvider& in, auto&) -> Outputs {
        const std::int64_t positions = input(in, "decoder_input_ids").count();
        return {{"logits", decoding->logits(idsFromHiddenStates(input(in, "encoder_hidden_states")), positions,
                                            vocabularySize, *endId, 4)}};
      });
  test_support::ml::registerModel(prefix_ + "encoder", encoder_);
  test_support::ml::registerModel(prefix_ + "decoder", decoder_);
}

SyntheticG2P::~SyntheticG2P() {
  test_support::ml::unregisterModel(prefix_ + "encoder");
  test_support::ml::unregisterModel(prefix_ + "decoder");
}

void SyntheticG2P::setScript(const std::string& word, std::vector<std::int32_t> outputIds) {
  std::vector<std::int32_t> ids{1};
  for (const char c : word) ids.push_back(c >= 'A' && c <= 'Z' ? 201 + (c - 'A') : 101 + (c - 'a'));
  ids.push_back(2);
  decoding_->setScript(std::move(ids), std::move(outputIds));
}

void SyntheticG2P::setEndId(std::int32_t id) { *endId_ = id; }

void SyntheticG2P::install(const fs::path& kokoroFolder, const std::optional<std::string>& vocabularyJson) const {
  fs::create_directories(kokoroFolder);
  std::ofstream(kokoroFolder / kestrelvox::ModelNames::G2P::vocabularyFile)
      << vocabularyJson.value_or(defaultVocabularyJson());
  installEncoder(kokoroFolder);
  installDecoder(kokoroFolder);
}

void SyntheticG2P::installEncoder(const fs::path& kokoroFolder) const {
  test_support::ml::writeBundle(kokoroFolder, kestrelvox::ModelNames::G2P::encoderFile, prefix_ + "encoder");
}

void SyntheticG2P::installDecoder(const fs::path& kokoroFolder) const {
  test_support::ml::writeBundle(kokoroFolder, kestrelvox::ModelNames::G2P::decoderFile, prefix_ + "decoder");
}

SyntheticMultilingualG2P::SyntheticMultilingualG2P()
    : prefix_("synthetic-multilingual-g2p-" + std::to_string(++kitCounter) + "-") {
  encoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description({{"input_ids", pml::DataType::int32}, {"attention_mask", pml::DataType::int32}},
                  "last_hidden_state"),
      [](const pml::FeatureProvider& in, auto&) -> Outputs {
        return {{"last_hidden_state", hiddenStates(input(in, "input_ids"))}};
      });
  decoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description({{"decoder_input_ids", pml::DataType::int32},
                   {"encoder_hidden_states", pml::DataType::float32},
                   {"encoder_attention_mask", pml::DataType::int32}},
                  "logits"),
      [decoding = decoding_](const pml::FeatureProvider& in, auto&) -> Outputs {
        const std::int64_t positions = input(in, "decoder_input_ids").count();
        return {{"logits", decoding->logits(idsFromHiddenStates(input(in, "encoder_hidden_states")), positions,
                                            vocabularySize, 1, 'a' + 3)}};
      });
  test_support::ml::registerModel(prefix_ + "encoder", encoder_);
  test_support::ml::registerModel(prefix_ + "decoder", decoder_);
}

SyntheticMultilingualG2P::~SyntheticMultilingualG2P() {
  test_support::ml::unregisterModel(prefix_ + "encoder");
  test_support::ml::unregisterModel(prefix_ + "decoder");
}

void SyntheticMultilingualG2P::setScript(const std::string& text, std::vector<std::int32_t> outputIds) {
  std::vector<std::int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c) + 3);
  decoding_->setScript(std::move(ids), std::move(outputIds));
}

void SyntheticMultilingualG2P::setOutput(const std::string& text, const std::string& phonemes) {
  std::vector<std::int32_t> ids;
  for (const char c : phonemes) ids.push_back(static_cast<unsigned char>(c) + 3);
  setScript(text, std::move(ids));
}

void SyntheticMultilingualG2P::install(const fs::path& kokoroFolder) const {
  test_support::ml::writeBundle(kokoroFolder, kestrelvox::ModelNames::MultilingualG2P::encoderFile,
                                prefix_ + "encoder");
  test_support::ml::writeBundle(kokoroFolder, kestrelvox::ModelNames::MultilingualG2P::decoderFile,
                                prefix_ + "decoder");
}

fs::path kokoroFolder() {
  const fs::path folder = kestrelvox::TtsCacheDirectory::ensure() / "Models" / kestrelvox::Repo::kokoro.folderName();
  fs::create_directories(folder);
  return folder;
}

void serveKokoro(test_support::FixtureHub& hub, const SyntheticG2P& kit, const std::optional<std::string>& lexiconJson) {
  test_support::TemporaryDirectory staging;
  kit.install(staging.path());
  if (lexiconJson) std::ofstream(staging / "us_lexicon_cache.json") << *lexiconJson;
  hub.addFolder(kestrelvox::Repo::kokoro.remotePath(), staging.path());
}

void serveSentenceReadings(test_support::FixtureHub& hub, SyntheticG2P& kit) {
  kit.setScript("Zork", {4, 5});
  serveKokoro(hub, kit,
              std::string(R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
                              "caseSensitive": {}})"));
}

}  // namespace test_support::g2p
