#include "platform/ml/model_description.h"

#include <algorithm>

namespace platform::ml {

bool MultiArrayConstraint::allows(const Shape& candidate) const {
  switch (shapeConstraint.type) {
    case ShapeConstraint::Type::unspecified:
      return shape.empty() || candidate == shape;
    case ShapeConstraint::Type::enumerated:
      return std::find(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(), candidate) !=
             shapeConstraint.enumeratedShapes.end();
    case ShapeConstraint::Type::range: {
      const auto& ranges = shapeConstraint.sizeRangeForDimension;
      if (ranges.size() != candidate.size()) return false;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (candidate[i] < ranges[i].lower) return false;
        if (ranges[i].upper >= 0 && candidate[i] > ranges[i].upper) return false;
      }
      return true;
    }
  }
  return false;
}

FeatureDescription FeatureDescription::array(std::string name, Shape shape, DataType dataType) {
  return array(std::move(name), std::move(shape), dataType, {});
}

FeatureDescription FeatureDescription::array(std::string name, Shape shape, DataType dataType,
                                             ShapeConstraint constraint) {
  FeatureDescription d;
  d.name = std::move(name);
  d.type = FeatureType::multiArray;
  d.multiArrayConstraint = MultiArrayConstraint{std::move(shape), dataType, std::move(constraint)};
  return d;
}

FeatureDescription FeatureDescription::scalar(std::string name, FeatureType type) {
  FeatureDescription d;
  d.name = std::move(name);
  d.type = type;
  return d;
}

namespace {
std::map<std::string, FeatureDescription> byName(const std::vector<FeatureDescription>& list) {
  std::map<std::string, FeatureDescription> out;
  for (const auto& d : list) out.emplace(d.name, d);
  return out;
}
std::vector<std::string> sortedNames(const std::vector<FeatureDescription>& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
const FeatureDescription* find(const std::vector<FeatureDescription>& list, std::string_view name) {
  for (const auto& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}
}  // namespace

std::map<std::string, FeatureDescription> ModelDescription::inputDescriptionsByName() const { return byName(inputs); }
std::map<std::string, FeatureDescription> ModelDescription::outputDescriptionsByName() const { return byName(outputs); }
std::map<std::string, FeatureDescription> ModelDescription::stateDescriptionsByName() const { return byName(states); }
std::vector<std::string> ModelDescription::outputNames() const { return sortedNames(outputs); }
std::vector<std::string> ModelDescription::inputNames() const { return sortedNames(inputs); }
const FeatureDescription* ModelDescription::input(std::string_view name) const { return find(inputs, name); }
const FeatureDescription* ModelDescription::output(std::string_view name) const { return find(outputs, name); }
const FeatureDescription* ModelDescription::state(std::string_view name) const { return find(states, name); }

}  // namespace platform::ml
