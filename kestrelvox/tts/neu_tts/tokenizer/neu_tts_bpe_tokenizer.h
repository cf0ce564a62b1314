#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrelvox {

// Byte-level byte-pair encoding of text into the NeuTTS language model's
// token ids, from the repository's "tokenizer.json". Encoding only.
// Immutable after construction; any number of threads may use it.
class NeuTtsBpeTokenizer {
 public:
  class TokenizerError : public std::runtime_error {
   public:
    // "Malformed tokenizer.json: <detail>"
    static TokenizerError malformedTokenizerJson(const std::string& detail);
    const std::string& detail() const { return detail_; }

   private:
    TokenizerError(const std::string& description, std::string detail)
        : std::runtime_error(description), detail_(std::move(detail)) {}
    std::string detail_;
  };

  // The split pattern used when the file names none.
  static const std::string_view defaultPattern;

  // Reads and parses `file`. Throws std::filesystem::filesystem_error when it
  // cannot be read, nlohmann's parse_error when it is not JSON (out_of_range
  // for a number beyond a double's range), TokenizerError for a missing vocabulary or merge list, and
  // std::runtime_error carrying ICU's error when the pattern does not compile.
  explicit NeuTtsBpeTokenizer(const std::filesystem::path& file);
  ~NeuTtsBpeTokenizer();
  NeuTtsBpeTokenizer(const NeuTtsBpeTokenizer&) = delete;
  NeuTtsBpeTokenizer& operator=(const NeuTtsBpeTokenizer&) = delete;

  // The added token's id for exactly `text`, else its vocabulary id.
  std::optional<std::int32_t> tokenId(std::string_view text) const;
  // Whether a vocabulary piece or an added token has the id `id`.
  bool holdsId(std::int32_t id) const;
  // Pieces missing from the vocabulary are dropped; added tokens in `text`
  // are not recognised as such.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // The pieces of `text` before their vocabulary lookup.
  std::vector<std::string> pieces(std::string_view text) const;

 private:
  std::vector<std::string> merged(std::vector<std::string> symbols) const;

  std::unordered_map<std::string, std::int32_t> vocab_;
  std::unordered_map<std::string, std::int32_t> addedTokens_;
  std::unordered_map<std::string, std::int64_t> mergeRank_;
  // The ids of the pieces and added tokens as sorted, disjoint, non-adjacent
  // runs [first, last]: a model's file numbers its tokens in a few runs.
  std::vector<std::pair<std::int32_t, std::int32_t>> idRuns_;
  struct Regex;  // the compiled pre-tokenizer pattern
  std::unique_ptr<Regex> splitRegex_;
  std::array<std::string, 256> byteChars_;
};

}  // namespace kestrelvox
