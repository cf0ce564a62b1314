#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvex {

// Strict standard Base64 (RFC 4648 alphabet with '+' and '/'): the length is
// a multiple of four, '=' pads only the last group, and no white space or
// other character is tolerated. The bits a padded group leaves over must be
// zero, so every byte string has exactly one accepted text. Nothing for any
// other text.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace talvex
