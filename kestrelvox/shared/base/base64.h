#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelvox {

enum class Base64Mode {
  // The length is a multiple of four, '=' pads only the last group, and no
  // white space or other character is tolerated. The bits a padded group
  // leaves over must be zero, so every byte string has exactly one accepted
  // text.
  strict,
  // Characters outside the alphabet and '=' (line breaks and the like) are
  // skipped first; what remains must be whole groups, and left-over bits of
  // a padded group are ignored.
  ignoreUnknownCharacters,
};

// Standard Base64 (RFC 4648 alphabet with '+' and '/'); nothing for a text
// the mode does not accept.
std::optional<std::string> decodeBase64(std::string_view text, Base64Mode mode = Base64Mode::strict);

}  // namespace kestrelvox
