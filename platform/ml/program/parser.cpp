#include "platform/ml/program/parser.h"

#include <unordered_set>

#include "platform/ml/program/parser_internal.h"

namespace platform::ml::program::detail {

const Token& Parser::peek(std::size_t ahead) {
  while (lookahead_.size() <= ahead) lookahead_.push_back(lexer_.next());
  return lookahead_[ahead];
}

Token Parser::take() {
  peek();
  Token t = std::move(lookahead_.front());
  lookahead_.pop_front();
  return t;
}

bool Parser::acceptSymbol(std::string_view symbol) {
  if (!peek().is(symbol)) return false;
  take();
  return true;
}

void Parser::fail(Kind kind, const std::string& detail, SourceLocation at) { throw ProgramError(kind, detail, at); }

void Parser::unexpected(const Token& token, std::string_view expected) {
  if (token.kind == Token::Kind::end) {
    fail(Kind::corrupt, "model.mil ends early (expected " + std::string(expected) + ")", token.location);
  }
  std::string found = token.kind == Token::Kind::string ? "a string" : "'" + token.text + "'";
  fail(Kind::unsupported, "unknown syntax: expected " + std::string(expected) + " but found " + found,
       token.location);
}

Token Parser::expectSymbol(std::string_view symbol, std::string_view what) {
  if (!peek().is(symbol)) unexpected(peek(), "'" + std::string(symbol) + "' " + std::string(what));
  return take();
}

Token Parser::expectIdentifier(std::string_view what) {
  if (peek().kind != Token::Kind::identifier) unexpected(peek(), what);
  return take();
}

Token Parser::expectKeyword(std::string_view keyword) {
  if (peek().kind != Token::Kind::identifier || peek().text != keyword) {
    // Built by appending: g++ 12 misreads "'" + std::string(...) here as an
    // overlapping copy (-Wrestrict).
    std::string quoted = "'";
    quoted.append(keyword).push_back('\'');
    unexpected(peek(), quoted);
  }
  return take();
}

bool Parser::startsType(const Token& token) const {
  if (token.kind != Token::Kind::identifier) return false;
  const auto& t = token.text;
  return t == "tensor" || t == "list" || t == "dict" || t == "tuple" || t == "state" ||
         elementTypeFromString(t).has_value();
}

bool Parser::startsLiteral() {
  return startsType(peek()) && (peek(1).is("(") || peek(1).is("<"));
}

Dimension Parser::parseDimension() {
  const Token t = take();
  Dimension d;
  if (t.is("?")) return d;
  if (t.kind == Token::Kind::identifier) {
    d.symbol = t.text;
    return d;
  }
  if (t.kind == Token::Kind::number) {
    const Number n = parseNumber(t);
    if (!n.isInteger || n.negative || n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(Kind::corrupt, "invalid dimension '" + t.text + "'", t.location);
    }
    d.size = static_cast<std::int64_t>(n.magnitude);
    return d;
  }
  unexpected(t, "a dimension");
}

Type Parser::parseType() {
  const Token name = expectIdentifier("a type");
  DepthGuard guard(*this, name.location);
  if (auto element = elementTypeFromString(name.text)) return Type::scalar(*element);
  Type type;
  if (name.text == "tensor") {
    expectSymbol("<", "after 'tensor'");
    const Token e = expectIdentifier("an element type");
    const auto element = elementTypeFromString(e.text);
    if (!element) fail(Kind::unsupported, "unknown element type '" + e.text + "'", e.location);
    type.kind = Type::Kind::tensor;
    type.elementType = *element;
    expectSymbol(",", "after the element type");
    expectSymbol("[", "opening the shape");
    if (!peek().is("]")) {
      do {
        type.shape.push_back(parseDimension());
      } while (acceptSymbol(","));
    }
    expectSymbol("]", "closing the shape");
    expectSymbol(">", "closing the tensor type");
    return type;
  }
  if (name.text == "list") {
    expectSymbol("<", "after 'list'");
    type.kind = Type::Kind::list;
    type.members.push_back(parseType());
    expectSymbol(",", "before the list length");
    type.length = parseDimension();
    expectSymbol(">", "closing the list type");
    return type;
  }
  if (name.text == "dict") {
    expectSymbol("<", "after 'dict'");
    type.kind = Type::Kind::dict;
    type.members.push_back(parseType());
    expectSymbol(",", "between key and value types");
    type.members.push_back(parseType());
    expectSymbol(">", "closing the dict type");
    return type;
  }
  if (name.text == "tuple") {
    expectSymbol("<", "after 'tuple'");
    type.kind = Type::Kind::tuple;
    if (!peek().is(">")) {
      do {
        type.members.push_back(parseType());
      } while (acceptSymbol(","));
    }
    expectSymbol(">", "closing the tuple type");
    return type;
  }
  if (name.text == "state") {
    expectSymbol("<", "after 'state'");
    type.kind = Type::Kind::state;
    type.members.push_back(parseType());
    if (type.members[0].kind != Type::Kind::tensor) {
      fail(Kind::unsupported, "a state of a non-tensor type", name.location);
    }
    expectSymbol(">", "closing the state type");
    return type;
  }
  fail(Kind::unsupported, "unknown type '" + name.text + "'", name.location);
}

std::vector<Attribute> Parser::parseAttributes() {
  std::vector<Attribute> attributes;
  if (!acceptSymbol("[")) return attributes;
  if (!peek().is("]")) {
    do {
      const Token name = expectIdentifier("an attribute name");
      expectSymbol("=", "after an attribute name");
      attributes.push_back({name.text, parseLiteral()});
    } while (acceptSymbol(","));
  }
  expectSymbol("]", "closing the attributes");
  return attributes;
}

ValueId Parser::defineValue(const std::string& name, Type type, SourceLocation at) {
  for (const auto& scope : scopes_) {
    if (scope.contains(name)) fail(Kind::corrupt, "value '" + name + "' is defined twice", at);
  }
  if (function_->values.size() >= kNoValue) fail(Kind::unsupported, "too many values in one function", at);
  const auto id = static_cast<ValueId>(function_->values.size());
  function_->values.push_back({name, std::move(type)});
  scopes_.back().emplace(name, id);
  return id;
}

ValueId Parser::lookupValue(const Token& name) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (auto found = it->find(name.text); found != it->end()) return found->second;
  }
  fail(Kind::corrupt, "unknown value '" + name.text + "'", name.location);
}

Operand Parser::parseOperand() {
  Operand operand;
  if (startsLiteral()) {
    operand.constant = std::make_shared<const Constant>(parseLiteral());
    return operand;
  }
  const Token name = expectIdentifier("a value or a literal");
  operand.value = lookupValue(name);
  return operand;
}

std::vector<ValueId> Parser::parseOutputNames() {
  expectSymbol("->", "before the outputs");
  expectSymbol("(", "opening the outputs");
  std::vector<ValueId> outputs;
  if (!peek().is(")")) {
    do {
      outputs.push_back(lookupValue(expectIdentifier("an output name")));
    } while (acceptSymbol(","));
  }
  expectSymbol(")", "closing the outputs");
  expectSymbol(";", "after the outputs");
  return outputs;
}

Block Parser::parseNestedBlock() {
  const Token name = expectIdentifier("a block");
  DepthGuard guard(*this, name.location);
  Block block;
  scopes_.emplace_back();
  expectSymbol("(", "opening the block inputs");
  if (!peek().is(")")) {
    do {
      Type type = parseType();
      const Token input = expectIdentifier("a block input name");
      block.inputs.push_back(defineValue(input.text, std::move(type), input.location));
    } while (acceptSymbol(","));
  }
  expectSymbol(")", "closing the block inputs");
  expectSymbol("{", "opening the block");
  parseStatements(block);
  expectSymbol("}", "closing the block");
  block.outputs = parseOutputNames();
  scopes_.pop_back();
  return block;
}

Operation Parser::parseOperation() {
  Operation op;
  op.location = peek().location;
  std::vector<std::pair<Token, Type>> results;
  // An operation with no results (write_state) starts with its name.
  const bool hasResults = !(peek().kind == Token::Kind::identifier && peek(1).is("(") && !startsType(peek()));
  while (hasResults) {
    Type type = parseType();
    Token name = expectIdentifier("an output name");
    results.emplace_back(std::move(name), std::move(type));
    if (!acceptSymbol(",")) break;
  }
  if (hasResults) expectSymbol("=", "after the operation outputs");
  const Token opType = expectIdentifier("an operation");
  op.type = opType.text;
  op.location = opType.location;
  expectSymbol("(", "opening the arguments");
  std::unordered_set<std::string> argumentNames;
  if (!peek().is(")")) {
    do {
      const Token name = expectIdentifier("an argument name");
      expectSymbol("=", "after an argument name");
      Argument argument;
      argument.name = name.text;
      if (!argumentNames.insert(name.text).second) {
        fail(Kind::corrupt, "argument '" + name.text + "' given twice", name.location);
      }
      if (acceptSymbol("(")) {
        argument.isList = true;
        if (!peek().is(")")) {
          do {
            argument.operands.push_back(parseOperand());
          } while (acceptSymbol(","));
        }
        expectSymbol(")", "closing an argument list");
      } else {
        argument.operands.push_back(parseOperand());
      }
      op.arguments.push_back(std::move(argument));
    } while (acceptSymbol(","));
  }
  expectSymbol(")", "closing the arguments");
  for (auto& attribute : parseAttributes()) {
    if (attribute.name == "name" && attribute.value.kind == Constant::Kind::tensor &&
        attribute.value.tensor.scalarString()) {
      op.name = *attribute.value.tensor.scalarString();
    } else {
      op.attributes.push_back(std::move(attribute));
    }
  }
  if (acceptSymbol("{")) {
    while (!peek().is("}")) op.blocks.push_back(parseNestedBlock());
    take();
  }
  expectSymbol(";", "ending the operation");
  // Outputs become visible after the operation, so an operation cannot use
  // its own results.
  for (auto& [name, type] : results) op.outputs.push_back(defineValue(name.text, std::move(type), name.location));
  return op;
}

void Parser::parseStatements(Block& block) {
  while (!peek().is("}")) {
    if (peek().kind == Token::Kind::end) unexpected(peek(), "an operation or '}'");
    block.operations.push_back(parseOperation());
  }
}

Function Parser::parseFunction() {
  const Token keyword = expectKeyword("func");
  Function function;
  function.location = keyword.location;
  function_ = &function;
  scopes_.clear();
  scopes_.emplace_back();
  function.name = expectIdentifier("a function name").text;
  if (acceptSymbol("<")) {
    function.opset = expectIdentifier("an opset").text;
    expectSymbol(">", "closing the opset");
  }
  expectSymbol("(", "opening the function arguments");
  if (!peek().is(")")) {
    do {
      Type type = parseType();
      const Token name = expectIdentifier("an argument name");
      function.body.inputs.push_back(defineValue(name.text, std::move(type), name.location));
    } while (acceptSymbol(","));
  }
  expectSymbol(")", "closing the function arguments");
  function.attributes = parseAttributes();
  expectSymbol("{", "opening the function body");
  parseStatements(function.body);
  expectSymbol("}", "closing the function body");
  function.body.outputs = parseOutputNames();
  function_ = nullptr;
  return function;
}

Program Parser::parse() {
  Program program;
  expectKeyword("program");
  expectSymbol("(", "after 'program'");
  const Token version = take();
  if (version.kind != Token::Kind::number) unexpected(version, "a program version");
  program.version = version.text;
  expectSymbol(")", "after the program version");
  program.attributes = parseAttributes();
  expectSymbol("{", "opening the program");
  std::unordered_set<std::string> functionNames;
  while (!peek().is("}")) {
    const SourceLocation at = peek().location;
    Function f = parseFunction();
    if (!functionNames.insert(f.name).second) fail(Kind::corrupt, "function '" + f.name + "' is defined twice", at);
    program.functions.push_back(std::move(f));
  }
  take();
  if (peek().kind != Token::Kind::end) unexpected(peek(), "the end of the program");
  if (program.functions.empty()) fail(Kind::corrupt, "the program has no function", version.location);
  return program;
}

}  // namespace platform::ml::program::detail

namespace platform::ml::program {

Program parseProgram(std::string_view text, const ParseOptions& options) {
  detail::Parser parser(text, options);
  return parser.parse();
}

}  // namespace platform::ml::program
