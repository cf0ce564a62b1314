#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/dsp/half.h"
#include "platform/ml/program/parser_internal.h"

namespace platform::ml::program::detail {

namespace fs = std::filesystem;

namespace {

std::optional<double> parseHexFloat(std::string_view text) {
  // text has no sign and starts with 0x.
  std::size_t i = 2;
  std::uint64_t mantissa = 0;
  int exponent = 0;
  bool any = false;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (fraction) return std::nullopt;
      fraction = true;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) break;
    any = true;
    if (mantissa < (std::uint64_t{1} << 56)) {
      mantissa = mantissa * 16 + static_cast<std::uint64_t>(v);
      if (fraction) exponent -= 4;
    } else if (!fraction) {
      exponent += 4;  // digits beyond the precision kept only scale the value
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'p' && text[i] != 'P') return std::nullopt;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    exponent += static_cast<int>(negative ? -e : e);
  }
  return std::ldexp(static_cast<double>(mantissa), exponent);
}

template <class T>
void appendBytes(std::vector<std::byte>& out, T value) {
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

struct IntRange {
  std::int64_t lo;
  std::uint64_t hi;
};

IntRange integerRange(ElementType type) {
  switch (type) {
    case ElementType::int4: return {-8, 7};
    case ElementType::int8: return {-128, 127};
    case ElementType::int16: return {-32768, 32767};
    case ElementType::int32: return {std::numeric_limits<std::int32_t>::min(), 2147483647u};
    case ElementType::int64: return {std::numeric_limits<std::int64_t>::min(), 9223372036854775807u};
    case ElementType::uint1: return {0, 1};
    case ElementType::uint2: return {0, 3};
    case ElementType::uint3: return {0, 7};
    case ElementType::uint4: return {0, 15};
    case ElementType::uint6: return {0, 63};
    case ElementType::uint8: return {0, 255};
    case ElementType::uint16: return {0, 65535};
    case ElementType::uint32: return {0, 4294967295u};
    default: return {0, std::numeric_limits<std::uint64_t>::max()};
  }
}

}  // namespace

Number Parser::parseNumber(const Token& token) {
  Number n;
  std::string_view text = token.text;
  if (!text.empty() && text[0] == '-') {
    n.negative = true;
    text.remove_prefix(1);
  }
  const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const bool isFloat = hex ? (text.find_first_of(".pP") != std::string_view::npos)
                           : (text.find_first_of(".eE") != std::string_view::npos);
  if (!isFloat) {
    n.isInteger = true;
    const char* begin = text.data() + (hex ? 2 : 0);
    const auto result = std::from_chars(begin, text.data() + text.size(), n.magnitude, hex ? 16 : 10);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      fail(Kind::corrupt, "integer '" + token.text + "' is out of range", token.location);
    }
    n.value = static_cast<double>(n.magnitude);
  } else if (hex) {
    const auto v = parseHexFloat(text);
    if (!v) fail(Kind::unsupported, "malformed hexadecimal float '" + token.text + "'", token.location);
    n.value = *v;
  } else {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), n.value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      fail(Kind::corrupt, "number '" + token.text + "' is out of range", token.location);
    }
  }
  if (n.negative) n.value = -n.value;
  return n;
}

void Parser::appendAtom(const Token& atom, ElementType type, std::vector<std::byte>& bytes,
                        std::vector<std::string>& strings) {
  if (type == ElementType::string) {
    if (atom.kind != Token::Kind::string) unexpected(atom, "a string");
    strings.push_back(atom.text);
    return;
  }
  if (type == ElementType::boolean) {
    bool value;
    if (atom.kind == Token::Kind::identifier && (atom.text == "true" || atom.text == "false")) {
      value = atom.text == "true";
    } else if (atom.kind == Token::Kind::number && (atom.text == "0" || atom.text == "1")) {
      value = atom.text == "1";
    } else {
      unexpected(atom, "true or false");
    }
    bytes.push_back(static_cast<std::byte>(value ? 1 : 0));
    return;
  }
  if (isFloatingPoint(type)) {
    double value;
    if (atom.kind == Token::Kind::number) {
      value = parseNumber(atom).value;
    } else if (atom.kind == Token::Kind::identifier && (atom.text == "inf" || atom.text == "-inf")) {
      value = atom.text == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    } else if (atom.kind == Token::Kind::identifier && (atom.text == "nan" || atom.text == "-nan")) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else {
      unexpected(atom, "a number");
    }
    const float f = static_cast<float>(value);
    switch (type) {
      case ElementType::fp16: appendBytes(bytes, dsp::floatToHalf(f)); break;
      case ElementType::fp32: appendBytes(bytes, f); break;
      case ElementType::fp64: appendBytes(bytes, value); break;
      case ElementType::bf16: appendBytes(bytes, floatToBf16(f)); break;
      case ElementType::fp8e4m3fn: appendBytes(bytes, nearestFp8(value, fp8e4m3fnToFloat)); break;
      case ElementType::fp8e5m2: appendBytes(bytes, nearestFp8(value, fp8e5m2ToFloat)); break;
      default: break;
    }
    return;
  }
  if (atom.kind != Token::Kind::number) unexpected(atom, "an integer");
  const Number n = parseNumber(atom);
  if (!n.isInteger) fail(Kind::corrupt, "'" + atom.text + "' is not an integer", atom.location);
  const IntRange range = integerRange(type);
  const bool fits = n.negative ? (range.lo < 0 && n.magnitude <= static_cast<std::uint64_t>(-(range.lo + 1)) + 1)
                               : n.magnitude <= range.hi;
  if (!fits) {
    fail(Kind::corrupt, "'" + atom.text + "' does not fit in " + std::string(toString(type)), atom.location);
  }
  const std::uint64_t bits = n.negative ? (~n.magnitude + 1) : n.magnitude;  // two's complement
  switch (storageSize(type)) {
    case 1: appendBytes(bytes, static_cast<std::uint8_t>(bits)); break;
    case 2: appendBytes(bytes, static_cast<std::uint16_t>(bits)); break;
    case 4: appendBytes(bytes, static_cast<std::uint32_t>(bits)); break;
    default: appendBytes(bytes, bits); break;
  }
}

void Parser::parseNested(std::size_t level, std::size_t rank, std::vector<std::int64_t>& shape,
                         std::vector<bool>& seen, std::vector<Token>& atoms) {
  if (level == rank) {
    Token atom = take();
    if (atom.is("-") && peek().kind == Token::Kind::identifier) {
      // Prefixed in place: g++ 12 misreads "-" + take().text as an
      // overlapping copy (-Wrestrict).
      atom.text = take().text;
      atom.text.insert(0, 1, '-');
      atom.kind = Token::Kind::identifier;
    }
    atoms.push_back(std::move(atom));
    return;
  }
  const Token open = expectSymbol("[", "opening a tensor row");
  DepthGuard guard(*this, open.location);
  std::int64_t count = 0;
  if (!peek().is("]")) {
    do {
      parseNested(level + 1, rank, shape, seen, atoms);
      ++count;
    } while (acceptSymbol(","));
  }
  expectSymbol("]", "closing a tensor row");
  if (!seen[level]) {
    seen[level] = true;
    shape[level] = count;
  } else if (shape[level] != count) {
    fail(Kind::corrupt, "tensor literal rows differ in length", open.location);
  }
  if (count == 0) {
    // An empty row fixes every inner dimension at 0.
    for (std::size_t l = level + 1; l < rank; ++l) {
      if (!seen[l]) {
        seen[l] = true;
        shape[l] = 0;
      }
    }
  }
}

Constant Parser::parseTensorBody(const Type& type) {
  const SourceLocation at = peek().location;
  if (peek().kind == Token::Kind::identifier && peek().text == "BLOBFILE") return parseBlobFile(type, at);
  const std::size_t rank = type.shape.size();
  std::vector<std::int64_t> shape(rank, 0);
  std::vector<bool> seen(rank, false);
  std::vector<Token> atoms;
  parseNested(0, rank, shape, seen, atoms);
  for (std::size_t i = 0; i < rank; ++i) {
    if (type.shape[i].isFixed() && type.shape[i].size != shape[i]) {
      std::vector<Dimension> literalShape;
      for (const auto d : shape) literalShape.push_back(Dimension{d, {}});
      fail(Kind::corrupt, "tensor literal of shape " + toString(Type::tensor(type.elementType, literalShape)) +
                              " does not match its declared type " + toString(type),
           at);
    }
  }
  std::vector<std::byte> bytes;
  std::vector<std::string> strings;
  bytes.reserve(atoms.size() * storageSize(type.elementType));
  for (const auto& atom : atoms) appendAtom(atom, type.elementType, bytes, strings);
  Constant c;
  c.kind = Constant::Kind::tensor;
  c.type = type;
  for (std::size_t i = 0; i < rank; ++i) c.type.shape[i] = Dimension{shape[i], {}};
  c.tensor = type.elementType == ElementType::string ? Tensor::strings(shape, std::move(strings))
                                                     : Tensor::owned(type.elementType, shape, std::move(bytes));
  return c;
}

Constant Parser::parseBlobFile(const Type& type, SourceLocation at) {
  take();  // BLOBFILE
  expectSymbol("(", "after BLOBFILE");
  std::optional<std::string> path;
  std::optional<std::uint64_t> offset;
  if (!peek().is(")")) {
    do {
      const Token key = expectIdentifier("a BLOBFILE field");
      expectSymbol("=", "after a BLOBFILE field");
      const Constant value = parseLiteral();
      if (key.text == "path" && value.kind == Constant::Kind::tensor) {
        path = value.tensor.scalarString();
      } else if (key.text == "offset" && value.kind == Constant::Kind::tensor) {
        const auto& t = value.tensor;
        if (t.count() == 1 && (isUnsignedInteger(t.elementType()) || isSignedInteger(t.elementType()))) {
          if (t.elementType() == ElementType::uint64) {
            offset = t.data<std::uint64_t>()[0];
          } else if (t.valueAsDouble(0) >= 0) {
            offset = static_cast<std::uint64_t>(t.valueAsDouble(0));
          }
        }
      } else {
        fail(Kind::unsupported, "unknown BLOBFILE field '" + key.text + "'", key.location);
      }
    } while (acceptSymbol(","));
  }
  expectSymbol(")", "closing BLOBFILE");
  if (!path || !offset) fail(Kind::corrupt, "BLOBFILE needs a string path and an integer offset", at);
  if (type.kind != Type::Kind::tensor || !type.hasFixedShape()) {
    fail(Kind::corrupt, "BLOBFILE constant of type " + toString(type) + " has no fixed shape", at);
  }
  const auto file = weightFile(*path, at);
  Constant c;
  c.kind = Constant::Kind::tensor;
  c.type = type;
  try {
    c.tensor = file->tensor(*offset, type.elementType, type.dimensions(), file);
  } catch (const ProgramError& e) {
    if (e.location().line != 0) throw;
    fail(e.kind(), std::string(e.what()) + " in " + fs::path(*path).filename().string(), at);
  }
  return c;
}

std::shared_ptr<const WeightFile> Parser::weightFile(const std::string& path, SourceLocation at) {
  constexpr std::string_view kPrefix = "@model_path/";
  if (options_.bundleFolder.empty()) fail(Kind::unsupported, "BLOBFILE outside a bundle", at);
  if (path.rfind(kPrefix, 0) != 0) {
    fail(Kind::corrupt, "BLOBFILE path \"" + path + "\" does not lie in the bundle", at);
  }
  const fs::path relative = fs::path(path.substr(kPrefix.size())).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    fail(Kind::corrupt, "BLOBFILE path \"" + path + "\" leads outside the bundle", at);
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(options_.bundleFolder, ec);
  const fs::path full = fs::weakly_canonical(options_.bundleFolder / relative, ec);
  if (ec) fail(Kind::corrupt, "BLOBFILE path \"" + path + "\" cannot be resolved", at);
  if (std::mismatch(root.begin(), root.end(), full.begin(), full.end()).first != root.end()) fail(Kind::corrupt, "BLOBFILE path \"" + path + "\" leads outside the bundle", at);
  if (auto it = weights_.find(full); it != weights_.end()) return it->second;
  if (!fs::is_regular_file(full, ec)) {
    fail(Kind::corrupt, "weight file " + relative.string() + " named by BLOBFILE is missing", at);
  }
  std::shared_ptr<const WeightFile> file;
  try {
    file = WeightFile::open(full);
  } catch (const ProgramError& e) {
    fail(e.kind(), std::string(e.what()) + " (" + relative.string() + ")", at);
  }
  weights_.emplace(full, file);
  return file;
}

Constant Parser::parseBody(const Type& type) {
  const SourceLocation at = peek().location;
  DepthGuard guard(*this, at);
  Constant c;
  c.type = type;
  switch (type.kind) {
    case Type::Kind::tensor: return parseTensorBody(type);
    case Type::Kind::state: fail(Kind::unsupported, "a literal of a state type", at);
    case Type::Kind::tuple: {
      c.kind = Constant::Kind::tuple;
      expectSymbol("(", "opening a tuple literal");
      for (std::size_t i = 0; i < type.members.size(); ++i) {
        if (i > 0) expectSymbol(",", "between tuple members");
        c.elements.push_back(parseBody(type.members[i]));
      }
      expectSymbol(")", "closing a tuple literal");
      return c;
    }
    case Type::Kind::list: {
      c.kind = Constant::Kind::list;
      expectSymbol("[", "opening a list literal");
      if (!peek().is("]")) {
        do {
          c.elements.push_back(parseBody(type.members[0]));
        } while (acceptSymbol(","));
      }
      expectSymbol("]", "closing a list literal");
      if (type.length.isFixed() && static_cast<std::int64_t>(c.elements.size()) != type.length.size) {
        fail(Kind::corrupt, "list literal length differs from its type " + toString(type), at);
      }
      return c;
    }
    case Type::Kind::dict: {
      c.kind = Constant::Kind::dict;
      expectSymbol("{", "opening a dict literal");
      if (!peek().is("}")) {
        do {
          expectSymbol("{", "opening a dict entry");
          c.elements.push_back(parseBody(type.members[0]));
          expectSymbol(",", "between key and value");
          c.values.push_back(parseBody(type.members[1]));
          expectSymbol("}", "closing a dict entry");
        } while (acceptSymbol(","));
      }
      expectSymbol("}", "closing a dict literal");
      return c;
    }
  }
  return c;
}

Constant Parser::parseLiteral() {
  const Type type = parseType();
  expectSymbol("(", "opening a literal");
  Constant c = parseBody(type);
  expectSymbol(")", "closing a literal");
  return c;
}

}  // namespace platform::ml::program::detail
