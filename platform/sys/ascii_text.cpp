#include "platform/sys/ascii_text.h"

namespace platform::sys {

std::string_view trimAscii(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace platform::sys
