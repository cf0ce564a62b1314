#include "test_support/ml/bundle_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/dsp/half.h"
#include "platform/sys/json_text.h"

namespace test_support::ml {

namespace fs = std::filesystem;
namespace pml = platform::ml;

namespace {

std::string formatFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const bool negative = std::signbit(value);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex);
  return std::string(negative ? "-0x" : "0x") + std::string(buffer, result.ptr);
}

// The value as the element type holds it (so a printed literal is exact).
double roundTo(ElementType type, double value) {
  switch (type) {
    case ElementType::fp16: return platform::dsp::halfToFloat(platform::dsp::floatToHalf(static_cast<float>(value)));
    case ElementType::fp32: return static_cast<float>(value);
    default: return value;
  }
}

std::string formatElement(ElementType type, double value) {
  if (type == ElementType::boolean) return value != 0 ? "true" : "false";
  if (prog::isFloatingPoint(type)) return formatFloat(roundTo(type, value));
  return std::to_string(static_cast<long long>(value));
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += shape[i] == kFlexible ? "?" : std::to_string(shape[i]);
  }
  return s + "]";
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string scalarLiteral(Dialect dialect, const std::string& type, const std::string& body) {
  if (dialect == Dialect::older) return "tensor<" + type + ", []>(" + body + ")";
  return type + "(" + body + ")";
}

std::string nestedValues(const TensorSpec& spec, const std::vector<double>& values, std::size_t level,
                         std::size_t& next) {
  if (level == spec.shape.size()) return formatElement(spec.elementType, values.at(next++));
  std::string s = "[";
  for (std::int64_t i = 0; i < spec.shape[level]; ++i) {
    if (i > 0) s += ", ";
    s += nestedValues(spec, values, level + 1, next);
  }
  return s + "]";
}

std::string tensorLiteral(Dialect dialect, const TensorSpec& spec, const std::vector<double>& values) {
  std::size_t next = 0;
  const std::string body = nestedValues(spec, values, 0, next);
  if (next != values.size()) throw std::invalid_argument("tensor literal: values do not match the shape");
  if (spec.shape.empty()) return scalarLiteral(dialect, std::string(prog::toString(spec.elementType)), body);
  return spec.text() + "(" + body + ")";
}

std::int64_t count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

template <class T>
void put(std::vector<std::byte>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

}  // namespace

std::string TensorSpec::text() const {
  if (shape.empty()) return std::string(prog::toString(elementType));
  return "tensor<" + std::string(prog::toString(elementType)) + ", " + shapeText(shape) + ">";
}

Arg Arg::value(std::string name) {
  Arg a;
  a.kind_ = Kind::value;
  a.text_ = std::move(name);
  return a;
}

Arg Arg::literal(std::string text) {
  Arg a;
  a.kind_ = Kind::literal;
  a.text_ = std::move(text);
  return a;
}

Arg Arg::int32(std::int32_t v) { return tensor({ElementType::int32, {}}, {static_cast<double>(v)}); }
Arg Arg::fp32(float v) { return tensor({ElementType::fp32, {}}, {v}); }
Arg Arg::boolean(bool v) { return tensor({ElementType::boolean, {}}, {v ? 1.0 : 0.0}); }

Arg Arg::string(std::string v) {
  Arg a;
  a.kind_ = Kind::scalar;
  a.text_ = quote(v);
  return a;
}

Arg Arg::tensor(TensorSpec spec, std::vector<double> values) {
  Arg a;
  a.kind_ = Kind::tensor;
  a.spec_ = std::move(spec);
  a.values_ = std::move(values);
  return a;
}

Arg Arg::list(std::vector<Arg> items) {
  Arg a;
  a.kind_ = Kind::list;
  a.items_ = std::move(items);
  return a;
}

std::string Arg::text(Dialect dialect) const {
  switch (kind_) {
    case Kind::value:
    case Kind::literal: return text_;
    case Kind::scalar: return scalarLiteral(dialect, "string", text_);
    case Kind::tensor: return tensorLiteral(dialect, spec_, values_);
    case Kind::list: {
      std::string s = "(";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) s += ", ";
        s += items_[i].text(dialect);
      }
      return s + ")";
    }
  }
  return {};
}

// ---- weight file ----

std::vector<std::byte> encodeBlobData(ElementType type, const std::vector<double>& values, std::uint64_t* paddingBits) {
  std::vector<std::byte> out;
  if (paddingBits != nullptr) *paddingBits = 0;
  const int bits = prog::bitWidth(type);
  if (bits < 8) {
    const std::uint64_t totalBits = values.size() * static_cast<unsigned>(bits);
    out.assign(static_cast<std::size_t>((totalBits + 7) / 8), std::byte{0});
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(values[i])) & ((1u << bits) - 1);
      const std::uint64_t bit = i * static_cast<unsigned>(bits);
      const unsigned word = v << (bit % 8);
      out[bit / 8] |= static_cast<std::byte>(word & 0xFF);
      if ((bit % 8) + static_cast<unsigned>(bits) > 8) out[bit / 8 + 1] |= static_cast<std::byte>(word >> 8);
    }
    if (paddingBits != nullptr) *paddingBits = out.size() * 8 - totalBits;
    return out;
  }
  for (const double v : values) {
    switch (type) {
      case ElementType::fp16: put(out, platform::dsp::floatToHalf(static_cast<float>(v))); break;
      case ElementType::fp32: put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v))); break;
      case ElementType::bf16: {
        std::uint32_t b = std::bit_cast<std::uint32_t>(static_cast<float>(v));
        b += 0x7FFF + ((b >> 16) & 1);
        put(out, static_cast<std::uint16_t>(b >> 16));
        break;
      }
      case ElementType::fp8e4m3fn:
      case ElementType::fp8e5m2: {
        // The nearest encodable value.
        int best = 0;
        double bestError = std::numeric_limits<double>::infinity();
        for (int b = 0; b < 256; ++b) {
          const double c = type == ElementType::fp8e4m3fn ? prog::fp8e4m3fnToFloat(static_cast<std::uint8_t>(b))
                                                          : prog::fp8e5m2ToFloat(static_cast<std::uint8_t>(b));
          if (!std::isnan(c) && std::fabs(c - v) < bestError) {
            best = b;
            bestError = std::fabs(c - v);
          }
        }
        put(out, static_cast<std::uint8_t>(best));
        break;
      }
      default: {
        const auto i = static_cast<std::int64_t>(v);
        switch (prog::storageSize(type)) {
          case 1: put(out, static_cast<std::uint8_t>(i)); break;
          case 2: put(out, static_cast<std::uint16_t>(i)); break;
          case 4: put(out, static_cast<std::uint32_t>(i)); break;
          default: put(out, static_cast<std::uint64_t>(i)); break;
        }
      }
    }
  }
  return out;
}

std::uint64_t WeightFileWriter::add(ElementType type, const std::vector<double>& values) {
  std::uint64_t padding = 0;
  const auto data = encodeBlobData(type, values, &padding);
  return addRaw(*prog::blobCode(type), data, padding);
}

std::uint64_t WeightFileWriter::addRaw(std::uint32_t typeCode, const std::vector<std::byte>& data,
                                       std::uint64_t paddingBits) {
  const std::uint64_t offset = 64 + body_.size();
  put(body_, std::uint32_t{0xDEADBEEF});
  put(body_, typeCode);
  put(body_, static_cast<std::uint64_t>(data.size()));
  put(body_, offset + 64);
  put(body_, paddingBits);
  body_.resize(body_.size() + 32, std::byte{0});
  body_.insert(body_.end(), data.begin(), data.end());
  body_.resize((body_.size() + 63) / 64 * 64, std::byte{0});
  ++count_;
  return offset;
}

std::vector<std::byte> WeightFileWriter::bytes() const {
  std::vector<std::byte> out;
  put(out, count_);
  put(out, std::uint32_t{2});
  out.resize(64, std::byte{0});
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

// ---- program text ----

OperationList& OperationList::operation(const std::string& type, const Named& arguments, const Results& results,
                                        const Named& attributes, const std::vector<BlockSpec>& blocks) {
  std::string line;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) line += ", ";
    line += results[i].second.text() + " " + results[i].first;
    types_[results[i].first] = results[i].second;
  }
  line += (results.empty() ? "" : " = ") + type + "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ", ";
    line += arguments[i].first + " = " + arguments[i].second.text(dialect_);
  }
  line += ")[name = " + Arg::string(type + "_" + std::to_string(counter_++)).text(dialect_);
  for (const auto& [name, value] : attributes) line += ", " + name + " = " + value.text(dialect_);
  line += "]";
  if (!blocks.empty()) {
    line += " {\n";
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto& block = blocks[b];
      line += "block" + std::to_string(b) + "(";
      for (std::size_t i = 0; i < block.inputs.size(); ++i) {
        if (i > 0) line += ", ";
        line += block.inputs[i].second.text() + " " + block.inputs[i].first;
      }
      line += ") {\n" + block.operations->text(4) + "} -> (";
      for (std::size_t i = 0; i < block.outputs.size(); ++i) line += (i > 0 ? ", " : "") + block.outputs[i];
      line += ");\n";
    }
    line += "}";
  }
  lines_.push_back(line + ";");
  return *this;
}

OperationList& OperationList::constant(const std::string& name, const TensorSpec& spec,
                                       const std::vector<double>& values, Storage storage) {
  if (static_cast<std::int64_t>(values.size()) != count(spec.shape)) {
    throw std::invalid_argument("constant '" + name + "': values do not match the shape");
  }
  const bool blob = storage == Storage::blob || (storage == Storage::automatic && values.size() >= 10);
  Arg value = Arg::tensor(spec, values);
  if (blob) {
    const std::uint64_t offset = weights_->add(spec.elementType, values);
    value = Arg::literal(spec.text() + "(BLOBFILE(path = " + Arg::string("@model_path/weights/weight.bin").text(dialect_) +
                         ", offset = " + scalarLiteral(dialect_, "uint64", std::to_string(offset)) + "))");
  }
  return operation("const", {}, {{name, spec}}, {{"val", value}});
}

BlockSpec OperationList::block(const Results& inputs) const {
  BlockSpec b;
  b.inputs = inputs;
  b.operations = std::make_shared<OperationList>(dialect_, weights_);
  for (const auto& [name, spec] : inputs) b.operations->types_[name] = spec;
  return b;
}

std::string OperationList::text(int indent) const {
  std::string s;
  for (const auto& line : lines_) s += std::string(static_cast<std::size_t>(indent), ' ') + line + "\n";
  return s;
}

FunctionWriter& FunctionWriter::input(const std::string& name, const TensorSpec& spec) {
  inputs_.push_back({name, spec, std::nullopt, false, false});
  types_[name] = spec;
  return *this;
}

FunctionWriter& FunctionWriter::input(const std::string& name, const TensorSpec& spec, const FlexibleShape& flexible) {
  inputs_.push_back({name, spec, flexible, false, false});
  types_[name] = spec;
  return *this;
}

FunctionWriter& FunctionWriter::optionalInput(const std::string& name, const TensorSpec& spec) {
  inputs_.push_back({name, spec, std::nullopt, true, false});
  types_[name] = spec;
  return *this;
}

FunctionWriter& FunctionWriter::state(const std::string& name, const TensorSpec& spec) {
  inputs_.push_back({name, spec, std::nullopt, false, true});
  types_[name] = spec;
  return *this;
}

FunctionWriter& FunctionWriter::output(const std::string& name) {
  outputs_.push_back(name);
  return *this;
}

std::string FunctionWriter::functionText() const {
  std::string s = "    func " + name_ + "<" + opset_ + ">(";
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (i > 0) s += ", ";
    const auto& in = inputs_[i];
    s += (in.isState ? "state<" + in.spec.text() + ">" : in.spec.text()) + " " + in.name;
  }
  s += ")";
  // FlexibleShapeInformation: default shapes plus either ranges or enumerated shapes.
  std::string defaults;
  std::string ranges;
  std::string enumerated;
  for (const auto& in : inputs_) {
    if (!in.flexible) continue;
    if (!defaults.empty()) defaults += ", ";
    defaults += "{" + quote(in.name) + ", " + shapeText(in.flexible->defaultShape) + "}";
    if (!in.flexible->enumerated.empty()) {
      for (std::size_t k = 0; k < in.flexible->enumerated.size(); ++k) {
        if (!enumerated.empty()) enumerated += ", ";
        std::string id = in.name;
        id += '_';
        id += std::to_string(k);
        enumerated += '{';
        enumerated += quote(id);
        enumerated += ", {{";
        enumerated += quote(in.name);
        enumerated += ", ";
        enumerated += shapeText(in.flexible->enumerated[k]);
        enumerated += "}}}";
      }
    } else {
      std::string pairs;
      for (const auto& [lo, hi] : in.flexible->ranges) {
        if (!pairs.empty()) pairs += ", ";
        pairs += '[';
        pairs += std::to_string(lo);
        pairs += ", ";
        pairs += std::to_string(hi);
        pairs += ']';
      }
      if (!ranges.empty()) ranges += ", ";
      ranges += "{" + quote(in.name) + ", [" + pairs + "]}";
    }
  }
  if (!defaults.empty()) {
    // ("DefaultShapes", ...) followed by ("RangeDims", ...) and/or ("EnumeratedShapes", ...).
    std::string types = "tuple<string, dict<string, tensor<int32, [?]>>>";
    std::string values = "(\"DefaultShapes\", {" + defaults + "})";
    if (!ranges.empty()) {
      types += ", tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>";
      values += ", (\"RangeDims\", {" + ranges + "})";
    }
    if (!enumerated.empty()) {
      types += ", tuple<string, dict<string, dict<string, tensor<int32, [?]>>>>";
      values += ", (\"EnumeratedShapes\", {" + enumerated + "})";
    }
    s += " [FlexibleShapeInformation = tuple<" + types + ">((" + values + "))]";
  }
  s += " {\n" + text(12) + "        } -> (";
  for (std::size_t i = 0; i < outputs_.size(); ++i) s += (i > 0 ? ", " : "") + outputs_[i];
  return s + ");\n";
}

pml::ModelDescription FunctionWriter::description() const {
  pml::ModelDescription d;
  auto feature = [](const std::string& name, const TensorSpec& spec, const std::optional<FlexibleShape>& flexible) {
    const auto dataType = prog::toDataType(spec.elementType);
    if (!dataType) throw std::invalid_argument("feature '" + name + "' has no array data type");
    pml::ShapeConstraint constraint;
    pml::Shape shape = spec.shape;
    bool unknown = false;
    for (const auto dim : spec.shape) unknown = unknown || dim == kFlexible;
    if (flexible) {
      shape = flexible->defaultShape;
      if (!flexible->enumerated.empty()) {
        constraint.type = pml::ShapeConstraint::Type::enumerated;
        constraint.enumeratedShapes = flexible->enumerated;
      } else {
        constraint.type = pml::ShapeConstraint::Type::range;
        for (const auto& [lo, hi] : flexible->ranges) constraint.sizeRangeForDimension.push_back({lo, hi});
      }
    } else if (unknown) {
      shape.clear();
    }
    return pml::FeatureDescription::array(name, shape, *dataType, constraint);
  };
  for (const auto& in : inputs_) {
    auto f = feature(in.name, in.spec, in.flexible);
    f.isOptional = in.optional;
    (in.isState ? d.states : d.inputs).push_back(std::move(f));
  }
  for (const auto& out : outputs_) {
    const auto it = types_.find(out);
    if (it == types_.end()) throw std::invalid_argument("output '" + out + "' is not defined");
    d.outputs.push_back(feature(out, it->second, std::nullopt));
  }
  return d;
}

// ---- container and metadata.json ----

namespace {

class ProtoWriter {
 public:
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::byte>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::byte>(v));
  }
  void key(std::uint32_t field, int wireType) { varint((std::uint64_t{field} << 3) | static_cast<unsigned>(wireType)); }
  void number(std::uint32_t field, std::uint64_t v) {
    key(field, 0);
    varint(v);
  }
  void bytes(std::uint32_t field, const std::vector<std::byte>& b) {
    key(field, 2);
    varint(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  void text(std::uint32_t field, const std::string& s) {
    bytes(field, std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.data()),
                                        reinterpret_cast<const std::byte*>(s.data()) + s.size()));
  }
  void packed(std::uint32_t field, const std::vector<std::int64_t>& values) {
    ProtoWriter p;
    for (const auto v : values) p.varint(static_cast<std::uint64_t>(v));
    bytes(field, p.out);
  }
  std::vector<std::byte> out;
};

std::vector<std::byte> encodeFeature(const pml::FeatureDescription& f, bool isState) {
  ProtoWriter array;
  if (f.multiArrayConstraint) {
    const auto& c = *f.multiArrayConstraint;
    if (!c.shape.empty()) array.packed(1, c.shape);
    array.number(2, static_cast<std::uint32_t>(pml::rawValue(c.dataType)));
    if (c.shapeConstraint.type == pml::ShapeConstraint::Type::enumerated) {
      ProtoWriter shapes;
      for (const auto& s : c.shapeConstraint.enumeratedShapes) {
        ProtoWriter shape;
        shape.packed(1, s);
        shapes.bytes(1, shape.out);
      }
      array.bytes(21, shapes.out);
    } else if (c.shapeConstraint.type == pml::ShapeConstraint::Type::range) {
      ProtoWriter ranges;
      for (const auto& r : c.shapeConstraint.sizeRangeForDimension) {
        ProtoWriter range;
        range.number(1, static_cast<std::uint64_t>(r.lower));
        range.number(2, static_cast<std::uint64_t>(r.upper));
        ranges.bytes(1, range.out);
      }
      array.bytes(31, ranges.out);
    }
  }
  ProtoWriter type;
  switch (f.type) {
    case pml::FeatureType::int64: type.bytes(1, {}); break;
    case pml::FeatureType::double_: type.bytes(2, {}); break;
    case pml::FeatureType::string: type.bytes(3, {}); break;
    case pml::FeatureType::dictionary: type.bytes(6, {}); break;
    default:
      if (isState) {
        ProtoWriter state;
        state.bytes(1, array.out);
        type.bytes(8, state.out);
      } else {
        type.bytes(5, array.out);
      }
  }
  if (f.isOptional) type.number(1000, 1);
  ProtoWriter feature;
  feature.text(1, f.name);
  feature.bytes(3, type.out);
  return feature.out;
}

std::string dataTypeName(pml::DataType t) {
  switch (t) {
    case pml::DataType::float16: return "Float16";
    case pml::DataType::float32: return "Float32";
    case pml::DataType::float64: return "Double";
    case pml::DataType::int32: return "Int32";
  }
  return "Float32";
}

std::string listText(const std::vector<std::int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

nlohmann::json schema(const std::vector<pml::FeatureDescription>& features) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : features) {
    nlohmann::json e;
    e["name"] = f.name;
    e["isOptional"] = f.isOptional ? "1" : "0";
    e["shortDescription"] = "";
    e["type"] = "MultiArray";
    e["hasShapeFlexibility"] = "0";
    if (f.multiArrayConstraint) {
      const auto& c = *f.multiArrayConstraint;
      e["dataType"] = dataTypeName(c.dataType);
      e["shape"] = listText(c.shape);
      if (c.shapeConstraint.type == pml::ShapeConstraint::Type::range) {
        e["hasShapeFlexibility"] = "1";
        std::string s = "[";
        for (std::size_t i = 0; i < c.shapeConstraint.sizeRangeForDimension.size(); ++i) {
          const auto& r = c.shapeConstraint.sizeRangeForDimension[i];
          s += (i > 0 ? ", " : "") + listText({r.lower, r.upper});
        }
        e["shapeRange"] = s + "]";
      } else if (c.shapeConstraint.type == pml::ShapeConstraint::Type::enumerated) {
        e["hasShapeFlexibility"] = "1";
        std::string s = "[";
        for (std::size_t i = 0; i < c.shapeConstraint.enumeratedShapes.size(); ++i) {
          s += (i > 0 ? ", " : "") + listText(c.shapeConstraint.enumeratedShapes[i]);
        }
        e["enumeratedShapes"] = s + "]";
      }
    } else {
      e["type"] = f.type == pml::FeatureType::int64 ? "Int64" : f.type == pml::FeatureType::double_ ? "Double" : "String";
    }
    list.push_back(e);
  }
  return list;
}

}  // namespace

std::vector<std::byte> encodeContainer(const prog::BundleDescription& description) {
  ProtoWriter payload;
  for (const auto& f : description.model.inputs) payload.bytes(1, encodeFeature(f, false));
  for (const auto& f : description.model.outputs) payload.bytes(10, encodeFeature(f, false));
  for (const auto& f : description.model.states) payload.bytes(13, encodeFeature(f, true));
  for (const auto& fn : description.functions) {
    ProtoWriter function;
    function.text(1, fn.name);
    for (const auto& f : fn.description.inputs) function.bytes(2, encodeFeature(f, false));
    for (const auto& f : fn.description.outputs) function.bytes(3, encodeFeature(f, false));
    for (const auto& f : fn.description.states) function.bytes(6, encodeFeature(f, true));
    payload.bytes(20, function.out);
  }
  if (!description.defaultFunctionName.empty()) payload.text(21, description.defaultFunctionName);
  ProtoWriter metadata;
  for (const auto& [key, field] : {std::pair{"description", 1u}, std::pair{"version", 2u}, std::pair{"author", 3u},
                                   std::pair{"license", 4u}}) {
    if (auto it = description.model.metadata.find(key); it != description.model.metadata.end()) {
      metadata.text(field, it->second);
    }
  }
  for (const auto& [k, v] : description.model.creatorDefinedMetadata) {
    ProtoWriter entry;
    entry.text(1, k);
    entry.text(2, v);
    metadata.bytes(100, entry.out);
  }
  if (!metadata.out.empty()) payload.bytes(100, metadata.out);

  std::vector<std::byte> out;
  put(out, prog::kProgramModelType);
  put(out, std::uint32_t{5});
  // The header as the compiler writes it: a 64-bit length at 0x1C and the
  // kind's name at 0x24; the format version in the byte after the name, the
  // payload's 64-bit length 0x20 bytes after the name, the payload 0x28
  // bytes after it.
  out.resize(0x1C, std::byte{0});
  const std::string kind = "generic";
  put(out, static_cast<std::uint64_t>(kind.size()));
  for (const char c : kind) out.push_back(static_cast<std::byte>(c));
  const std::size_t nameEnd = out.size();
  put(out, static_cast<std::uint32_t>(description.formatVersion == 0 ? 9 : description.formatVersion));
  out.resize(nameEnd + 0x20, std::byte{0});
  put(out, static_cast<std::uint64_t>(payload.out.size()));
  out.insert(out.end(), payload.out.begin(), payload.out.end());
  const std::size_t trailers = description.functions.empty() ? 1 : description.functions.size();
  for (std::size_t i = 0; i < trailers; ++i) {
    put(out, prog::kProgramModelType);
    out.resize(out.size() + 12, std::byte{0});
  }
  return out;
}

std::string encodeMetadataJson(const prog::BundleDescription& description) {
  nlohmann::json m;
  m["metadataOutputVersion"] = "3.0";
  m[::platform::ml::program::kMetadataFormatVersionKey] = description.formatVersion == 0 ? 9 : description.formatVersion;
  m["modelType"] = {{"name", "MLModelType_mlProgram"}};
  m["inputSchema"] = schema(description.model.inputs);
  m["outputSchema"] = schema(description.model.outputs);
  m["stateSchema"] = schema(description.model.states);
  m["userDefinedMetadata"] = description.model.creatorDefinedMetadata;
  if (auto it = description.model.metadata.find("description"); it != description.model.metadata.end()) {
    m["shortDescription"] = it->second;
  }
  for (const char* key : {"author", "license", "version"}) {
    if (auto it = description.model.metadata.find(key); it != description.model.metadata.end()) m[key] = it->second;
  }
  if (!description.functions.empty()) {
    nlohmann::json functions = nlohmann::json::array();
    for (const auto& fn : description.functions) {
      functions.push_back({{"name", fn.name},
                           {"inputSchema", schema(fn.description.inputs)},
                           {"outputSchema", schema(fn.description.outputs)},
                           {"stateSchema", schema(fn.description.states)}});
    }
    m["functions"] = functions;
    m["defaultFunctionName"] = description.defaultFunctionName;
  }
  return platform::sys::dumpJson(nlohmann::json::array({m}), 2);
}

// ---- bundle ----

FunctionWriter& BundleWriter::function(const std::string& name, const std::string& opset) {
  for (auto& f : functions_) {
    if (f->name() == name) return *f;
  }
  functions_.push_back(std::make_unique<FunctionWriter>(name, opset, dialect_, &weights_));
  return *functions_.back();
}

std::string BundleWriter::programText() const {
  std::string s = dialect_ == Dialect::older ? "program(1.0)\n" : "program(1.3)\n";
  const std::string stringType = dialect_ == Dialect::older ? "tensor<string, []>" : "string";
  s += "[buildInfo = dict<" + stringType + ", " + stringType + ">({{\"writer\", \"test_support\"}})]\n{\n";
  for (const auto& f : functions_) s += f->functionText();
  return s + "}\n";
}

prog::BundleDescription BundleWriter::description() const {
  prog::BundleDescription d;
  if (functions_.empty()) return d;
  const std::string defaultName = defaultFunction_.empty() ? functions_.front()->name() : defaultFunction_;
  for (const auto& f : functions_) {
    if (f->name() == defaultName) d.model = f->description();
  }
  if (functions_.size() > 1) {
    for (const auto& f : functions_) {
      prog::FunctionDescription fn{f->name(), f->description()};
      fn.description.creatorDefinedMetadata = creatorMetadata_;
      d.functions.push_back(std::move(fn));
    }
    d.defaultFunctionName = defaultName;
  }
  d.model.creatorDefinedMetadata = creatorMetadata_;
  d.formatVersion = 9;
  return d;
}

fs::path BundleWriter::write(const fs::path& directory, const std::string& bundleName) const {
  const fs::path bundle = directory / bundleName;
  fs::create_directories(bundle);
  auto writeFile = [](const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  };
  const std::string text = programText();
  writeFile(bundle / "model.mil", text.data(), text.size());
  if (!weights_.empty()) {
    fs::create_directories(bundle / "weights");
    const auto bytes = weights_.bytes();
    writeFile(bundle / "weights" / "weight.bin", bytes.data(), bytes.size());
  }
  const auto d = description();
  if (writeContainer_) {
    const auto bytes = encodeContainer(d);
    writeFile(bundle / "coremldata.bin", bytes.data(), bytes.size());
  }
  if (writeMetadataJson_) {
    const std::string json = encodeMetadataJson(d);
    writeFile(bundle / "metadata.json", json.data(), json.size());
  }
  return bundle;
}

}  // namespace test_support::ml
