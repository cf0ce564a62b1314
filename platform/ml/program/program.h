#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/program/element_type.h"

// The in-memory form of a compiled ML program: functions with typed
// arguments and outputs, values with an element type and a (possibly
// symbolic) shape, operations in program order whose named arguments are
// resolved to value references or constants, attributes, nested blocks and
// decoded constants. A Program is built once by the parser and then only
// read: several predictions may read one program at the same time.
namespace platform::ml::program {

// One dimension of a declared shape: a fixed size, or unknown ("?") or named
// by a symbol (both with size kUnknown).
struct Dimension {
  static constexpr std::int64_t kUnknown = -1;
  std::int64_t size = kUnknown;
  std::string symbol;  // empty for "?" and for fixed sizes

  bool isFixed() const { return size >= 0; }
  bool operator==(const Dimension&) const = default;
};

// The type of a value: a tensor (rank 0 is a scalar), a list, a dictionary,
// a tuple or a state wrapping a tensor.
struct Type {
  enum class Kind : std::uint8_t { tensor, list, dict, tuple, state };

  Kind kind = Kind::tensor;
  ElementType elementType = ElementType::fp32;  // tensors
  std::vector<Dimension> shape;                 // tensors
  // list: {element}; dict: {key, value}; tuple: its members; state: {tensor}.
  std::vector<Type> members;
  Dimension length;  // lists

  static Type tensor(ElementType element, std::vector<Dimension> shape);
  static Type scalar(ElementType element) { return tensor(element, {}); }

  bool isScalar() const { return kind == Kind::tensor && shape.empty(); }
  // True when every dimension is fixed (tensors only).
  bool hasFixedShape() const;
  // Fixed sizes; unknown dimensions come out as -1.
  std::vector<std::int64_t> dimensions() const;

  bool operator==(const Type&) const = default;
};

// Program-text spelling: "tensor<fp16, [1, ?, 80]>", "fp32", "list<T, ?>", ...
std::string toString(const Type& type);
std::string toString(const Dimension& dimension);

// Product of `shape`, or none when a size is negative or the product overflows.
std::optional<std::int64_t> elementCount(std::span<const std::int64_t> shape);

// A dense row-major tensor constant, decoded. Storage follows storageSize():
// fp16/bf16 as 16-bit patterns, sub-byte integers one per byte, bool one byte.
// Bytes are either owned or borrowed from a mapped weight file that `owner`
// keeps alive; the data pointer is aligned for its storage type.
class Tensor {
 public:
  Tensor() = default;
  // Owned storage: `bytes` must hold count * storageSize(type) bytes.
  static Tensor owned(ElementType type, std::vector<std::int64_t> shape, std::vector<std::byte> bytes);
  // Borrowed storage kept alive by `owner`.
  static Tensor borrowed(ElementType type, std::vector<std::int64_t> shape, std::span<const std::byte> bytes,
                         std::shared_ptr<const void> owner);
  static Tensor strings(std::vector<std::int64_t> shape, std::vector<std::string> values);

  ElementType elementType() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::int64_t count() const { return count_; }
  std::span<const std::byte> bytes() const { return bytes_; }
  const std::vector<std::string>& stringValues() const { return strings_; }

  // The storage as an array of T; T must match storageSize().
  template <class T>
  std::span<const T> data() const {
    return {reinterpret_cast<const T*>(bytes_.data()), bytes_.size() / sizeof(T)};
  }

  // Element `index` (row-major) as a number: floats widened, integers exact
  // up to 2^53, bool 0/1. Strings are not numbers (0).
  double valueAsDouble(std::int64_t index) const;
  // Every element widened to float (for float and integer types).
  std::vector<float> toFloats() const;
  // A scalar (or one-element tensor) read as a number or text.
  std::optional<double> scalarNumber() const;
  std::optional<std::string> scalarString() const;

 private:
  ElementType type_ = ElementType::fp32;
  std::vector<std::int64_t> shape_;
  std::int64_t count_ = 0;
  std::span<const std::byte> bytes_;
  std::shared_ptr<const void> owner_;
  std::vector<std::string> strings_;
};

// A literal value: a tensor, or a tuple, list or dictionary of literals.
struct Constant {
  enum class Kind : std::uint8_t { tensor, tuple, list, dict };

  Kind kind = Kind::tensor;
  Type type;  // for tensors, the shape is the concrete one
  Tensor tensor;
  // Tuple and list members; dictionary keys (values in `values`, same order).
  std::vector<Constant> elements;
  std::vector<Constant> values;

  // The dictionary value under a string key, or null.
  const Constant* find(std::string_view key) const;
};

using ValueId = std::uint32_t;
inline constexpr ValueId kNoValue = std::numeric_limits<ValueId>::max();

struct ValueInfo {
  std::string name;
  Type type;
};

// Where something was written in model.mil (1-based).
struct SourceLocation {
  int line = 0;
  int column = 0;
};

// One element of an argument: a reference to a value, or a constant.
struct Operand {
  ValueId value = kNoValue;
  std::shared_ptr<const Constant> constant;

  bool isValue() const { return value != kNoValue; }
};

struct Argument {
  std::string name;
  // One operand, or the members of a parenthesised (variadic) list.
  std::vector<Operand> operands;
  bool isList = false;
};

struct Attribute {
  std::string name;
  Constant value;
};

struct Operation;

struct Block {
  std::vector<ValueId> inputs;
  std::vector<Operation> operations;
  std::vector<ValueId> outputs;
};

struct Operation {
  std::string type;  // "mul", "const", "constexpr_affine_dequantize", ...
  std::string name;  // the "name" attribute, or empty
  std::vector<Argument> arguments;
  std::vector<Attribute> attributes;  // without "name"
  std::vector<ValueId> outputs;
  std::vector<Block> blocks;  // cond: then/else; while_loop: condition/body
  SourceLocation location;

  const Argument* argument(std::string_view name) const;
  const Constant* attribute(std::string_view name) const;
};

struct Function {
  std::string name;
  std::string opset;  // "ios16", ...
  std::vector<Attribute> attributes;
  // body.inputs are the function's arguments, body.outputs its results.
  Block body;
  // Every value of the function (arguments, operation outputs, block
  // inputs), indexed by ValueId.
  std::vector<ValueInfo> values;
  SourceLocation location;

  const ValueInfo& value(ValueId id) const { return values.at(id); }
  const Constant* attribute(std::string_view name) const;
};

struct Program {
  std::string version;  // "1.0", "1.3"
  std::vector<Attribute> attributes;
  std::vector<Function> functions;

  const Function* function(std::string_view name) const;
  const Constant* attribute(std::string_view name) const;
};

// Calls `visit` for every operation of `block` and its nested blocks, in
// program order (outer operation before its blocks' operations).
template <class Visit>
void forEachOperation(const Block& block, Visit&& visit) {
  for (const auto& op : block.operations) {
    visit(op);
    for (const auto& nested : op.blocks) forEachOperation(nested, visit);
  }
}

}  // namespace platform::ml::program
