#include "kestrelvox/shared/base/base64.h"

#include <array>
#include <cstdint>

namespace kestrelvox {
namespace {

constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return values;
}();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Mode mode) {
  const bool lenient = mode == Base64Mode::ignoreUnknownCharacters;
  std::string kept;
  if (lenient) {
    kept.reserve(text.size());
    for (const char c : text) {
      if (c == '=' || kValues[static_cast<unsigned char>(c)] >= 0) kept.push_back(c);
    }
    text = kept;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      if (i < 4 - padding) {
        value = kValues[static_cast<unsigned char>(text[group + i])];
        if (value < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // Left-over bits of a padded group must be zero: "QQ==" is the one text of "A", "QR==" is refused.
    if (!lenient && ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0))) return std::nullopt;
    bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(bits & 0xFF));
  }
  return bytes;
}

}  // namespace kestrelvox
