#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
  NemotronMultilingualDecoded result;
  std::string joined;
  for (const std::int64_t id : ids) {
    if (langTagTokenIds_.count(id) != 0) {
      // A tag without a piece detects nothing, so a later one still can.
      if (!result.detectedLanguage) {
        if (const std::string* piece = base_.piece(id)) result.detectedLanguage = stripAngleBrackets(*piece);
      }
      continue;
    }
    if (const std::string* piece = base_.piece(id)) appendReplacingWordBoundaryMarks(joined, *piece);
  }
  const std::string_view trimmed = trimSpacesAndTabs(joined);
  std::string& text = result.text;
  text.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == ' ' && !text.empty() && text.back() == ' ') continue;
    text.push_back(trimmed[i]);
  }
  return result;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
  for (const std::int64_t id : langTagTokenIds_) {
    const std::string* piece = base_.piece(id);
    if (piece != nullptr && piece->size() == language.size() + 2 && piece->front() == '<' && piece->back() == '>' &&
        std::string_view(*piece).substr(1, language.size()) == language) {
      return id;
    }
  }
  return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace kestrelvox
