#include "kestrelvox/tts/g2p/g2p_model.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/g2p/greedy_step.h"
#include "kestrelvox/tts/shared/tts_arrays.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/shared/tts_logging.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& message) {
  return {Kind::vocabLoadFailed, "Failed to load G2P " + ModelNames::G2P::vocabularyFile + ": " + message};
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& message) {
  return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + message};
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
  return {Kind::encoderPredictionFailed, "G2P encoder prediction failed."};
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
  return {Kind::decoderPredictionFailed, "G2P decoder prediction failed."};
}

namespace {

// The id of an integer value within 32 bits, or none.
std::optional<std::int32_t> int32Id(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(unsignedValue);
  }
  const auto signedValue = value.get<std::int64_t>();
  if (signedValue < std::numeric_limits<std::int32_t>::min() || signedValue > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(signedValue);
}

// An optional id member: missing or not a 32-bit integer keeps the default.
std::optional<std::int32_t> optionalId(const nlohmann::json& vocabulary, const char* key) {
  const auto member = vocabulary.find(key);
  if (member == vocabulary.end()) return std::nullopt;
  return int32Id(*member);
}

ml::MultiArray outputArray(const ml::DictionaryFeatureProvider& outputs, const char* name) {
  return outputs.multiArray(name);
}

}  // namespace

G2PModel::G2PModel() : logger_(ttsLoggingSubsystem, "G2PModel") {}

G2PModel& G2PModel::shared() {
  static G2PModel* instance = new G2PModel();
  return *instance;
}

std::unique_ptr<G2PModel> G2PModel::makeForTesting() { return std::unique_ptr<G2PModel>(new G2PModel()); }

void G2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

void G2PModel::loadIfNeeded() {
  if (graphemeToId_ && encoder_ && decoder_) return;
  const fs::path folder = TtsCacheDirectory::ensure() / "Models" / Repo::kokoro.folderName();

  const fs::path vocabularyPath = folder / ModelNames::G2P::vocabularyFile;
  if (!fs::exists(vocabularyPath)) {
    throw G2PModelError::vocabLoadFailed(ModelNames::G2P::vocabularyFile + " not found at " + vocabularyPath.string());
  }
  const nlohmann::json vocabulary = platform::sys::parseJson(platform::sys::readFile(vocabularyPath));
  const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
  if (!vocabulary.is_object()) throw invalid();
  const auto graphemes = vocabulary.find("grapheme_to_id");
  const auto phonemes = vocabulary.find("id_to_phoneme");
  if (graphemes == vocabulary.end() || !graphemes->is_object() || phonemes == vocabulary.end() ||
      !phonemes->is_object()) {
    throw invalid();
  }
  std::unordered_map<std::string, std::int32_t> graphemeToId;
  for (const auto& [name, value] : graphemes->items()) {
    const auto id = int32Id(value);
    if (!id) throw invalid();
    if (graphemeCount(name) == 1) graphemeToId.emplace(name, *id);
  }
  std::unordered_map<std::int64_t, std::string> idToPhoneme;
  for (const auto& [name, value] : phonemes->items()) {
    if (!value.is_string()) throw invalid();
    if (const auto id = parseInt64(name)) idToPhoneme.emplace(*id, value.get<std::string>());
  }
  const std::size_t graphemeCountLoaded = graphemeToId.size();
  const std::size_t phonemeCountLoaded = idToPhoneme.size();
  graphemeToId_ = std::move(graphemeToId);
  idToPhoneme_ = std::move(idToPhoneme);
  bosTokenId_ = optionalId(vocabulary, "bos_token_id").value_or(bosTokenId_);
  eosTokenId_ = optionalId(vocabulary, "eos_token_id").value_or(eosTokenId_);
  unkTokenId_ = optionalId(vocabulary, "unk_token_id").value_or(unkTokenId_);
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCountLoaded) + " graphemes, " +
               std::to_string(phonemeCountLoaded) + " phonemes)");

  const fs::path encoderPath = folder / ModelNames::G2P::encoderFile;
  const fs::path decoderPath = folder / ModelNames::G2P::decoderFile;
  if (!fs::exists(encoderPath)) {
    throw G2PModelError::modelLoadFailed(ModelNames::G2P::encoderFile + " not found at " + encoderPath.string());
  }
  if (!fs::exists(decoderPath)) {
    throw G2PModelError::modelLoadFailed(ModelNames::G2P::decoderFile + " not found at " + decoderPath.string());
  }
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  encoder_ = ml::Model::load(encoderPath, configuration);
  decoder_ = ml::Model::load(decoderPath, configuration);
  logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  std::lock_guard lock(mutex_);
  try {
    loadIfNeeded();
  } catch (...) {
    if (std::getenv("CI") == nullptr) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
    return std::nullopt;
  }
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

  std::vector<std::int32_t> inputIds{bosTokenId_};
  for (const std::string& character : graphemeClusters(word)) {
    const auto id = graphemeToId_->find(character);
    inputIds.push_back(id == graphemeToId_->end() ? unkTokenId_ : id->second);
  }
  inputIds.push_back(eosTokenId_);
  const ml::DictionaryFeatureProvider encoderInputs{
      {"input_ids", TtsArrays::makeInt32({1, static_cast<std::int64_t>(inputIds.size())}, inputIds)}};
  ml::MultiArray hidden;
  try {
    hidden = outputArray(encoder_->prediction(encoderInputs), "encoder_hidden_states");
  } catch (const std::exception&) {
    throw G2PModelError::encoderPredictionFailed();
  }
  if (!hidden) throw G2PModelError::encoderPredictionFailed();

  std::vector<std::int32_t> sequence{bosTokenId_};
  std::vector<std::int32_t> positions;
  std::vector<float> mask;
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto m = static_cast<std::int64_t>(sequence.size());
    positions.resize(sequence.size());
    for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = static_cast<std::int32_t>(j + 2);
    mask.assign(static_cast<std::size_t>(m * m), 0.0f);
    for (std::int64_t j = 0; j < m; ++j) {
      for (std::int64_t k = j + 1; k < m; ++k) mask[static_cast<std::size_t>(j * m + k)] = -10000.0f;
    }
    const ml::DictionaryFeatureProvider decoderInputs{
        {"decoder_input_ids", TtsArrays::makeInt32({1, m}, sequence)},
        {"encoder_hidden_states", hidden},
        {"position_ids", TtsArrays::makeInt32({1, m}, positions)},
        {"causal_mask", TtsArrays::makeFloat32({1, m, m}, mask)},
    };
    ml::MultiArray logits;
    try {
      logits = outputArray(decoder_->prediction(decoderInputs), "logits");
    } catch (const std::exception&) {
      throw G2PModelError::decoderPredictionFailed();
    }
    const auto choice = greedyChoice(logits, m);
    if (!choice || *choice > std::numeric_limits<std::int32_t>::max()) throw G2PModelError::decoderPredictionFailed();
    if (*choice == eosTokenId_) break;
    sequence.push_back(static_cast<std::int32_t>(*choice));
  }

  std::vector<std::string> phonemes;
  for (const std::int32_t id : sequence) {
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    const auto phoneme = idToPhoneme_->find(id);
    if (phoneme != idToPhoneme_->end()) phonemes.push_back(phoneme->second);
  }
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

}  // namespace kestrelvox
