#include "kestrelvox/tts/lux_tts/lux_tts_data_lines.h"

namespace kestrelvox {

std::vector<std::string_view> luxTtsDataLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t searchFrom = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', searchFrom);
    if (feed != std::string_view::npos && feed > start && text[feed - 1] == '\r') {
      searchFrom = feed + 1;  // CR LF: not a line break
      continue;
    }
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
    searchFrom = start;
  }
  return lines;
}

}  // namespace kestrelvox
