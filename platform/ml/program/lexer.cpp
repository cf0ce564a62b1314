#include "platform/ml/program/lexer.h"

#include <cctype>
#include <cstdint>

#include "platform/ml/program/program_error.h"

namespace platform::ml::program {

namespace {

bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void Lexer::fail(bool corrupt, const std::string& detail, SourceLocation at) const {
  throw ProgramError(corrupt ? ProgramError::Kind::corrupt : ProgramError::Kind::unsupported, detail, at);
}

void Lexer::advance() {
  if (atEnd()) return;
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

void Lexer::skipSpace() {
  while (!atEnd()) {
    const char c = peek();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      advance();
    } else {
      break;
    }
  }
}

Token Lexer::next() {
  skipSpace();
  const SourceLocation start{line_, column_};
  Token token;
  token.location = start;
  if (atEnd()) return token;
  const char c = peek();
  if (isIdentifierStart(c)) {
    token.kind = Token::Kind::identifier;
    while (!atEnd() && isIdentifierChar(peek())) {
      token.text += peek();
      advance();
    }
    return token;
  }
  if (isDigit(c) || (c == '-' && (isDigit(peek(1)) || (peek(1) == '.' && isDigit(peek(2))))) ||
      (c == '.' && isDigit(peek(1)))) {
    return lexNumber(start);
  }
  if (c == '"') return lexString(start);
  if (c == '-' && peek(1) == '>') {
    advance();
    advance();
    token.kind = Token::Kind::symbol;
    token.text = "->";
    return token;
  }
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case ',':
    case '=':
    case ';':
    case '?':
    case ':':
    case '-':
      advance();
      token.kind = Token::Kind::symbol;
      token.text = std::string(1, c);
      return token;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7F) {
    fail(true, "model.mil holds a byte (0x" + std::string(1, "0123456789abcdef"[byte >> 4]) +
                   std::string(1, "0123456789abcdef"[byte & 0xF]) + ") that is not program text",
         start);
  }
  fail(false, std::string("unknown character '") + c + "' in model.mil", start);
}

Token Lexer::lexNumber(SourceLocation start) {
  Token token;
  token.kind = Token::Kind::number;
  token.location = start;
  auto take = [&] {
    token.text += peek();
    advance();
  };
  if (peek() == '-') take();
  if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
    take();
    take();
    while (isHexDigit(peek())) take();
    if (peek() == '.') {
      take();
      while (isHexDigit(peek())) take();
    }
    if (peek() == 'p' || peek() == 'P') {
      take();
      if (peek() == '+' || peek() == '-') take();
      while (isDigit(peek())) take();
    }
  } else {
    while (isDigit(peek())) take();
    if (peek() == '.') {
      take();
      while (isDigit(peek())) take();
    }
    if ((peek() == 'e' || peek() == 'E') &&
        (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
      take();
      if (peek() == '+' || peek() == '-') take();
      while (isDigit(peek())) take();
    }
  }
  if (isIdentifierChar(peek())) fail(false, "malformed number '" + token.text + peek() + "'", start);
  return token;
}

Token Lexer::lexString(SourceLocation start) {
  Token token;
  token.kind = Token::Kind::string;
  token.location = start;
  advance();  // opening quote
  while (true) {
    if (atEnd()) fail(true, "unterminated string", start);
    const char c = peek();
    if (c == '"') {
      advance();
      return token;
    }
    if (c == '\n') fail(true, "unterminated string", start);
    if (c != '\\') {
      token.text += c;
      advance();
      continue;
    }
    const SourceLocation escapeAt{line_, column_};
    advance();
    if (atEnd()) fail(true, "unterminated string", start);
    const char e = peek();
    advance();
    switch (e) {
      case 'n': token.text += '\n'; break;
      case 't': token.text += '\t'; break;
      case 'r': token.text += '\r'; break;
      case '0': token.text += '\0'; break;
      case '\\': token.text += '\\'; break;
      case '"': token.text += '"'; break;
      case '\'': token.text += '\''; break;
      case 'x': {
        const int hi = hexValue(peek());
        const int lo = hexValue(peek(1));
        if (hi < 0 || lo < 0) fail(false, "malformed \\x escape", escapeAt);
        advance();
        advance();
        token.text += static_cast<char>(hi * 16 + lo);
        break;
      }
      case 'u': {
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int v = hexValue(peek());
          if (v < 0) fail(false, "malformed \\u escape", escapeAt);
          cp = cp * 16 + static_cast<std::uint32_t>(v);
          advance();
        }
        appendUtf8(token.text, cp);
        break;
      }
      default:
        fail(false, std::string("unknown escape '\\") + e + "' in a string", escapeAt);
    }
  }
}

}  // namespace platform::ml::program
