#include "textnorm/src/fst/driver.h"

#include <optional>

#include "textnorm/src/fst/engine.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::fst::driver {

namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(text::decodeAt(text, pos));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) text::appendUtf8(out, c);
  return out;
}

bool isNameChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void collapseSpaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  text.swap(out);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

// Calls `emit` with each ordering of the positions 0..n-1 in lexicographic
// order, until it returns false.
bool forEachOrdering(std::vector<std::size_t>& chosen, std::vector<bool>& used,
                     const std::function<bool(const std::vector<std::size_t>&)>& emit) {
  if (chosen.size() == used.size()) return emit(chosen);
  for (std::size_t j = 0; j < used.size(); ++j) {
    if (used[j]) continue;
    used[j] = true;
    chosen.push_back(j);
    const bool go = forEachOrdering(chosen, used, emit);
    chosen.pop_back();
    used[j] = false;
    if (!go) return false;
  }
  return true;
}

// The serializations of the fields order[k..] after `prefix`, each earlier
// field's choices varying slowest.
bool product(const FieldList& list, const std::vector<std::size_t>& order, std::size_t k, std::string& prefix,
             const std::function<bool(const std::string&)>& emit) {
  if (k == order.size()) return emit(prefix);
  const Field& field = list[order[k]];
  const std::size_t mark = prefix.size();
  switch (field.val.kind) {
    case Val::Kind::Text: {
      prefix.append(field.name).append(": \"").append(field.val.text).append("\" ");
      const bool go = product(list, order, k + 1, prefix, emit);
      prefix.resize(mark);
      return go;
    }
    case Val::Kind::Flag: {
      prefix.append(field.name).append(": true ");
      const bool go = product(list, order, k + 1, prefix, emit);
      prefix.resize(mark);
      return go;
    }
    case Val::Kind::Fields:
      return forEachCandidate(field.val.fields, [&](const std::string& nested) {
        prefix.append(" ").append(field.name).append(" { ").append(nested).append(" } ");
        const bool go = product(list, order, k + 1, prefix, emit);
        prefix.resize(mark);
        return go;
      });
  }
  return true;
}

}  // namespace

TagParser::TagParser(std::string_view tagged) : text_(decode(tagged)) {}

void TagParser::skipWhiteSpace() {
  while (pos_ < text_.size() && text::isWhiteSpace(text_[pos_])) ++pos_;
}

FieldList TagParser::fields() { return fieldsAt(0); }

FieldList TagParser::fieldsAt(int depth) {
  FieldList list;
  if (depth >= kMaxDepth) return list;
  while (true) {
    skipWhiteSpace();
    if (pos_ >= text_.size() || text_[pos_] == U'}') break;
    const std::size_t nameStart = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    if (pos_ == nameStart) break;
    Field field;
    field.name = encode(std::u32string_view(text_).substr(nameStart, pos_ - nameStart));
    skipWhiteSpace();
    if (field.name == "preserve_order") {
      if (pos_ < text_.size() && text_[pos_] == U':') ++pos_;
      skipWhiteSpace();
      while (pos_ < text_.size() && isAsciiLetter(text_[pos_])) ++pos_;
      field.val.kind = Val::Kind::Flag;
    } else if (pos_ < text_.size() && text_[pos_] == U'{') {
      ++pos_;
      field.val.kind = Val::Kind::Fields;
      field.val.fields = fieldsAt(depth + 1);
      skipWhiteSpace();
      if (pos_ < text_.size() && text_[pos_] == U'}') ++pos_;
    } else if (pos_ < text_.size() && text_[pos_] == U':') {
      ++pos_;
      skipWhiteSpace();
      if (pos_ < text_.size() && text_[pos_] == U'"') ++pos_;
      const std::size_t valueStart = pos_;
      std::size_t end = text_.size();
      for (std::size_t i = pos_; i < text_.size(); ++i) {
        if (text_[i] == U'"' && (i + 1 == text_.size() || text_[i + 1] == U' ')) {
          end = i;
          break;
        }
      }
      field.val.kind = Val::Kind::Text;
      field.val.text = encode(std::u32string_view(text_).substr(valueStart, end - valueStart));
      pos_ = end < text_.size() ? end + 1 : end;
    } else {
      field.val.kind = Val::Kind::Fields;
      field.val.fields = fieldsAt(depth + 1);
    }
    list.push_back(std::move(field));
  }
  return list;
}

std::vector<FieldList> perms(const FieldList& list) {
  std::vector<FieldList> out;
  std::vector<std::size_t> chosen;
  std::vector<bool> used(list.size(), false);
  forEachOrdering(chosen, used, [&](const std::vector<std::size_t>& order) {
    FieldList ordering;
    for (const std::size_t i : order) ordering.push_back(list[i]);
    out.push_back(std::move(ordering));
    return true;
  });
  return out;
}

bool forEachCandidate(const FieldList& list, const std::function<bool(const std::string&)>& candidate) {
  bool preserve = false;
  for (const Field& field : list) preserve |= field.name == "preserve_order";
  std::string prefix;
  if (preserve || list.size() < 2) {
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return product(list, order, 0, prefix, candidate);
  }
  std::vector<std::size_t> chosen;
  std::vector<bool> used(list.size(), false);
  return forEachOrdering(chosen, used, [&](const std::vector<std::size_t>& order) {
    return product(list, order, 0, prefix, candidate);
  });
}

std::vector<std::string> permute(const FieldList& list) {
  std::vector<std::string> out;
  forEachCandidate(list, [&](const std::string& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string post_process_punct(std::string_view input, std::string_view normalized) {
  std::string source(input);
  if (source.find("``") != std::string::npos && normalized.find("``") == std::string_view::npos) {
    replaceAll(source, "``", "\"");
  }
  const std::u32string in = decode(source);
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < normalized.size();) {
    const std::size_t from = pos;
    text::decodeAt(normalized, pos);
    out.emplace_back(normalized.substr(from, pos - from));
  }
  const std::size_t m = in.size();
  const std::size_t k = out.size();
  auto single = [](char32_t c) {
    std::string s;
    text::appendUtf8(s, c);
    return s;
  };

  for (char32_t p = 0x21; p <= 0x7E; ++p) {
    if (!text::isAsciiPunctuation(static_cast<char>(p))) continue;
    std::vector<std::size_t> inPos;
    for (std::size_t i = 0; i < m; ++i) {
      if (in[i] == p) inPos.push_back(i);
    }
    if (inPos.empty()) continue;
    const std::string mark(1, static_cast<char>(p));
    std::vector<std::size_t> outPos;
    for (std::size_t i = 0; i < k; ++i) {
      if (out[i] == mark) outPos.push_back(i);
    }
    const bool equal = inPos.size() == outPos.size();
    // Elements equal to the mark ahead of i_out are never changed while the
    // mark is processed, so the positions found above stay right.
    std::size_t nextIn = 0;
    std::size_t nextOut = 0;
    std::size_t iIn = 0;
    std::size_t iOut = 0;
    while (true) {
      while (nextIn < inPos.size() && inPos[nextIn] < iIn) ++nextIn;
      if (nextIn == inPos.size()) break;
      while (nextOut < outPos.size() && outPos[nextOut] < iOut) ++nextOut;
      if (iOut >= k || nextOut == outPos.size()) break;
      iOut = outPos[nextOut];
      iIn = inPos[nextIn];
      const bool valid = (iIn > 0 && iOut > 0 && out[iOut - 1] == single(in[iIn - 1])) ||
                         (iIn + 1 < m && iOut + 1 < k && out[iOut + 1] == single(in[iIn + 1]));
      if (!equal && !valid) {
        ++iIn;
        continue;
      }
      if (iIn > 0 && iOut > 0) {
        if (out[iOut - 1] == " " && in[iIn - 1] != U' ') {
          out[iOut - 1].clear();
        } else if (out[iOut - 1] != " " && in[iIn - 1] == U' ') {
          out[iOut - 1] += ' ';
        }
      }
      if (iIn + 1 < m && iOut + 1 < k) {
        if (out[iOut + 1] == " " && in[iIn + 1] != U' ') {
          out[iOut + 1].clear();
        } else if (out[iOut + 1] != " " && in[iIn + 1] == U' ') {
          out[iOut] += ' ';
        }
      }
      ++iOut;
      ++iIn;
    }
  }
  std::string result;
  result.reserve(normalized.size() + 8);
  for (const std::string& piece : out) result += piece;
  collapseSpaces(result);
  return result;
}

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator) {
  const std::optional<std::string> tagged = engine::apply(classify, text);
  if (!tagged) return std::string(text);
  TagParser parser(*tagged);
  const FieldList fields = parser.fields();

  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string> spoken;
    std::size_t tried = 0;
    forEachCandidate({fields[i]}, [&](const std::string& candidate) {
      if (++tried > kMaxCandidates) return false;
      spoken = engine::apply(verbalize, candidate);
      return !spoken.has_value();
    });
    // A token no ordering verbalizes would vanish from the output: the text
    // is kept whole instead.
    if (!spoken) return std::string(text);
    if (i > 0) joined.append(separator);
    joined.append(*spoken);
  }

  collapseSpaces(joined);
  std::string result(text::trim(joined));
  if (post != nullptr) {
    if (auto adjusted = engine::apply(*post, result)) result = std::move(*adjusted);
  }
  for (const std::string_view mark : {".", ",", "!", "?", ";", ":"}) {
    replaceAll(result, std::string(" ").append(mark), mark);
  }
  return post_process_punct(text, result);
}

}  // namespace textnorm::fst::driver
