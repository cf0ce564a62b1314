#include "textnorm/src/tn/en/electronic.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::electronic {

namespace {

using WordSet = std::unordered_set<std::string_view>;

const WordSet& protocolUpper() {
  static const WordSet set{"http", "https", "www", "ftp"};
  return set;
}
const WordSet& gtld() {
  static const WordSet set{"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
  return set;
}
const WordSet& cctld() {
  static const WordSet set{"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                           "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                           "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
  return set;
}
const WordSet& brand() {
  static const WordSet set{"nvidia", "cuda", "dgx", "rtx", "basepod"};
  return set;
}
const WordSet& extUpper() {
  static const WordSet set{"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
  return set;
}
const WordSet& words() {
  static const WordSet set{"drive",   "sim",        "early",    "access", "program", "rtx",  "developer", "basepod",
                           "cuda",    "cv",         "enterprise", "services", "nvidia", "dgx", "pro",      "help"};
  return set;
}

bool contains(const WordSet& set, std::string_view word) { return set.count(word) != 0; }

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::asciiLower(c);
  return out;
}

bool lettersOnly(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), text::isAsciiLetter);
}

std::optional<std::string_view> symbolWord(char c) {
  switch (c) {
    case '&': return "ampersand";
    case '+': return "plus";
    case '-': return "dash";
    case '_': return "underscore";
    case '~': return "tilde";
    default: return std::nullopt;
  }
}

// The greedy split of a lower-case word into entries of the word set.
std::optional<std::vector<std::string_view>> splitIntoWords(std::string_view w) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < w.size()) {
    std::size_t best = 0;
    // No entry is longer than "enterprise".
    for (std::size_t length = std::min<std::size_t>(w.size() - pos, 10); length >= 2; --length) {
      if (contains(words(), w.substr(pos, length))) {
        best = length;
        break;
      }
    }
    if (best == 0) return std::nullopt;
    parts.push_back(w.substr(pos, best));
    pos += best;
  }
  return parts;
}

std::string joinTokens(const std::vector<std::string>& tokens, std::string_view joiner) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += joiner;
    out += tokens[i];
  }
  return out;
}

}  // namespace

std::string_view digit_word(char c) {
  static constexpr std::string_view kDigits[] = {"zero", "one", "two", "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};
  if (c < '0' || c > '9') return {};
  return kDigits[c - '0'];
}

std::string case_word(std::string_view word, bool addressMode, bool topLevel) {
  const std::string w = asciiLowercased(word);
  if (addressMode && !topLevel) {
    if (const auto parts = splitIntoWords(w); parts && parts->size() >= 2) {
      std::string out;
      for (std::string_view part : *parts) {
        if (!out.empty()) out.push_back(' ');
        out += contains(brand(), part) ? text::asciiUppercased(part) : std::string(part);
      }
      return out;
    }
  }
  if (w == "jpg") return "jpeg";
  if (contains(protocolUpper(), w)) return text::asciiUppercased(w);
  if (addressMode && contains(brand(), w)) return text::asciiUppercased(w);
  if (contains(cctld(), w)) return addressMode || topLevel ? text::asciiUppercased(w) : w;
  if (topLevel) {
    if (contains(gtld(), w)) return w;
    if (addressMode) return text::asciiUppercased(w);
  }
  return w;
}

std::string render_label(std::string_view label, bool addressMode, bool topLevel) {
  if (label.empty()) return {};
  if (lettersOnly(label)) return case_word(label, addressMode, topLevel);
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < label.size()) {
    const char c = label[pos];
    if (text::isAsciiLetter(c)) {
      const std::size_t start = pos;
      while (pos < label.size() && text::isAsciiLetter(label[pos])) ++pos;
      tokens.push_back(case_word(label.substr(start, pos - start), addressMode, false));
      continue;
    }
    if (text::isAsciiDigit(c)) {
      tokens.emplace_back(digit_word(c));
    } else if (const auto symbol = symbolWord(c)) {
      tokens.emplace_back(*symbol);
    }
    ++pos;
  }
  return joinTokens(tokens, " ");
}

std::string render_remainder(std::string_view text, bool addressMode) {
  std::vector<std::string> tokens;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? '\0' : text[i];
    if (!end && c != '.' && c != '/' && c != ':') continue;
    if (i > runStart) tokens.push_back(render_label(text.substr(runStart, i - runStart), addressMode, false));
    if (!end) tokens.emplace_back(c == '.' ? "dot" : c == '/' ? "slash" : "colon");
    runStart = i + 1;
  }
  if (tokens.size() >= 2 && tokens[tokens.size() - 2] == "dot" && contains(extUpper(), asciiLowercased(tokens.back()))) {
    tokens.back() = text::asciiUppercased(tokens.back());
  }
  return joinTokens(tokens, " ");
}

std::string render_domain_path(std::string_view text, bool addressMode) {
  const std::size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  const auto labels = text::splitAt(host, ".");
  std::vector<std::string> rendered;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    rendered.push_back(render_label(labels[i], addressMode, i + 1 == labels.size()));
  }
  std::string out = joinTokens(rendered, " dot ");
  if (slash == std::string_view::npos) return out;
  return text::concat({out, " slash ", render_remainder(text.substr(slash + 1), addressMode)});
}

bool is_bare_domain(std::string_view text) {
  const auto labels = text::splitAt(text.substr(0, text.find('/')), ".");
  if (labels.size() < 2) return false;
  if (std::any_of(labels.begin(), labels.end(), [](std::string_view l) { return l.empty(); })) return false;
  const std::string_view last = labels.back();
  if (last.size() < 2 || last.size() > 4 || !lettersOnly(last)) return false;
  return std::any_of(labels.begin(), labels.end() - 1, [](std::string_view l) {
    return std::any_of(l.begin(), l.end(), text::isAsciiLetter);
  });
}

std::optional<std::string> parse_email(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> local;
  for (std::string_view piece : text::splitAt(text.substr(0, at), ".")) local.push_back(render_label(piece, true, false));
  return text::concat({joinTokens(local, " dot "), " at ", render_domain_path(domain, true)});
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return std::nullopt;
  if (!text::isAsciiAlnum(t.front()) || !(text::isAsciiAlnum(t.back()) || t.back() == '/')) return std::nullopt;
  const bool slash = t.find('/') != std::string_view::npos;
  if (slash && t.find('.') == std::string_view::npos && t.find('@') == std::string_view::npos &&
      !text::equalsIgnoringAsciiCase(t, "and/or")) {
    const auto pieces = text::splitAt(t, "/");
    if (pieces.size() >= 2 && std::all_of(pieces.begin(), pieces.end(), lettersOnly)) {
      std::vector<std::string> lowered;
      for (std::string_view piece : pieces) lowered.push_back(asciiLowercased(piece));
      return joinTokens(lowered, " slash ");
    }
  }
  if (text::containsWhiteSpace(t)) return std::nullopt;
  if (const auto parts = text::splitAt(t, "."); parts.size() == 4 &&
      std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.size() >= 1 && p.size() <= 3 && text::isAllDigits(p); })) {
    std::vector<std::string> spoken;
    for (std::string_view part : parts) {
      std::vector<std::string> digits;
      for (char c : part) digits.emplace_back(digit_word(c));
      spoken.push_back(joinTokens(digits, " "));
    }
    return joinTokens(spoken, " dot ");
  }
  if (t.find('@') != std::string_view::npos) return parse_email(t);
  const std::string l = asciiLowercased(t);
  static constexpr std::pair<std::string_view, std::string_view> kOpenings[] = {
      {"https", "HTTPS"}, {"http", "HTTP"}, {"ftp", "FTP"}, {"file", "file"}};
  for (const auto& [opening, word] : kOpenings) {
    if (text::startsWith(l, opening) && l.size() > opening.size() && l[opening.size()] == ':') {
      return text::concat({word, " ", render_remainder(t.substr(opening.size()), true)});
    }
  }
  if (text::startsWith(l, "www.")) return render_remainder(t, true);
  if (is_bare_domain(t)) return render_domain_path(t, false);
  return std::nullopt;
}

}  // namespace textnorm::tn::en::electronic
