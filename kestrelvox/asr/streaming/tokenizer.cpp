#include "kestrelvox/asr/streaming/tokenizer.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/sys/files.h"

namespace kestrelvox {
namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A member name that is a decimal integer: an optional sign, then digits
// only, within the signed 64-bit range.
std::optional<std::int64_t> tokenId(std::string_view name) {
  std::string_view number = name;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  const bool negative = !number.empty() && number.front() == '-' && number.data() == name.data();
  if (!allDigits(negative ? number.substr(1) : number)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Bytes of the horizontal white-space character (tab or a Unicode space
// separator) at the start of `text`, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) == 0x20 || byte(0) == 0x09) return 1;
  if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return 2;  // U+00A0
  if (text.size() < 3) return 0;
  const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                                  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                                  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                                  // U+3000
  return 0;
}

// Bytes of the horizontal white-space character at the end of `text`, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length : {1, 2, 3}) {
    if (text.size() >= length && leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const std::string bytes = platform::sys::readFile(vocabPath);
  const nlohmann::json document = nlohmann::json::parse(bytes);
  if (!document.is_object()) {
    throw ASRError::processingFailed("Vocabulary file " + vocabPath.string() + " is not a JSON object");
  }
  idToToken_.reserve(document.size());
  for (const auto& [name, value] : document.items()) {
    if (!value.is_string()) {
      throw ASRError::processingFailed("Vocabulary file " + vocabPath.string() + ": the value of \"" + name +
                                       "\" is not a string");
    }
    if (const auto id = tokenId(name)) idToToken_.insert_or_assign(*id, value.get<std::string>());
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
  std::string_view trimmed = text;
  while (const std::size_t length = leadingSpaceLength(trimmed)) trimmed.remove_prefix(length);
  while (const std::size_t length = trailingSpaceLength(trimmed)) trimmed.remove_suffix(length);
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeIds(ids); }
std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(ids); }

}  // namespace kestrelvox
