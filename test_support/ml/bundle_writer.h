#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/model_description.h"
#include "platform/ml/program/bundle_description.h"
#include "platform/ml/program/element_type.h"

// Writes compiled ML-program bundles for tests: the program text, its weight
// file, the binary container and metadata.json, in the layout the bundle
// reader expects.
//
//   BundleWriter w;
//   auto& f = w.function("main");
//   f.input("x", {ElementType::fp32, {1, 4}})
//    .constant("w", {ElementType::fp32, {4}}, {1, 2, 3, 4}, Storage::blob)
//    .operation("add", {{"x", Arg::value("x")}, {"y", Arg::value("w")}}, {{"y", {ElementType::fp32, {1, 4}}}})
//    .output("y");
//   auto bundle = w.write(tmp.path(), "Adder.mlmodelc");
namespace test_support::ml {

namespace prog = platform::ml::program;
using prog::ElementType;

// A dimension written as "?".
inline constexpr std::int64_t kFlexible = -1;

struct TensorSpec {
  ElementType elementType = ElementType::fp32;
  std::vector<std::int64_t> shape;  // kFlexible for "?"; empty for a scalar

  std::string text() const;  // "tensor<fp32, [1, ?]>" or "fp32"
};

// The two literal spellings: older `tensor<int32, []>(3)`, newer `int32(3)`.
enum class Dialect { older, newer };

// An operation argument or attribute value.
class Arg {
 public:
  static Arg value(std::string name);
  // Program text used as it is.
  static Arg literal(std::string text);
  static Arg int32(std::int32_t v);
  static Arg fp32(float v);
  static Arg boolean(bool v);
  static Arg string(std::string v);
  // An inline tensor literal of `spec` (values converted to its type).
  static Arg tensor(TensorSpec spec, std::vector<double> values);
  // A parenthesised list (variadic argument).
  static Arg list(std::vector<Arg> items);

  std::string text(Dialect dialect) const;

 private:
  enum class Kind { value, literal, scalar, tensor, list };
  Kind kind_ = Kind::literal;
  std::string text_;
  TensorSpec spec_;
  std::vector<double> values_;
  std::vector<Arg> items_;
};

using Named = std::vector<std::pair<std::string, Arg>>;
using Results = std::vector<std::pair<std::string, TensorSpec>>;

enum class Storage { automatic, inlined, blob };  // automatic: blob from 10 elements

class WeightFileWriter;
class OperationList;

// A nested block of cond or while_loop.
struct BlockSpec {
  Results inputs;
  std::shared_ptr<OperationList> operations;
  std::vector<std::string> outputs;
};

class OperationList {
 public:
  OperationList(Dialect dialect, WeightFileWriter* weights) : dialect_(dialect), weights_(weights) {}
  virtual ~OperationList() = default;

  // `TYPE r1, TYPE r2 = type(args)[name = ..., attributes] { blocks };`
  OperationList& operation(const std::string& type, const Named& arguments, const Results& results,
                           const Named& attributes = {}, const std::vector<BlockSpec>& blocks = {});
  // A const operation holding `values` converted to `spec`'s type, inline or
  // in the weight file.
  OperationList& constant(const std::string& name, const TensorSpec& spec, const std::vector<double>& values,
                          Storage storage = Storage::automatic);
  // A block for cond/while_loop with these inputs; fill it and give its outputs.
  BlockSpec block(const Results& inputs = {}) const;

  std::string text(int indent) const;
  const std::map<std::string, TensorSpec>& types() const { return types_; }

 protected:
  Dialect dialect_;
  WeightFileWriter* weights_;
  std::vector<std::string> lines_;
  std::map<std::string, TensorSpec> types_;
  int counter_ = 0;
};

struct FlexibleShape {
  std::vector<std::int64_t> defaultShape;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // per dimension; upper -1 unbounded
  std::vector<std::vector<std::int64_t>> enumerated;           // instead of ranges
};

class FunctionWriter : public OperationList {
 public:
  FunctionWriter(std::string name, std::string opset, Dialect dialect, WeightFileWriter* weights)
      : OperationList(dialect, weights), name_(std::move(name)), opset_(std::move(opset)) {}

  FunctionWriter& input(const std::string& name, const TensorSpec& spec);
  // An input with "?" dimensions and its FlexibleShapeInformation.
  FunctionWriter& input(const std::string& name, const TensorSpec& spec, const FlexibleShape& flexible);
  FunctionWriter& optionalInput(const std::string& name, const TensorSpec& spec);
  FunctionWriter& state(const std::string& name, const TensorSpec& spec);
  FunctionWriter& output(const std::string& name);

  FunctionWriter& operation(const std::string& type, const Named& arguments, const Results& results,
                            const Named& attributes = {}, const std::vector<BlockSpec>& blocks = {}) {
    OperationList::operation(type, arguments, results, attributes, blocks);
    return *this;
  }
  FunctionWriter& constant(const std::string& name, const TensorSpec& spec, const std::vector<double>& values,
                           Storage storage = Storage::automatic) {
    OperationList::constant(name, spec, values, storage);
    return *this;
  }
  // The same from a float vector (a template, so a braced list picks the
  // double overload).
  template <class Floats>
    requires std::same_as<Floats, std::vector<float>>
  FunctionWriter& constant(const std::string& name, const TensorSpec& spec, const Floats& values,
                           Storage storage = Storage::automatic) {
    OperationList::constant(name, spec, std::vector<double>(values.begin(), values.end()), storage);
    return *this;
  }

  const std::string& name() const { return name_; }
  std::string functionText() const;
  // What the bundle's container and metadata.json state for this function.
  platform::ml::ModelDescription description() const;

 private:
  struct Input {
    std::string name;
    TensorSpec spec;
    std::optional<FlexibleShape> flexible;
    bool optional = false;
    bool isState = false;
  };
  std::string name_;
  std::string opset_;
  std::vector<Input> inputs_;
  std::vector<std::string> outputs_;
};

// Builds a weight file (storage version 2): a 64-byte header, then per blob
// a 64-byte record followed by its data, padded to 64 bytes.
class WeightFileWriter {
 public:
  // Appends `values` converted to `type` (sub-byte types packed from the least
  // significant bit, the unused high bits of the last byte counted as
  // padding); returns the record's offset.
  std::uint64_t add(ElementType type, const std::vector<double>& values);
  // Appends a record with exactly these fields and data bytes.
  std::uint64_t addRaw(std::uint32_t typeCode, const std::vector<std::byte>& data, std::uint64_t paddingBits = 0);

  bool empty() const { return count_ == 0; }
  std::vector<std::byte> bytes() const;

 private:
  std::vector<std::byte> body_;  // everything after the header
  std::uint32_t count_ = 0;
};

// `values` converted to the storage of a weight blob of `type`; `paddingBits`
// receives the unused bits of the last byte.
std::vector<std::byte> encodeBlobData(ElementType type, const std::vector<double>& values, std::uint64_t* paddingBits);

// The binary container (coremldata.bin) of an ML program with this description.
std::vector<std::byte> encodeContainer(const prog::BundleDescription& description);
// metadata.json text for this description.
std::string encodeMetadataJson(const prog::BundleDescription& description);

class BundleWriter {
 public:
  explicit BundleWriter(Dialect dialect = Dialect::newer) : dialect_(dialect) {}

  // The function of that name, added on first use.
  FunctionWriter& function(const std::string& name = "main", const std::string& opset = "ios17");
  // Several functions: which one is the default (otherwise the first).
  void setDefaultFunction(std::string name) { defaultFunction_ = std::move(name); }
  void setCreatorMetadata(const std::string& key, const std::string& value) { creatorMetadata_[key] = value; }
  void setWriteContainer(bool write) { writeContainer_ = write; }
  void setWriteMetadataJson(bool write) { writeMetadataJson_ = write; }

  std::string programText() const;
  prog::BundleDescription description() const;
  const WeightFileWriter& weights() const { return weights_; }

  // Writes `<directory>/<bundleName>` and returns its path.
  std::filesystem::path write(const std::filesystem::path& directory, const std::string& bundleName) const;

 private:
  Dialect dialect_;
  std::vector<std::unique_ptr<FunctionWriter>> functions_;
  std::string defaultFunction_;
  std::map<std::string, std::string> creatorMetadata_;
  bool writeContainer_ = true;
  bool writeMetadataJson_ = true;
  WeightFileWriter weights_;
};

}  // namespace test_support::ml
