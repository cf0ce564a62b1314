#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/tokenizer.h"

// Token ids of the multilingual model to display text. Among the ordinary
// pieces the model emits language-tag tokens, pieces of the form "<" + code +
// ">" whose ids the model folder lists: they never reach the text, and the
// first one met is reported as the detected language. Tags are recognised by
// id only, never by the shape of a piece.
//
// Immutable after construction; shared by every recognizer of a model set.
namespace kestrelvox {

struct NemotronMultilingualDecoded {
  std::string text;
  // The code of the first tag with a known piece, brackets removed.
  std::optional<std::string> detectedLanguage{};

  bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
 public:
  // Reads the vocabulary file ("tokenizer.json") with the base tokenizer;
  // its errors pass through unchanged.
  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
  NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

  // The pieces of the ids that are not tags (unknown ids skipped) joined,
  // each U+2581 made a space, horizontal white space trimmed at both ends
  // (line breaks stay), and every run of spaces made one space.
  NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;

  // The piece exactly as stored (brackets kept), or null for an unknown id.
  const std::string* rawToken(std::int64_t id) const { return base_.piece(id); }

  // The tag id whose piece is "<" + code + ">", the code taken as given (no
  // case or separator mapping); the lowest such id when several carry it.
  std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

  // `text` without its first and last character when it starts with "<",
  // ends with ">" and has at least two characters; otherwise unchanged.
  static std::string stripAngleBrackets(std::string_view text);

  const Tokenizer& base() const { return base_; }
  const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

 private:
  Tokenizer base_;
  std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace kestrelvox
