#include "kestrelvox/tts/shared/lexicon_asset_cache.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/tts/shared/tts_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("LexiconAssetCache");
  return instance;
}

// One member of the file: word → array of token strings, each token kept
// only when allowed.
LexiconAssetCache::WordMap filteredMap(const nlohmann::json& payload, const std::string& key,
                                       const std::unordered_set<std::string>& allowedTokens) {
  const nlohmann::json& object = json_values::field(payload, key);
  json_values::requireObject(object);
  LexiconAssetCache::WordMap result;
  result.reserve(object.size());
  for (const auto& [word, tokens] : object.items()) {
    if (!tokens.is_array()) json_values::failType(tokens, "array", word);
    std::vector<std::string> kept;
    kept.reserve(tokens.size());
    for (const nlohmann::json& token : tokens) {
      if (!token.is_string()) json_values::failType(token, "string", word);
      const auto& text = token.get_ref<const std::string&>();
      if (allowedTokens.count(text) != 0) kept.push_back(text);
    }
    result.emplace(word, std::move(kept));
  }
  return result;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;

  const std::filesystem::path file = kokoroDirectory / fileName;
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  }

  WordMap lower;
  WordMap caseSensitive;
  try {
    const nlohmann::json payload = platform::sys::parseJson(platform::sys::readFile(file));
    lower = filteredMap(payload, "lower", allowedTokens);
    caseSensitive = filteredMap(payload, "caseSensitive", allowedTokens);
  } catch (const std::exception& error) {
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
  }

  if (lower.empty()) {
    throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
  }
  const std::size_t count = lower.size();
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  isLoaded_ = true;
  logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
  std::lock_guard lock(mutex_);
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace kestrelvox
