#include "textnorm/grammars/tokens.h"

#include <fst/concat.h>

namespace textnorm::grammars {

namespace {

bool notSpace(unsigned char b) { return b != ' '; }
bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }

const char kNameOpen[] = "tokens { name: \"";
const char kNameClose[] = "\" }";
const std::string kClassOpen = "tokens { ";
const char kClassClose[] = " }";

// A plain token of `keep` bytes (at least one) from `from` to `to`.
void plainToken(Kit& k, StateId from, StateId to, const ByteSet& keep, const ByteSet& last, float weight) {
  const StateId open = k.write(from, kNameOpen, kNew, weight);
  const StateId body = k.state();
  k.copyBytes(open, body, keep);
  k.copyBytes(body, body, keep);
  k.write(body, kNameClose, to);
  if (last) {
    const StateId tail = k.state();
    k.copyBytes(open, tail, last);
    k.copyBytes(body, tail, last);
    k.write(tail, kNameClose, to);
  }
}

}  // namespace

const std::vector<std::string>& sentenceMarks() {
  static const std::vector<std::string> marks = {".", ",", "!", "?", ";", ":"};
  return marks;
}

Fst spacedClassify(const std::vector<TokenClass>& classes, const std::vector<std::string>& marks) {
  Kit k;
  const StateId begin = k.start();  // before the first token
  const StateId token = k.state();  // where a token starts
  const StateId end = k.state();    // right after a token
  const StateId gap = k.state();    // in the spaces between tokens
  k.drop(begin, " ", begin);
  k.path(begin, {}, {}, token);
  k.drop(end, " ", gap);
  k.drop(gap, " ", gap);
  k.write(gap, " ", token);
  k.final(begin);
  k.final(end);
  k.final(gap);

  plainToken(k, token, end, notSpace, nullptr, 1.0f);
  for (const TokenClass& c : classes) {
    const StateId body = k.state();
    k.spliceWritingFirst(c.value, token, body, kClassOpen + c.open, c.weight);
    const StateId closed = k.write(body, c.close);
    k.write(closed, kClassClose, end);
    // A mark right after the class's text is a plain token of its own. It
    // costs little, so that the class and its mark still beat the whole run
    // as one plain token, but more than a class that reads the mark itself
    // ("3:00 p.m.").
    const StateId split = k.write(closed, std::string(kClassClose) + " " + kNameOpen, kNew, 0.1f);
    for (const std::string& mark : marks) {
      const StateId after = k.read(split, mark);
      k.write(after, kNameClose, end);
    }
  }
  return k.finish();
}

Fst unspacedClassify(const std::vector<TokenClass>& digits, const ByteSet& readable) {
  Kit k;
  const StateId begin = k.start();
  const StateId afterDigits = k.state();
  const StateId afterText = k.state();
  const StateId afterQuote = k.state();
  for (StateId s : {begin, afterDigits, afterText, afterQuote}) k.final(s);
  auto separator = [&](StateId from) { return from == begin ? k.path(from, {}, {}) : k.write(from, " "); };

  const ByteSet text = [&](unsigned char b) { return readable(b) && !isDigit(b) && b != '"'; };
  const ByteSet quote = [](unsigned char b) { return b == '"'; };
  for (StateId from : {begin, afterText, afterQuote}) {
    const StateId s = separator(from);
    plainToken(k, s, afterDigits, isDigit, nullptr, 1.0f);
    for (const TokenClass& c : digits) {
      const StateId body = k.state();
      k.spliceWritingFirst(c.value, s, body, kClassOpen + c.open, c.weight);
      k.write(k.write(body, c.close), kClassClose, afterDigits);
    }
  }
  for (StateId from : {begin, afterDigits, afterQuote}) {
    const StateId s = separator(from);
    plainToken(k, s, afterText, text, nullptr, 1.0f);
    // A run that ends with a double quote.
    const StateId open = k.write(s, kNameOpen, kNew, 1.0f);
    const StateId body = k.state();
    k.copyBytes(open, body, text);
    k.copyBytes(body, body, text);
    const StateId q = k.state();
    k.copyBytes(open, q, quote);
    k.copyBytes(body, q, quote);
    k.write(q, kNameClose, afterQuote);
  }
  return k.finish();
}

Fst verbalizer() {
  Kit k;
  const auto any = [](unsigned char) { return true; };
  const auto nameChar = [](unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_'; };
  const StateId open = k.drop(k.start(), " tokens { ");
  const StateId done = k.state();
  k.final(done);

  // name: "VALUE"  }
  const StateId nameValue = k.drop(open, "name: \"");
  k.copyBytes(nameValue, nameValue, any);
  k.drop(nameValue, "\"  } ", done);

  // ` CLASS { ` fields ` }  } `; fields are `field: "VALUE" ` or
  // `preserve_order: true `; values after the first are preceded by a space.
  const StateId classOpen = k.drop(open, " ");
  const StateId className = k.state();
  for (int b = 1; b < 256; ++b) {
    if (nameChar(static_cast<unsigned char>(b))) {
      k.arc(classOpen, b, 0, className);
      k.arc(className, b, 0, className);
    }
  }
  const StateId fieldsFirst = k.drop(className, " { ");
  const StateId fieldsMore = k.state();
  auto field = [&](StateId from, bool first) {
    const StateId fieldName = k.state();
    for (int b = 1; b < 256; ++b) {
      if (nameChar(static_cast<unsigned char>(b))) {
        k.arc(from, b, 0, fieldName);
        k.arc(fieldName, b, 0, fieldName);
      }
    }
    StateId value = k.drop(fieldName, ": \"");
    if (!first) value = k.write(value, " ");
    const StateId body = k.state();
    k.copyBytes(value, body, any);
    k.copyBytes(body, body, any);
    k.drop(body, "\" ", fieldsMore);
    k.drop(from, "preserve_order: true ", from == fieldsFirst ? fieldsFirst : fieldsMore);
  };
  field(fieldsFirst, true);
  field(fieldsMore, false);
  k.drop(fieldsMore, " }  } ", done);
  return k.finish();
}

Fst identity() {
  Kit k;
  k.final(k.start());
  k.copyBytes(k.start(), k.start(), [](unsigned char) { return true; });
  return k.finish();
}

Fst attachMarks(const std::vector<std::string>& marks) {
  Kit k;
  const StateId text = k.start();
  k.final(text);
  k.copyBytes(text, text, [](unsigned char) { return true; });
  // Dropping the space before a mark is cheaper than keeping it.
  for (const std::string& mark : marks) k.path(text, " " + mark, mark, text, -1.0f);
  return k.finish();
}

TokenClass field(const std::string& className, const std::string& field, Fst value, float weight) {
  return {className + " { " + field + ": \"", std::move(value), "\" }", weight};
}

}  // namespace textnorm::grammars
