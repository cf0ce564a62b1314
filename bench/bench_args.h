#pragma once

#include <charconv>
#include <string_view>

namespace bench {

// Command-line argument `index` read as a number independently of the
// process locale, or `fallback` when it is absent or not wholly a number.
template <typename Number>
Number numberArgument(int argc, char** argv, int index, Number fallback) {
  if (index >= argc) return fallback;
  const std::string_view text(argv[index]);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace bench
