#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrelvox {

// The English pronunciation lexicon ("us_lexicon_cache.json") reduced to the
// phoneme symbols one synthesizer can voice. Each synthesizer manager keeps
// its own instance. Thread-safe: a load runs under the one lock from start
// to end, so concurrent loads never interleave.
class LexiconAssetCache {
 public:
  using WordMap = std::unordered_map<std::string, std::vector<std::string>>;

  struct Lexicons {
    WordMap word;           // keyed by the lower-case word
    WordMap caseSensitive;  // keyed by the word as written
  };

  static constexpr const char* fileName = "us_lexicon_cache.json";

  LexiconAssetCache() = default;
  LexiconAssetCache(const LexiconAssetCache&) = delete;
  LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

  // Loads the file in `kokoroDirectory` once, keeping of each pronunciation
  // only the tokens in `allowedTokens` (in order, repeats included). Returns
  // at once after a load whose case-sensitive map has words, whatever the
  // arguments. Throws TTSError::processingFailed: for a missing file or an
  // empty "lower" map (state unchanged), and "Failed to load lexicon cache:
  // ..." for a file that cannot be read or decoded (state emptied).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                    const std::unordered_set<std::string>& allowedTokens);

  // Copies of both maps; empty before the first successful load.
  Lexicons lexicons() const;
  bool isLoaded() const;

 private:
  mutable std::mutex mutex_;
  WordMap wordToPhonemes_;
  WordMap caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
};

}  // namespace kestrelvox
