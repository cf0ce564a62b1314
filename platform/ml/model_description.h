#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/data_type.h"
#include "platform/ml/feature_value.h"
#include "platform/ml/multi_array.h"

namespace platform::ml {

// Allowed sizes of one dimension; an upper bound of -1 means unbounded.
struct SizeRange {
  std::int64_t lower = 0;
  std::int64_t upper = -1;
  bool operator==(const SizeRange&) const = default;
};

// Flexible shapes of a multi-array feature. `unspecified` means the shape is
// exactly the constraint's `shape` (or any shape when that is empty).
struct ShapeConstraint {
  enum class Type { unspecified, enumerated, range };
  Type type = Type::unspecified;
  std::vector<Shape> enumeratedShapes;             // for `enumerated`
  std::vector<SizeRange> sizeRangeForDimension;    // for `range`, one per dimension
  bool operator==(const ShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
  Shape shape;  // the default (or fixed) shape; empty when unknown
  DataType dataType = DataType::float32;
  ShapeConstraint shapeConstraint;
  bool operator==(const MultiArrayConstraint&) const = default;

  // True when `shape` satisfies the constraint.
  bool allows(const Shape& candidate) const;
};

// One input, output or state of a model.
struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  bool isOptional = false;
  std::optional<MultiArrayConstraint> multiArrayConstraint;
  bool operator==(const FeatureDescription&) const = default;

  // A multi-array feature of a fixed shape (an empty shape accepts any shape).
  static FeatureDescription array(std::string name, Shape shape, DataType dataType);
  // A multi-array feature with flexible dimensions.
  static FeatureDescription array(std::string name, Shape shape, DataType dataType, ShapeConstraint constraint);
  static FeatureDescription scalar(std::string name, FeatureType type);
};

// What a model takes and gives. Inputs, outputs and states keep the order the
// bundle declares them in; the by-name maps are sorted by name, so "the first
// output" (outputDescriptionsByName().begin()) is a fixed choice.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;
  // Creator-defined metadata (string keys and values).
  std::map<std::string, std::string> creatorDefinedMetadata;
  // Other metadata: "author", "description", "version", "license".
  std::map<std::string, std::string> metadata;
  bool operator==(const ModelDescription&) const = default;

  std::map<std::string, FeatureDescription> inputDescriptionsByName() const;
  std::map<std::string, FeatureDescription> outputDescriptionsByName() const;
  std::map<std::string, FeatureDescription> stateDescriptionsByName() const;

  // Output names sorted ascending.
  std::vector<std::string> outputNames() const;
  std::vector<std::string> inputNames() const;

  const FeatureDescription* input(std::string_view name) const;
  const FeatureDescription* output(std::string_view name) const;
  const FeatureDescription* state(std::string_view name) const;
};

}  // namespace platform::ml
