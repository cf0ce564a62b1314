#include "kestrelvox/shared/text/string_utils.h"

#include <unordered_map>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::StringUtils {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Texts as small integers, equal exactly when the texts are canonically
// equivalent (equal NFC forms). Single ASCII characters keep their byte
// value; everything else is numbered from 0x100 in order of appearance.
class CanonicalCodes {
 public:
  static constexpr int kCarriageReturnLineFeed = 0x80;

  int codeOf(std::string_view text) {
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) return static_cast<unsigned char>(text[0]);
    std::string normal = isAscii(text) ? std::string(text) : normalizeNFC(text);
    if (normal.size() == 1) return static_cast<unsigned char>(normal[0]);
    if (normal == "\r\n") return kCarriageReturnLineFeed;
    const auto [it, inserted] = others_.try_emplace(std::move(normal), 0x100 + static_cast<int>(others_.size()));
    return it->second;
  }

  // A string's characters (grapheme clusters) as codes.
  std::vector<int> characters(std::string_view text) {
    std::vector<int> result;
    if (isAscii(text)) {
      // Every ASCII byte is a character of its own, except that a carriage
      // return followed by a line feed is one character. ASCII is already in
      // normal form.
      result.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          result.push_back(kCarriageReturnLineFeed);
          ++i;
        } else {
          result.push_back(static_cast<unsigned char>(text[i]));
        }
      }
      return result;
    }
    const std::vector<std::string> clusters = graphemeClusters(text);
    result.reserve(clusters.size());
    for (const std::string& cluster : clusters) result.push_back(codeOf(cluster));
    return result;
  }

 private:
  std::unordered_map<std::string, int> others_;
};

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
  CanonicalCodes codes;
  return detail::distance(codes.characters(a), codes.characters(b));
}

void detail::canonicalCodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                            std::vector<int>& codesA, std::vector<int>& codesB) {
  CanonicalCodes codes;
  codesA.clear();
  codesB.clear();
  codesA.reserve(a.size());
  codesB.reserve(b.size());
  for (const std::string_view text : a) codesA.push_back(codes.codeOf(text));
  for (const std::string_view text : b) codesB.push_back(codes.codeOf(text));
}

}  // namespace kestrelvox::StringUtils
