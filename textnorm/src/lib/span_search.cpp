#include "textnorm/src/lib/span_search.h"

#include <algorithm>

#include "textnorm/src/text/utf8.h"

namespace textnorm {

namespace {

bool isEdgePunctuation(char32_t c) {
  switch (c) {
    case '!': case '"': case '(': case ')': case ',': case '.': case ':':
    case ';': case '?': case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool isInnerSplitter(char32_t c) {
  switch (c) {
    case '!': case '\'': case '(': case ')': case '?': case '[': case ']':
    case '{': case '}': case 0x00A7: case 0x2013:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kEnDash = "\xE2\x80\x93";

bool endsWithClosingMark(std::string_view out) {
  if (out.empty()) return false;
  switch (out.back()) {
    case '!': case ')': case '?': case ']': case '}':
      return true;
    default:
      return text::endsWith(out, kEnDash);
  }
}

void pushToken(std::vector<Pretoken>& tokens, std::string_view text, bool firstOfWord, bool firstWord) {
  tokens.push_back(Pretoken{std::string(text), firstOfWord && !firstWord ? " " : ""});
}

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view input) {
  std::vector<Pretoken> tokens;
  bool firstWord = true;
  for (std::string_view word : text::splitWhiteSpace(input)) {
    bool firstOfWord = true;
    const auto push = [&](std::string_view piece) {
      pushToken(tokens, piece, firstOfWord, firstWord);
      firstOfWord = false;
    };
    // Edge punctuation is ASCII, so the core's ends can be found bytewise.
    std::size_t coreBegin = 0;
    while (coreBegin < word.size() && isEdgePunctuation(static_cast<unsigned char>(word[coreBegin]))) ++coreBegin;
    if (coreBegin == word.size()) {
      for (std::size_t i = 0; i < word.size(); ++i) push(word.substr(i, 1));
      firstWord = false;
      continue;
    }
    std::size_t coreEnd = word.size();
    while (isEdgePunctuation(static_cast<unsigned char>(word[coreEnd - 1]))) --coreEnd;
    for (std::size_t i = 0; i < coreBegin; ++i) push(word.substr(i, 1));
    std::size_t runStart = coreBegin;
    std::size_t pos = coreBegin;
    while (pos < coreEnd) {
      const std::size_t charStart = pos;
      const char32_t c = text::decodeAt(word, pos);
      if (!isInnerSplitter(c)) continue;
      if (charStart > runStart) push(word.substr(runStart, charStart - runStart));
      push(word.substr(charStart, pos - charStart));
      runStart = pos;
    }
    if (coreEnd > runStart) push(word.substr(runStart, coreEnd - runStart));
    for (std::size_t i = coreEnd; i < word.size(); ++i) push(word.substr(i, 1));
    firstWord = false;
  }
  return tokens;
}

void push_detokenized(std::string& out, std::string_view separator, std::string_view piece) {
  if (!separator.empty()) {
    out.append(separator);
  } else if (!piece.empty() && text::isAsciiAlnum(piece.front()) && endsWithClosingMark(out)) {
    out.push_back(' ');
  }
  out.append(piece);
}

std::string span_search(const std::vector<Pretoken>& tokens, std::size_t maxSpan, const SpanCascade& cascade) {
  const std::size_t window = std::max<std::size_t>(maxSpan, 1);
  const std::size_t n = tokens.size();
  std::string out;
  std::string span;
  std::vector<std::size_t> ends;   // span text length after each token
  std::vector<std::size_t> words;  // words in the span up to each token
  std::size_t i = 0;
  while (i < n) {
    // The span texts of one start are prefixes of the longest one.
    const std::size_t last = std::min(n, i + std::min(window, n - i));
    span.clear();
    ends.clear();
    words.clear();
    std::size_t wordCount = 0;
    for (std::size_t k = i; k < last; ++k) {
      if (k > i) span.append(tokens[k].separator);
      if (k == i || !tokens[k].separator.empty()) ++wordCount;
      span.append(tokens[k].text);
      ends.push_back(span.size());
      words.push_back(wordCount);
    }
    bool rewritten = false;
    for (std::size_t e = last; e > i; --e) {
      const std::string_view spanText = std::string_view(span).substr(0, ends[e - i - 1]);
      auto result = cascade(spanText, words[e - i - 1]);
      if (!result) continue;
      if (text::trim(result->text).empty() || result->text == spanText) continue;
      // Ends are tried longest first, so the first candidate is the best one.
      push_detokenized(out, tokens[i].separator, result->text);
      i = e;
      rewritten = true;
      break;
    }
    if (!rewritten) {
      push_detokenized(out, tokens[i].separator, tokens[i].text);
      ++i;
    }
  }
  return out;
}

}  // namespace textnorm
