#pragma once

// Internal to the model.mil parser: parser.cpp reads programs, functions,
// operations and types; parser_literals.cpp reads literals (numbers, tensor
// rows, BLOBFILE references) into constants.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ml/program/lexer.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_error.h"
#include "platform/ml/program/weight_file.h"

namespace platform::ml::program::detail {

// A number token's value, kept exact for integers.
struct Number {
  bool isInteger = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // integers
  double value = 0.0;
};

class Parser {
 public:
  using Kind = ProgramError::Kind;

  Parser(std::string_view text, const ParseOptions& options) : lexer_(text), options_(options) {}

  Program parse();

 private:
  // Tokens.
  const Token& peek(std::size_t ahead = 0);
  Token take();
  bool acceptSymbol(std::string_view symbol);
  Token expectSymbol(std::string_view symbol, std::string_view what);
  Token expectIdentifier(std::string_view what);
  Token expectKeyword(std::string_view keyword);
  [[noreturn]] void unexpected(const Token& token, std::string_view expected);
  [[noreturn]] void fail(Kind kind, const std::string& detail, SourceLocation at);

  struct DepthGuard {
    Parser& parser;
    DepthGuard(Parser& p, SourceLocation at) : parser(p) {
      if (++parser.depth_ > parser.options_.maxDepth) {
        parser.fail(Kind::unsupported, "nesting deeper than " + std::to_string(parser.options_.maxDepth) + " levels",
                    at);
      }
    }
    ~DepthGuard() { --parser.depth_; }
  };

  // Types and literals.
  bool startsType(const Token& token) const;
  bool startsLiteral();
  Type parseType();
  Dimension parseDimension();
  Constant parseLiteral();
  Constant parseBody(const Type& type);
  Constant parseTensorBody(const Type& type);
  Constant parseBlobFile(const Type& type, SourceLocation at);
  void parseNested(std::size_t level, std::size_t rank, std::vector<std::int64_t>& shape, std::vector<bool>& seen,
                   std::vector<Token>& atoms);
  void appendAtom(const Token& atom, ElementType type, std::vector<std::byte>& bytes, std::vector<std::string>& strings);
  Number parseNumber(const Token& token);
  std::vector<Attribute> parseAttributes();

  // Functions and operations.
  Function parseFunction();
  void parseStatements(Block& block);
  Operation parseOperation();
  Operand parseOperand();
  Block parseNestedBlock();
  std::vector<ValueId> parseOutputNames();
  ValueId defineValue(const std::string& name, Type type, SourceLocation at);
  ValueId lookupValue(const Token& name);

  std::shared_ptr<const WeightFile> weightFile(const std::string& path, SourceLocation at);

  Lexer lexer_;
  const ParseOptions& options_;
  std::deque<Token> lookahead_;
  int depth_ = 0;
  Function* function_ = nullptr;
  std::vector<std::unordered_map<std::string, ValueId>> scopes_;
  std::map<std::filesystem::path, std::shared_ptr<const WeightFile>> weights_;
};

}  // namespace platform::ml::program::detail
