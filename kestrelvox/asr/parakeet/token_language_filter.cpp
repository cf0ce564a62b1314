#include "kestrelvox/asr/parakeet/token_language_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrelvox {
namespace {

constexpr std::array<std::string_view, 28> kCodes = {"en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv",
                                                     "fi", "hu", "et", "lv", "lt", "mt", "pl", "cs", "sk", "sl",
                                                     "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"};

constexpr char32_t kWordBoundary = 0x2581;
constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// Decodes the scalar at `i` and advances past it; malformed bytes decode to a
// value no script allows.
char32_t nextScalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    ++i;
    return kInvalidScalar;
  }
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    i = text.size();
    return kInvalidScalar;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((byte & 0xC0) != 0x80) {
      i += static_cast<std::size_t>(k);
      return kInvalidScalar;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return value;
}

bool inRange(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

bool allowed(char32_t c, Script script) {
  switch (script) {
    case Script::latin:
      return inRange(c, 0x20, 0x7F) || inRange(c, 0xA0, 0x24F) || inRange(c, 0x300, 0x36F) ||
             inRange(c, 0x1E00, 0x1EFF);
    case Script::cyrillic:
      return inRange(c, 0x20, 0x40) || inRange(c, 0x5B, 0x60) || inRange(c, 0x7B, 0x7F) || inRange(c, 0x400, 0x4FF);
    case Script::greek:
      return inRange(c, 0x20, 0x40) || inRange(c, 0x5B, 0x60) || inRange(c, 0x7B, 0x7F) || inRange(c, 0x300, 0x3FF) ||
             inRange(c, 0x1F00, 0x1FFF);
  }
  return false;
}

}  // namespace

const std::array<Language, 28>& allLanguages() {
  static const std::array<Language, 28> all = [] {
    std::array<Language, 28> result{};
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = static_cast<Language>(i);
    return result;
  }();
  return all;
}

std::string_view toString(Language language) { return kCodes[static_cast<std::size_t>(language)]; }

std::optional<Language> languageFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == raw) return static_cast<Language>(i);
  }
  return std::nullopt;
}

Script scriptOf(Language language) {
  switch (language) {
    case Language::russian:
    case Language::ukrainian:
    case Language::belarusian:
    case Language::bulgarian:
    case Language::serbian:
      return Script::cyrillic;
    case Language::greek:
      return Script::greek;
    default:
      return Script::latin;
  }
}

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!allowed(nextScalar(text, i), script)) return false;
  }
  return true;
}

bool TokenLanguageFilter::matchesPiece(std::string_view piece, Script script) {
  // Skipping the markers in place is the same as testing the piece with them removed.
  std::size_t i = 0;
  while (i < piece.size()) {
    const char32_t c = nextScalar(piece, i);
    if (c != kWordBoundary && !allowed(c, script)) return false;
  }
  return true;
}

std::optional<ScriptCandidate> TokenLanguageFilter::filterTopK(std::span<const int> topKIds,
                                                               std::span<const float> topKLogits,
                                                               const TokenVocabulary& vocabulary,
                                                               Script preferredScript) {
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < n; ++j) {
    if (vocabulary.empty()) continue;
    const auto piece = vocabulary.find(topKIds[j]);
    if (piece == vocabulary.end()) continue;
    if (!matchesPiece(piece->second, preferredScript)) continue;
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return std::nullopt;
  float maxLogit = topKLogits[0];
  for (std::size_t k = 1; k < n; ++k) maxLogit = std::max(maxLogit, topKLogits[k]);
  if (!std::isfinite(maxLogit)) return ScriptCandidate{topKIds[*best], 0.0f};
  float sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += std::exp(topKLogits[k] - maxLogit);
  float probability = 0;
  if (sum > 0) {
    const float raw = std::exp(topKLogits[*best] - maxLogit) / sum;
    // Tested before limiting: min(1, NaN) would report a NaN as full confidence.
    probability = (std::isnan(raw) || raw < 0) ? 0.0f : std::min(1.0f, raw);
  }
  return ScriptCandidate{topKIds[*best], probability};
}

}  // namespace kestrelvox
