#include "textnorm/src/itn/en/time.h"

#include <vector>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::time {

namespace {

struct HourMinute {
  std::int64_t hour = 0;
  std::int64_t minute = 0;
};

std::optional<std::int64_t> number(std::string_view words) {
  const auto value = cardinal::words_to_number(words);
  if (!value) return std::nullopt;
  return text::narrow64(*value);
}

// The quarter past, half past, o'clock and quarter-to forms take an hour up
// to 24 (13 stays: *quarter past thirteen* is 13:15).
bool clockHour(std::int64_t h) { return h >= 0 && h <= 24; }

std::int64_t hourBefore(std::int64_t h) { return h == 1 ? 12 : h - 1; }

std::optional<std::int64_t> hourWord(std::string_view word) {
  static constexpr std::string_view kHours[] = {"one", "two", "three", "four",   "five",  "six",
                                                "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (std::size_t i = 0; i < std::size(kHours); ++i) {
    if (word == kHours[i]) return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> tensWord(std::string_view word) {
  static constexpr std::string_view kTens[] = {"twenty", "thirty", "forty", "fifty"};
  for (std::size_t i = 0; i < std::size(kTens); ++i) {
    if (word == kTens[i]) return static_cast<std::int64_t>(20 + 10 * i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> onesWord(std::string_view word) {
  const auto digit = cardinal::single_digit_char(word);
  if (!digit || *digit == '0' || word == "o" || word == "oh") return std::nullopt;
  return *digit - '0';
}

// Whether every letter of `typed` is a capital.
bool allCapitals(std::string_view typed) {
  std::size_t pos = 0;
  while (pos < typed.size()) {
    const char32_t c = text::decodeAt(typed, pos);
    if (c < 0x80 && text::isAsciiLower(static_cast<char>(c))) return false;
    if (c >= 0x80 && !text::isUppercase(c) && !text::isWhiteSpace(c)) return false;
  }
  return true;
}

std::optional<HourMinute> hourAndMinutes(const std::vector<std::string_view>& words, bool markedOrZoned) {
  if (words.empty()) return std::nullopt;
  if (words.size() == 1) {
    if (!markedOrZoned) return std::nullopt;
    const auto h = number(words[0]);
    if (!h || *h < 1 || *h > 24) return std::nullopt;
    return HourMinute{*h, 0};
  }
  const auto hour = hourWord(words[0]);
  if (!hour) return std::nullopt;
  std::optional<std::int64_t> minute;
  const std::size_t rest = words.size() - 1;
  if (rest == 1) {
    const auto m = number(words[1]);
    if (m && *m >= 0 && *m < 60) minute = m;
  } else if (rest == 2 && (words[1] == "o" || words[1] == "oh")) {
    const auto m = number(words[2]);
    if (m && *m >= 0 && *m < 10) minute = m;
  } else if (rest == 2) {
    const auto t = tensWord(words[1]);
    const auto o = onesWord(words[2]);
    if (t && o) minute = *t + *o;
  }
  if (!minute) return std::nullopt;
  if (!markedOrZoned && *hour >= 10 && *minute >= 10) return std::nullopt;
  return HourMinute{*hour, *minute};
}

}  // namespace

std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone) {
  std::string out = text::concat({text::toDecimalPadded(hour, 2), ":", text::toDecimalPadded(minute, 2)});
  if (!marker.empty()) out += text::concat({" ", marker});
  if (!zone.empty()) out += text::concat({" ", zone});
  return out;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view typed = text::trim(input);
  // Lower-cased one character at a time, so that every position found in the
  // lower-case copy maps back to a character of the typed text.
  const text::LoweredText lowered = text::lowerWithOrigins(typed);
  const std::string_view lower = lowered.lower;
  const auto typedSlice = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = lowered.typedPosition(from);
    return typed.substr(begin, lowered.typedPosition(to) - begin);
  };

  std::string zone;
  std::string_view body = lower;
  static constexpr std::string_view kZones[] = {"g m t", "gmt", "e s t", "est", "p s t",
                                                "pst",   "c s t", "cst", "m s t", "mst"};
  for (std::string_view form : kZones) {
    if (!text::endsWith(lower, form)) continue;
    for (char c : typedSlice(lower.size() - form.size(), lower.size())) {
      if (c != ' ') zone.push_back(c);
    }
    body = text::trim(lower.substr(0, lower.size() - form.size()));
    break;
  }

  std::string marker;
  static constexpr struct {
    std::string_view form;
    std::string_view marker;
    bool fixedCase;
  } kDayHalves[] = {
      {" a m", "a.m.", false},        {" am", "a.m.", false},
      {" p m", "p.m.", false},        {" pm", "p.m.", false},
      {" in the morning", "a.m.", true}, {" in the afternoon", "p.m.", true},
      {" in the evening", "p.m.", true},
  };
  for (const auto& half : kDayHalves) {
    if (!text::endsWith(body, half.form)) continue;
    const std::size_t end = static_cast<std::size_t>(body.data() - lower.data()) + body.size();
    const std::string_view words = typedSlice(end - half.form.size() + 1, end);
    marker = !half.fixedCase && allCapitals(words) ? text::asciiUppercased(half.marker) : std::string(half.marker);
    body = text::trim(body.substr(0, body.size() - half.form.size()));
    break;
  }
  const bool markedOrZoned = !marker.empty() || !zone.empty();
  const auto result = [&](std::int64_t hour, std::int64_t minute) { return format_time(hour, minute, marker, zone); };

  if (text::startsWith(body, "quarter past ")) {
    const auto h = number(text::stripLeadingRepeats(body, "quarter past "));
    if (h && clockHour(*h)) return result(*h, 15);
  }
  if (text::startsWith(body, "half past ")) {
    const auto h = number(text::stripLeadingRepeats(body, "half past "));
    if (h && clockHour(*h)) return result(*h, 30);
  }
  if (text::endsWith(body, " o'clock") || text::endsWith(body, " oclock")) {
    const auto h = number(text::stripTrailingRepeats(text::stripTrailingRepeats(body, " o'clock"), " oclock"));
    if (h && clockHour(*h)) return result(*h, 0);
  }
  if (text::startsWith(body, "quarter to ")) {
    const auto h = number(text::stripLeadingRepeats(body, "quarter to "));
    if (h && *h >= 1 && *h <= 24) return result(hourBefore(*h), 45);
  }
  if (const std::size_t at = body.find(" to ");
      at != std::string_view::npos && body.find(" to ", at + 1) == std::string_view::npos) {
    std::string_view first = body.substr(0, at);
    for (std::string_view suffix : {" min", " mins", " minute", " minutes"}) {
      first = text::stripTrailingRepeats(first, suffix);
    }
    const auto hour = number(body.substr(at + 4));
    const bool hourOk = hour && *hour >= 1 && *hour <= 24;
    const auto m = number(first);
    if (hourOk && m && *m >= 1 && *m <= 59) return result(hourBefore(*hour), 60 - *m);
    if (hourOk && markedOrZoned) {
      const auto words = text::splitWhiteSpace(first);
      if (words.size() >= 2) {
        const auto last = number(words.back());
        if (last && *last >= 1 && *last <= 59) {
          std::string out;
          for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            const std::size_t from = static_cast<std::size_t>(words[i].data() - lower.data());
            if (i > 0) out.push_back(' ');
            out += typedSlice(from, from + words[i].size());
          }
          return text::concat({out, " ", result(hourBefore(*hour), 60 - *last)});
        }
      }
    }
  }
  if (const auto time = hourAndMinutes(text::splitWhiteSpace(body), markedOrZoned)) {
    return result(time->hour, time->minute);
  }
  return std::nullopt;
}

}  // namespace textnorm::itn::en::time
