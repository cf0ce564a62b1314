#include "kestrelvox/shared/base/text_format.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>

namespace kestrelvox {
namespace {

// Number text as records and messages show it: the
// shortest digits that read back to the same value, written in decimal
// notation (with ".0" on whole numbers) from 0.0001 up to 2^53 for doubles
// and 2^24 for floats, and in exponential notation outside that range
// ("1e-05", "1.5e+16", the exponent with at least two digits).
template <typename F>
std::string shortest(F value, F largestDecimal) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = std::signbit(value) ? "-" : "";
  if (value == 0) return text + "0.0";

  // Shortest round-trip digits d.ddd and the exponent e: value = d.ddd x 10^e.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  (void)error;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponentText = scientific.substr(e + 1);
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  const int count = static_cast<int>(digits.size());

  if (exponent < -4 || std::fabs(value) > largestDecimal) {
    text += digits[0];
    if (count > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) text += '0';
    text += std::to_string(magnitude);
    return text;
  }
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else if (exponent + 1 >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    text += ".0";
  } else {
    const auto whole = static_cast<std::size_t>(exponent + 1);
    text.append(digits, 0, whole);
    text += '.';
    text.append(digits, whole);
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is
// ill-formed or cut off.
std::size_t validSequenceLength(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned minimum = 0, value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) length = 2, minimum = 0x80, value = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) length = 3, minimum = 0x800, value = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) length = 4, minimum = 0x10000, value = lead & 0x07;
  else return 0;
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Values beyond float's range: the C library's own reading (infinity, zero or
// a subnormal) under a "C" locale object, so the process locale plays no part.
float parseOutOfRangeFloat(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string terminated(text);
  return strtof_l(terminated.c_str(), nullptr, cLocale);
}

}  // namespace

std::string lowercasedAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string uppercasedAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (at + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      at += 8;
    }
    if (at >= bytes.size()) break;
    const std::size_t length = validSequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string withReplacementCharacters(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = validSequenceLength(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  // std::from_chars reads a "-" but no "+"; after either sign a digit must follow.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::size_t firstDigit = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= firstDigit || text[firstDigit] < '0' || text[firstDigit] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parseFloat(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // std::from_chars takes neither a "+" nor the "0x" prefix, and reads a sign
  // of its own that must not follow ours.
  std::chars_format format = std::chars_format::general;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    rest.remove_prefix(2);
    if (rest.empty() || !(isHexDigit(rest.front()) || rest.front() == '.')) return std::nullopt;
    format = std::chars_format::hex;
  } else if (rest.front() == '+' || rest.front() == '-') {
    return std::nullopt;
  }
  float value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return parseOutOfRangeFloat(text);
  if (error != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

std::string formatDouble(double value) { return shortest(value, 0x1p53); }
std::string formatFloat(float value) { return shortest(value, 0x1p24f); }

double floatAsShortestDouble(float value) {
  if (!std::isfinite(value)) return value;
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  double result = value;
  if (error == std::errc()) std::from_chars(text, end, result);
  return result;
}

Uuid Uuid::random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  Uuid id;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t word = engine();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return id;
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Whole seconds and the fraction are converted apart, so a stored value
// survives reading and writing again: 7.9e8 seconds carry about 0.1 us of
// precision in a double, far more than a nanosecond clock loses.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const auto whole = floor<seconds>(sinceEpoch);
  const double fraction = duration<double>(sinceEpoch - whole).count();
  return static_cast<double>(whole.count() - static_cast<std::int64_t>(kReferenceDateUnixSeconds)) + fraction;
}

std::chrono::system_clock::time_point dateFromReferenceSeconds(double seconds) {
  using namespace std::chrono;
  using Clock = system_clock;
  if (std::isnan(seconds)) seconds = 0;
  // The clock's range in whole seconds, one second inside so that adding the
  // fraction cannot overflow.
  const double largest = static_cast<double>(floor<std::chrono::seconds>(Clock::duration::max()).count() - 1);
  const double unixSeconds = std::floor(seconds) + kReferenceDateUnixSeconds;
  if (unixSeconds >= largest) return Clock::time_point::max();
  if (unixSeconds <= -largest) return Clock::time_point::min();
  const double fraction = seconds - std::floor(seconds);  // exact
  const auto whole = duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(unixSeconds)));
  return Clock::time_point(whole + round<Clock::duration>(duration<double>(fraction)));
}

}  // namespace kestrelvox
