#include "textnorm/src/itn/en/whitelist.h"

#include <vector>

#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::whitelist {

namespace {

struct Replacement {
  std::string_view pattern;
  std::string_view replacement;
  bool whole;  // replaces only a whole text
};

// The order matters: replacements are made one after another.
constexpr Replacement kReplacements[] = {
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "RTX", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false},
    {"misses", "mrs.", false},
    {"mister", "mr.", false},
    {"saint", "st.", false},
};

// The first stretch of `text` whose characters, each lower-cased, spell
// `pattern`: its byte range, or false.
bool findLowered(std::string_view text, std::string_view pattern, std::size_t& begin, std::size_t& end) {
  const text::LoweredText lowered = text::lowerWithOrigins(text);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lowered.lower.find(pattern, from);
    if (at == std::string::npos) return false;
    // The match must start and end on character boundaries of the typed text.
    const std::size_t stop = at + pattern.size();
    const bool startsOnCharacter = at == 0 || lowered.origin[at - 1] != lowered.origin[at];
    const bool endsOnCharacter = stop == lowered.lower.size() || lowered.origin[stop - 1] != lowered.origin[stop];
    if (startsOnCharacter && endsOnCharacter) {
      begin = lowered.origin[at];
      end = lowered.origin[stop];
      return true;
    }
    from = at + 1;
  }
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string lower = text::toLower(input);
  const std::string_view key = text::trim(lower);
  std::string result(input);
  bool changed = false;
  for (const Replacement& entry : kReplacements) {
    if (entry.whole) {
      if (key == entry.pattern) return std::string(entry.replacement);
      continue;
    }
    if (lower.find(entry.pattern) == std::string::npos) continue;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!findLowered(result, entry.pattern, begin, end)) continue;
    std::string replacement(entry.replacement);
    std::size_t pos = begin;
    if (text::isUppercase(text::decodeAt(result, pos))) {
      std::size_t firstEnd = 0;
      text::decodeAt(replacement, firstEnd);
      replacement = text::concat({text::toUpper(std::string_view(replacement).substr(0, firstEnd)),
                                  std::string_view(replacement).substr(firstEnd)});
    }
    result.replace(begin, end - begin, replacement);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace textnorm::itn::en::whitelist
