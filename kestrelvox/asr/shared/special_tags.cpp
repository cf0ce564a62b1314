#include "kestrelvox/asr/shared/special_tags.h"

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

std::string removeSpecialTags(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 2, "<|") == 0) {
      // The run of non-"|" characters ends at the next "|"; a tag only when
      // that "|" closes it with ">" (a shorter run cannot be followed by "|").
      const std::size_t bar = text.find('|', at + 2);
      if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
        at = bar + 2;
        continue;
      }
    }
    kept += text[at++];
  }
  return std::string(trimAscii(kept, " \t"));
}

}  // namespace kestrelvox
