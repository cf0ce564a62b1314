#include "textnorm/src/tn/en/time.h"

#include <vector>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::time {

namespace {

std::string w(std::uint32_t n) { return number_to_words(n); }

std::string_view unit(std::uint32_t n, std::string_view singular, std::string_view plural) {
  return n == 1 ? singular : plural;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view input) {
  const std::string_view field = text::trim(input);
  if (!text::isAllDigits(field)) return std::nullopt;
  const auto value = text::parseDigits64(field);
  if (!value || *value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string spell_hour_minute(std::uint32_t h, std::uint32_t m, bool oclock) {
  if (m == 0) return oclock ? text::concat({w(h), " o'clock"}) : w(h);
  if (m <= 9) return text::concat({w(h), " oh ", w(m)});
  return text::concat({w(h), " ", w(m)});
}

std::optional<std::string> spell_colon_time(std::string_view b, bool marker) {
  std::vector<std::uint32_t> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = b.find(':', start);
    const auto field = parse_u32(b.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!field) return std::nullopt;
    fields.push_back(*field);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (fields.size() == 2 && fields[0] <= 23 && fields[1] <= 59) return spell_hour_minute(fields[0], fields[1], !marker);
  if (fields.size() == 3 && fields[0] <= 23 && fields[1] <= 59 && fields[2] <= 59) {
    return text::concat({w(fields[0]), " ", unit(fields[0], "hour", "hours"), " ", w(fields[1]), " ",
                         unit(fields[1], "minute", "minutes"), " and ", w(fields[2]), " ",
                         unit(fields[2], "second", "seconds")});
  }
  return std::nullopt;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string lowered = text::toLower(text::trim(input));
  std::string_view t = lowered;
  static constexpr std::pair<std::string_view, std::string_view> kZones[] = {
      {"e.s.t", "EST"}, {"est", "EST"}, {"p.s.t", "PST"}, {"pst", "PST"}, {"c.s.t", "CST"}, {"cst", "CST"},
      {"m.s.t", "MST"}, {"mst", "MST"}, {"g.m.t", "GMT"}, {"gmt", "GMT"}, {"u.t.c", "UTC"}, {"utc", "UTC"}};
  std::string_view zone;
  if (t.size() >= 3) {
    for (const auto& [suffix, spoken] : kZones) {
      if (t.size() < 5 && suffix.size() != 3) continue;
      if (text::endsWith(t, suffix)) {
        zone = spoken;
        t.remove_suffix(suffix.size());
        break;
      }
    }
  }
  t = text::trimEnd(t);
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"a.m.", "AM"}, {"p.m.", "PM"}, {"a.m", "AM"}, {"p.m", "PM"}, {"am", "AM"}, {"pm", "PM"}};
  std::string_view marker;
  for (const auto& [suffix, spoken] : kMarkers) {
    if (text::endsWith(t, suffix)) {
      marker = spoken;
      t.remove_suffix(suffix.size());
      break;
    }
  }
  const std::string_view b = text::trim(t);
  std::optional<std::string> spoken;
  if (b.find(':') != std::string_view::npos) {
    spoken = spell_colon_time(b, !marker.empty());
  } else if (!marker.empty()) {
    if (const std::size_t point = b.find('.'); point != std::string_view::npos) {
      const auto h = parse_u32(b.substr(0, point));
      const auto m = parse_u32(b.substr(point + 1));
      if (h && m && *h <= 23 && *m <= 59) spoken = spell_hour_minute(*h, *m, false);
    } else if (const auto h = parse_u32(b); h && *h <= 23) {
      spoken = w(*h);
    }
  }
  if (!spoken) return std::nullopt;
  if (!marker.empty()) *spoken += text::concat({" ", marker});
  if (!zone.empty()) *spoken += text::concat({" ", zone});
  return spoken;
}

}  // namespace textnorm::tn::en::time
