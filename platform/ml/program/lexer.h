#pragma once

#include <string>
#include <string_view>

#include "platform/ml/program/program.h"

namespace platform::ml::program {

struct Token {
  enum class Kind {
    end,
    identifier,  // names, keywords, element types, true/false/inf/nan
    number,      // decimal or C99 hexadecimal, with an optional leading '-'
    string,      // the decoded text (escapes resolved)
    symbol,      // one of ( ) [ ] { } < > , = ; ? : - and "->"
  };
  Kind kind = Kind::end;
  std::string text;
  SourceLocation location;

  bool is(std::string_view symbolText) const { return kind == Kind::symbol && text == symbolText; }
};

// Splits model.mil into tokens. Errors throw ProgramError with the line and
// column: a byte that cannot appear in program text (a control character, or
// non-ASCII outside a string) or an unterminated string is `corrupt`; an
// unknown character or escape is `unsupported`.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next();

 private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool atEnd(std::size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }
  void advance();
  void skipSpace();
  Token lexNumber(SourceLocation start);
  Token lexString(SourceLocation start);
  [[noreturn]] void fail(bool corrupt, const std::string& detail, SourceLocation at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

}  // namespace platform::ml::program
