#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_vocab.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;

KokoroAneVocab KokoroAneVocab::load(const fs::path& file) {
  if (!fs::exists(file)) throw KokoroAneError::vocabMissing(file);
  const nlohmann::json json = platform::sys::parseJson(platform::sys::readFile(file));
  if (!json.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
  KokoroAneVocab vocab;
  for (const auto& [key, value] : json.items()) {
    const std::vector<std::string> characters = graphemeClusters(key);
    if (characters.size() != 1) continue;
    const auto id = json_values::integralNumber(value);
    if (!id || *id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    vocab.map[normalizeNFC(characters.front())] = static_cast<std::int32_t>(*id);
  }
  return vocab;
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
  const std::vector<std::string> characters = graphemeClusters(normalizeNFC(phonemes));
  if (characters.size() > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength)) {
    throw KokoroAneError::phonemeSequenceTooLong(static_cast<int>(characters.size()));
  }
  std::vector<std::int32_t> ids;
  ids.reserve(characters.size() + 2);
  ids.push_back(KokoroAneConstants::bosTokenId);
  for (const std::string& character : characters) {
    if (const auto found = map.find(character); found != map.end()) ids.push_back(found->second);
  }
  ids.push_back(KokoroAneConstants::eosTokenId);
  return ids;
}

}  // namespace kestrelvox
