#include "kestrelvox/tts/g2p/multilingual_g2p_model.h"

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

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

struct LanguageRow {
  MultilingualG2PLanguage language;
  std::string_view code;
  std::array<std::string_view, 2> voicePrefixes;
};

constexpr std::array<LanguageRow, 9> languageRows{{
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
}};

// Blanks and tabs: the space separators and U+0009 (line breaks stay).
bool isBlankCharacter(const std::string& character) {
  const std::u32string scalars = unicodeScalars(character);
  for (const char32_t c : scalars) {
    if (c != U'\t' && (!isUnicodeWhitespace(c) || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
                       c == U'\u0085' || c == U'\u2028' || c == U'\u2029')) {
      return false;
    }
  }
  return !scalars.empty();
}

}  // namespace

std::string_view rawValue(MultilingualG2PLanguage language) {
  for (const LanguageRow& row : languageRows) {
    if (row.language == language) return row.code;
  }
  return {};
}

std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view code) {
  for (const LanguageRow& row : languageRows) {
    if (row.code == code) return row.language;
  }
  return std::nullopt;
}

std::string prefix(MultilingualG2PLanguage language) {
  std::string text = "<";
  text += rawValue(language);
  text += ">: ";
  return text;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
  const std::vector<std::string> characters = graphemeClusters(voice);
  if (characters.size() < 2) return std::nullopt;
  const std::string firstTwo = characters[0] + characters[1];
  for (const LanguageRow& row : languageRows) {
    for (const std::string_view voicePrefix : row.voicePrefixes) {
      if (voicePrefix == firstTwo) return row.language;
    }
  }
  return std::nullopt;
}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& message) {
  return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + message};
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
  return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
  return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
}

MultilingualG2PModel::MultilingualG2PModel() : logger_(ttsLoggingSubsystem, "MultilingualG2PModel") {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel* instance = new MultilingualG2PModel();
  return *instance;
}

std::unique_ptr<MultilingualG2PModel> MultilingualG2PModel::makeForTesting() {
  return std::unique_ptr<MultilingualG2PModel>(new MultilingualG2PModel());
}

void MultilingualG2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

void MultilingualG2PModel::loadIfNeeded() {
  if (encoder_ && decoder_) return;
  const fs::path folder = TtsCacheDirectory::ensure() / "Models" / Repo::kokoro.folderName();
  const fs::path encoderPath = folder / ModelNames::MultilingualG2P::encoderFile;
  const fs::path decoderPath = folder / ModelNames::MultilingualG2P::decoderFile;
  if (!fs::exists(encoderPath)) {
    throw MultilingualG2PError::modelLoadFailed(ModelNames::MultilingualG2P::encoderFile + " not found at " +
                                                encoderPath.string());
  }
  if (!fs::exists(decoderPath)) {
    throw MultilingualG2PError::modelLoadFailed(ModelNames::MultilingualG2P::decoderFile + " not found at " +
                                                decoderPath.string());
  }
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  encoder_ = ml::Model::load(encoderPath, configuration);
  decoder_ = ml::Model::load(decoderPath, configuration);
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                         MultilingualG2PLanguage language) {
  std::lock_guard lock(mutex_);
  try {
    loadIfNeeded();
  } catch (...) {
    if (std::getenv("CI") == nullptr) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
    return std::nullopt;
  }
  if (!encoder_ || !decoder_) return std::nullopt;

  const std::string text = prefix(language) + std::string(word);
  std::vector<std::int32_t> inputIds(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) inputIds[i] = static_cast<unsigned char>(text[i]) + byteOffset;
  const std::vector<std::int32_t> ones(text.size(), 1);
  const auto t = static_cast<std::int64_t>(text.size());
  const ml::MultiArray attentionMask = TtsArrays::makeInt32({1, t}, ones);
  const ml::DictionaryFeatureProvider encoderInputs{{"input_ids", TtsArrays::makeInt32({1, t}, inputIds)},
                                                    {"attention_mask", attentionMask}};
  ml::MultiArray hidden;
  try {
    hidden = encoder_->prediction(encoderInputs).multiArray("last_hidden_state");
  } catch (const std::exception&) {
    throw MultilingualG2PError::encoderPredictionFailed();
  }
  if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

  std::vector<std::int32_t> sequence{padTokenId};
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto m = static_cast<std::int64_t>(sequence.size());
    const ml::DictionaryFeatureProvider decoderInputs{
        {"decoder_input_ids", TtsArrays::makeInt32({1, m}, sequence)},
        {"encoder_hidden_states", hidden},
        {"encoder_attention_mask", attentionMask},
    };
    ml::MultiArray logits;
    try {
      logits = decoder_->prediction(decoderInputs).multiArray("logits");
    } catch (const std::exception&) {
      throw MultilingualG2PError::decoderPredictionFailed();
    }
    const auto choice = greedyChoice(logits, m);
    if (!choice || *choice > std::numeric_limits<std::int32_t>::max()) {
      throw MultilingualG2PError::decoderPredictionFailed();
    }
    if (*choice == eosTokenId) break;
    sequence.push_back(static_cast<std::int32_t>(*choice));
  }

  std::string bytes;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    const std::int32_t id = sequence[i];
    if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
  }
  if (bytes.empty() || !isValidUtf8(bytes)) return std::nullopt;
  std::vector<std::string> symbols;
  for (std::string& character : graphemeClusters(bytes)) {
    if (!isBlankCharacter(character)) symbols.push_back(std::move(character));
  }
  return symbols;
}

}  // namespace kestrelvox
