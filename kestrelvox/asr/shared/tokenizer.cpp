#include "kestrelvox/asr/shared/tokenizer.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const std::string bytes = platform::sys::readFile(vocabPath);
  const nlohmann::json document = platform::sys::parseJson(bytes);
  if (!document.is_object()) {
    throw ASRError::processingFailed("Vocabulary file " + vocabPath.string() + " is not a JSON object");
  }
  idToToken_.reserve(document.size());
  for (const auto& [name, value] : document.items()) {
    if (!value.is_string()) {
      throw ASRError::processingFailed("Vocabulary file " + vocabPath.string() + ": the value of \"" + name +
                                       "\" is not a string");
    }
    // Member names are ids in decimal with an optional sign; others are skipped.
    if (const auto id = parseInt64(name)) idToToken_.insert_or_assign(*id, value.get<std::string>());
  }
}

const std::string* Tokenizer::piece(std::int64_t id) const {
  const auto found = idToToken_.find(id);
  return found == idToToken_.end() ? nullptr : &found->second;
}

template <typename Id>
std::string Tokenizer::decodeIds(std::span<const Id> ids) const {
  std::string text;
  for (const Id id : ids) {
    if (const std::string* known = piece(id)) appendReplacingWordBoundaryMarks(text, *known);
  }
  const std::string_view trimmed = trimSpacesAndTabs(text);
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeIds(ids); }
std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(ids); }

}  // namespace kestrelvox
