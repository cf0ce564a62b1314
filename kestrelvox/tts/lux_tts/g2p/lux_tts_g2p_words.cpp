#include <string>
#include <string_view>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p_characters.h"

namespace kestrelvox {

namespace lg = lux_g2p;

const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
  const std::string straight = lg::straightApostrophes(word);
  if (const auto found = entries_.find(straight); found != entries_.end()) return &found->second;
  if (const auto found = entries_.find(lg::lower(straight)); found != entries_.end()) return &found->second;
  return nullptr;
}

std::string LuxTtsG2p::oovPron(std::string_view word) const {
  const std::string w = lg::straightApostrophes(lg::lower(word));
  for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'")}) {
    if (w.size() > ending.size() && w.ends_with(ending)) {
      if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - ending.size()))) return suffixS(row->mid);
    }
  }
  if (w.size() > 1 && w.ends_with('s')) {
    if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
  }
  if (lg::characters(word).size() > 1 && lg::upper(word) == word && word.find('\'') == std::string_view::npos) {
    return spellLetters(word);
  }
  const std::vector<std::string> parts = camelParts(word);
  if (parts.size() < 2) return spellLetters(word);
  std::string result;
  for (const std::string& part : parts) {
    if (!result.empty()) result += ' ';
    if (lg::characters(part).size() == 1) {
      const auto name = letters_.find(lg::lower(part));
      result += letterNameWithStress(name == letters_.end() ? std::string_view() : std::string_view(name->second),
                                     lg::kPrimaryStress);
    } else if (const Row* row = lookup(part)) {
      result += row->mid;
    } else {
      result += oovPron(part);
    }
  }
  return result;
}

std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
  const std::vector<std::string> chars = lg::characters(word);
  const std::size_t n = chars.size();
  const auto continues = [&](std::size_t k) { return lg::isLowercase(chars[k]) || chars[k] == "'"; };
  const auto joined = [&](std::size_t from, std::size_t to) {
    std::string part;
    for (std::size_t k = from; k < to; ++k) part += chars[k];
    return part;
  };
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < n) {
    if (lg::isUppercase(chars[i])) {
      std::size_t j = i;
      while (j < n && lg::isUppercase(chars[j])) ++j;
      if (j == n) {
        parts.push_back(joined(i, j));
        i = j;
      } else if (continues(j)) {
        // The run's last capital begins the next part.
        if (j - i > 1) parts.push_back(joined(i, j - 1));
        std::size_t k = j;
        while (k < n && continues(k)) ++k;
        parts.push_back(joined(j - 1, k));
        i = k;
      } else {
        parts.push_back(joined(i, j));
        i = j;
      }
    } else {
      std::size_t k = i + 1;
      while (k < n && continues(k)) ++k;
      parts.push_back(joined(i, k));
      i = k;
    }
  }
  std::erase_if(parts, [](const std::string& part) { return part.empty(); });
  return parts;
}

std::string LuxTtsG2p::spellLetters(std::string_view word) const {
  std::vector<std::string> letters;
  for (std::string& character : lg::characters(lg::lower(word))) {
    if (lg::isLetter(character)) letters.push_back(std::move(character));
  }
  std::string result;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const auto name = letters_.find(letters[i]);
    result += letterNameWithStress(name == letters_.end() ? std::string_view() : std::string_view(name->second),
                                   i + 1 == letters.size() ? lg::kPrimaryStress : lg::kSecondaryStress);
  }
  return result;
}

std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
  std::vector<std::string> chars;
  for (std::string& character : lg::characters(name)) {
    if (!lg::isStressMark(character)) chars.push_back(std::move(character));
  }
  std::string result;
  bool marked = false;
  for (const std::string& character : chars) {
    if (!marked && lg::isVowel(character)) {
      result += mark;
      marked = true;
    }
    result += character;
  }
  return marked ? result : std::string(mark) + result;
}

std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
  if (pronunciation.empty()) return {};
  const std::vector<std::string> chars = lg::characters(pronunciation);
  const std::string& last = chars.back();
  if (lg::isSibilant(last)) return std::string(pronunciation) + "\u026Az";
  if (lg::isVoiceless(last)) return std::string(pronunciation) + "s";
  return std::string(pronunciation) + "z";
}

std::optional<std::string> LuxTtsG2p::flagWord(std::string_view token) const {
  const std::string w = lg::straightApostrophes(lg::lower(token));
  if (w == "i" && token != "I") return std::nullopt;
  if (w == "won't") return "will";
  if (w == "can't") return "can";
  if (w == "shan't") return "shall";
  if (w.ends_with("n't")) return w.substr(0, w.size() - 3);
  if (w.ends_with("'ll")) return "will";
  if (w.ends_with("'ve")) return "have";
  if (w.ends_with("'s")) return "is";
  return w;
}

std::optional<std::string> LuxTtsG2p::firstPhone(std::string_view pronunciation) {
  for (std::string& character : lg::characters(pronunciation)) {
    if (!lg::isStressMark(character)) return std::move(character);
  }
  return std::nullopt;
}

}  // namespace kestrelvox
