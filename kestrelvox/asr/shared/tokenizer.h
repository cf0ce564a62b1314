#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>

// The id-to-piece vocabulary of a transducer model, read from the JSON file
// in its model folder ("vocab.json", or "tokenizer.json" for some families),
// used to turn emitted token ids back into text. Decoding only: there is no
// encoding direction and no notion of special tokens; an id is in the table
// or not.
//
// The file is one JSON object whose member names are token ids in decimal (an
// optional sign, then digits, within the signed 64-bit range) and whose values
// are the pieces. A piece that begins a word starts with U+2581, which stands
// for the space before the word. Members whose names are not such numbers are
// skipped.
//
// Immutable after construction; one instance is shared read-only by whoever
// holds it.
namespace kestrelvox {

class Tokenizer {
 public:
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;

  // Reads the vocabulary file. Throws std::filesystem::filesystem_error when
  // it cannot be read, nlohmann::json::parse_error when it is not JSON, and
  // ASRError::processingFailed naming the file when its top level is not an
  // object of strings.
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  explicit Tokenizer(Vocabulary idToToken) : idToToken_(std::move(idToToken)) {}

  // The known pieces of `ids` joined in order (unknown ids skipped), every
  // U+2581 made a space, and horizontal white space (tab and the Unicode
  // space separators) trimmed at both ends. Line breaks and inner spaces stay.
  std::string decode(std::span<const std::int64_t> ids) const;
  std::string decode(std::span<const int> ids) const;

  // The piece of `id` exactly as stored, or null when the vocabulary lacks it.
  const std::string* piece(std::int64_t id) const;
  const std::string* rawToken(std::int64_t id) const { return piece(id); }

  const Vocabulary& vocabulary() const { return idToToken_; }

 private:
  template <typename Id>
  std::string decodeIds(std::span<const Id> ids) const;

  Vocabulary idToToken_;
};

}  // namespace kestrelvox
