#include "platform/ml/program/program.h"

#include <cstring>
#include <stdexcept>

#include "platform/dsp/half.h"

namespace platform::ml::program {

Type Type::tensor(ElementType element, std::vector<Dimension> shape) {
  Type t;
  t.kind = Kind::tensor;
  t.elementType = element;
  t.shape = std::move(shape);
  return t;
}

bool Type::hasFixedShape() const {
  for (const auto& d : shape) {
    if (!d.isFixed()) return false;
  }
  return true;
}

std::vector<std::int64_t> Type::dimensions() const {
  std::vector<std::int64_t> out;
  out.reserve(shape.size());
  for (const auto& d : shape) out.push_back(d.size);
  return out;
}

std::string toString(const Dimension& dimension) {
  if (dimension.isFixed()) return std::to_string(dimension.size);
  return dimension.symbol.empty() ? "?" : dimension.symbol;
}

std::string toString(const Type& type) {
  auto join = [](const std::vector<Type>& members) {
    std::string s;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) s += ", ";
      s += toString(members[i]);
    }
    return s;
  };
  switch (type.kind) {
    case Type::Kind::tensor: {
      if (type.shape.empty()) return std::string(toString(type.elementType));
      std::string s = "tensor<" + std::string(toString(type.elementType)) + ", [";
      for (std::size_t i = 0; i < type.shape.size(); ++i) {
        if (i > 0) s += ", ";
        s += toString(type.shape[i]);
      }
      return s + "]>";
    }
    case Type::Kind::list:
      return "list<" + (type.members.empty() ? std::string("?") : toString(type.members[0])) + ", " +
             toString(type.length) + ">";
    case Type::Kind::dict: return "dict<" + join(type.members) + ">";
    case Type::Kind::tuple: return "tuple<" + join(type.members) + ">";
    case Type::Kind::state: return "state<" + join(type.members) + ">";
  }
  return "?";
}

std::optional<std::int64_t> elementCount(std::span<const std::int64_t> shape) {
  std::int64_t n = 1;
  for (const auto d : shape) {
    if (d < 0) return std::nullopt;
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

namespace {

std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
  const auto n = elementCount(shape);
  if (!n) throw std::invalid_argument("invalid tensor shape");
  return *n;
}

}  // namespace

Tensor Tensor::owned(ElementType type, std::vector<std::int64_t> shape, std::vector<std::byte> bytes) {
  auto storage = std::make_shared<std::vector<std::byte>>(std::move(bytes));
  std::span<const std::byte> view(storage->data(), storage->size());
  return borrowed(type, std::move(shape), view, std::move(storage));
}

Tensor Tensor::borrowed(ElementType type, std::vector<std::int64_t> shape, std::span<const std::byte> bytes,
                        std::shared_ptr<const void> owner) {
  Tensor t;
  t.type_ = type;
  t.count_ = checkedCount(shape);
  if (static_cast<std::uint64_t>(t.count_) * storageSize(type) != bytes.size()) {
    throw std::invalid_argument("tensor storage does not match its shape");
  }
  t.shape_ = std::move(shape);
  t.bytes_ = bytes;
  t.owner_ = std::move(owner);
  return t;
}

Tensor Tensor::strings(std::vector<std::int64_t> shape, std::vector<std::string> values) {
  Tensor t;
  t.type_ = ElementType::string;
  t.count_ = checkedCount(shape);
  if (static_cast<std::uint64_t>(t.count_) != values.size()) {
    throw std::invalid_argument("string tensor does not match its shape");
  }
  t.shape_ = std::move(shape);
  t.strings_ = std::move(values);
  return t;
}

double Tensor::valueAsDouble(std::int64_t index) const {
  if (index < 0 || index >= count_) throw std::out_of_range("tensor element index out of range");
  const std::byte* p = bytes_.data() + static_cast<std::size_t>(index) * storageSize(type_);
  auto load = [p]<class T>(T*) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  };
  switch (type_) {
    case ElementType::fp16: return dsp::halfToFloat(load(static_cast<std::uint16_t*>(nullptr)));
    case ElementType::fp32: return load(static_cast<float*>(nullptr));
    case ElementType::fp64: return load(static_cast<double*>(nullptr));
    case ElementType::bf16: return bf16ToFloat(load(static_cast<std::uint16_t*>(nullptr)));
    case ElementType::fp8e4m3fn: return fp8e4m3fnToFloat(load(static_cast<std::uint8_t*>(nullptr)));
    case ElementType::fp8e5m2: return fp8e5m2ToFloat(load(static_cast<std::uint8_t*>(nullptr)));
    case ElementType::int4:
    case ElementType::int8: return load(static_cast<std::int8_t*>(nullptr));
    case ElementType::int16: return load(static_cast<std::int16_t*>(nullptr));
    case ElementType::int32: return load(static_cast<std::int32_t*>(nullptr));
    case ElementType::int64: return static_cast<double>(load(static_cast<std::int64_t*>(nullptr)));
    case ElementType::uint1:
    case ElementType::uint2:
    case ElementType::uint3:
    case ElementType::uint4:
    case ElementType::uint6:
    case ElementType::uint8:
    case ElementType::boolean: return load(static_cast<std::uint8_t*>(nullptr));
    case ElementType::uint16: return load(static_cast<std::uint16_t*>(nullptr));
    case ElementType::uint32: return load(static_cast<std::uint32_t*>(nullptr));
    case ElementType::uint64: return static_cast<double>(load(static_cast<std::uint64_t*>(nullptr)));
    case ElementType::string: return 0.0;
  }
  return 0.0;
}

std::vector<float> Tensor::toFloats() const {
  std::vector<float> out(static_cast<std::size_t>(type_ == ElementType::string ? 0 : count_));
  if (type_ == ElementType::fp32) {
    std::memcpy(out.data(), bytes_.data(), bytes_.size());
  } else if (type_ == ElementType::fp16) {
    dsp::halfToFloat(data<dsp::HalfBits>().data(), out.data(), out.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(valueAsDouble(static_cast<std::int64_t>(i)));
  }
  return out;
}

std::optional<double> Tensor::scalarNumber() const {
  if (count_ != 1 || type_ == ElementType::string) return std::nullopt;
  return valueAsDouble(0);
}

std::optional<std::string> Tensor::scalarString() const {
  if (count_ != 1 || type_ != ElementType::string) return std::nullopt;
  return strings_[0];
}

const Constant* Constant::find(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  for (std::size_t i = 0; i < elements.size() && i < values.size(); ++i) {
    const auto k = elements[i].tensor.scalarString();
    if (k && *k == key) return &values[i];
  }
  return nullptr;
}

namespace {
template <class T>
const Constant* findAttribute(const std::vector<T>& attributes, std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}
}  // namespace

const Argument* Operation::argument(std::string_view argumentName) const {
  for (const auto& a : arguments) {
    if (a.name == argumentName) return &a;
  }
  return nullptr;
}

const Constant* Operation::attribute(std::string_view attributeName) const {
  return findAttribute(attributes, attributeName);
}

const Constant* Function::attribute(std::string_view attributeName) const {
  return findAttribute(attributes, attributeName);
}

const Function* Program::function(std::string_view functionName) const {
  for (const auto& f : functions) {
    if (f.name == functionName) return &f;
  }
  return nullptr;
}

const Constant* Program::attribute(std::string_view attributeName) const {
  return findAttribute(attributes, attributeName);
}

}  // namespace platform::ml::program
