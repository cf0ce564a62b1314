#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrelvox {

// Turns a text into the token ids of a byte-pair-encoding vocabulary read from
// a "tokenizer.json" (model type "BPE" only). Encoding follows fixed rules of
// its own: lower-casing, compatibility normalization (NFKC), spaces turned
// into the word-boundary mark "▁", a split into user-perceived characters and
// merges by rank. What the file says about normalization, pre-tokenization or
// decoding is not read. Immutable once loaded, so encode may run on any
// number of threads at once.
class BpeTokenizer {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    // The missing "tokenizer.json" itself (not its folder).
    static Error fileNotFound(const std::filesystem::path& file);
    static Error invalidJSON(std::string message);
    // The field's dotted path, e.g. "model.vocab".
    static Error missingField(std::string path);
    static Error unsupportedTokenizerType(std::string type);

    Kind kind() const { return kind_; }
    // The case's payload: the file's path, the message, the field's path or
    // the type found.
    const std::string& detail() const { return detail_; }

   private:
    Error(Kind kind, std::string detail, const std::string& description);
    Kind kind_;
    std::string detail_;
  };

  // Reads `<folder>/tokenizer.json`. Throws Error for a missing file or an
  // unusable description, std::filesystem::filesystem_error when the file
  // cannot be read and the JSON parser's exception when it is not JSON.
  static BpeTokenizer load(const std::filesystem::path& folder);

  // One id per final piece, in order. `addSpecialTokens` has no effect: no
  // special token is ever added. With `prependWordBoundary` the text gets
  // one "▁" in front, even when it already starts with one. Pieces found in
  // neither table take the id of "<unk>", or 0 without one. Never fails.
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

 private:
  BpeTokenizer() = default;

  // The rank of the merge of `left` and `right`, or -1 when there is none.
  std::int64_t rank(const std::string& left, const std::string& right, std::string& scratch) const;
  std::int64_t idOf(const std::string& piece) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  // File order; a pair's position is its rank, 0 merged first.
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, std::int64_t> addedTokens_;
  // "left right" to the first position of that pair in merges_. A left
  // piece never holds a space, so the first space splits the key.
  std::unordered_map<std::string, std::int64_t> mergeRanks_;
};

}  // namespace kestrelvox
