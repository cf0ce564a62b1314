#include "platform/ml/program/bundle_description.h"

#include <nlohmann/json.hpp>

#include "platform/ml/program/program_error.h"
#include "platform/ml/program/wire_format.h"
#include "platform/sys/json_text.h"

namespace platform::ml::program {

namespace {

using Field = WireReader::Field;

[[noreturn]] void unsupported(const std::string& detail) {
  throw ProgramError(ProgramError::Kind::unsupported, detail);
}

template <class T>
T readLE(std::span<const std::byte> bytes, std::size_t offset) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(std::to_integer<T>(bytes[offset + i]) << (8 * i));
  return v;
}

// ---- container (protobuf) ----

constexpr std::size_t kMaxShapeRank = 64;
constexpr std::size_t kMaxEnumeratedShapes = 4096;

Shape readShape(const Field& field) {
  Shape shape;
  WireReader::forEachVarint(field, [&](std::uint64_t v) {
    if (shape.size() >= kMaxShapeRank) corrupt("coremldata.bin: a shape has too many dimensions");
    shape.push_back(static_cast<std::int64_t>(v));
  });
  return shape;
}

void readArrayType(WireReader reader, MultiArrayConstraint& constraint, const std::string& feature) {
  Field f;
  bool hasType = false;
  while (reader.next(f)) {
    if (f.number == 1) {
      const Shape part = readShape(f);
      if (constraint.shape.size() + part.size() > kMaxShapeRank) corrupt("coremldata.bin: a shape has too many dimensions");
      constraint.shape.insert(constraint.shape.end(), part.begin(), part.end());
    } else if (f.number == 2 && f.wireType == 0) {
      const auto type = dataTypeFromRawValue(static_cast<std::int32_t>(f.value));
      if (!type) unsupported("feature '" + feature + "' has the array data type code " + std::to_string(f.value));
      constraint.dataType = *type;
      hasType = true;
    } else if (f.number == 21) {  // enumerated shapes
      constraint.shapeConstraint.type = ShapeConstraint::Type::enumerated;
      WireReader shapes = reader.nested(f);
      Field s;
      while (shapes.next(s)) {
        if (s.number != 1) continue;
        if (constraint.shapeConstraint.enumeratedShapes.size() >= kMaxEnumeratedShapes) {
          corrupt("coremldata.bin: too many enumerated shapes");
        }
        Shape shape;
        WireReader dims = shapes.nested(s);
        Field d;
        while (dims.next(d)) {
          if (d.number != 1) continue;
          const Shape part = readShape(d);
          if (shape.size() + part.size() > kMaxShapeRank) corrupt("coremldata.bin: a shape has too many dimensions");
          shape.insert(shape.end(), part.begin(), part.end());
        }
        constraint.shapeConstraint.enumeratedShapes.push_back(std::move(shape));
      }
    } else if (f.number == 31) {  // shape range
      constraint.shapeConstraint.type = ShapeConstraint::Type::range;
      WireReader ranges = reader.nested(f);
      Field r;
      while (ranges.next(r)) {
        if (r.number != 1) continue;
        if (constraint.shapeConstraint.sizeRangeForDimension.size() >= kMaxShapeRank) {
          corrupt("coremldata.bin: a shape range has too many dimensions");
        }
        SizeRange range;
        WireReader bounds = ranges.nested(r);
        Field b;
        while (bounds.next(b)) {
          if (b.number == 1 && b.wireType == 0) range.lower = static_cast<std::int64_t>(b.value);
          if (b.number == 2 && b.wireType == 0) range.upper = static_cast<std::int64_t>(b.value);
        }
        constraint.shapeConstraint.sizeRangeForDimension.push_back(range);
      }
    }
  }
  if (!hasType) constraint.dataType = DataType::float32;
}

FeatureDescription readFeature(WireReader reader) {
  FeatureDescription feature;
  Field f;
  std::optional<Field> typeField;
  while (reader.next(f)) {
    if (f.number == 1) feature.name = WireReader::text(f);
    if (f.number == 3) typeField = f;
  }
  if (feature.name.empty()) corrupt("coremldata.bin: a feature has no name");
  if (!typeField) return feature;
  WireReader type = reader.nested(*typeField);
  bool known = false;
  while (type.next(f)) {
    switch (f.number) {
      case 1: feature.type = FeatureType::int64; known = true; break;
      case 2: feature.type = FeatureType::double_; known = true; break;
      case 3: feature.type = FeatureType::string; known = true; break;
      case 6: feature.type = FeatureType::dictionary; known = true; break;
      case 5: {
        feature.type = FeatureType::multiArray;
        MultiArrayConstraint constraint;
        readArrayType(type.nested(f), constraint, feature.name);
        feature.multiArrayConstraint = constraint;
        known = true;
        break;
      }
      case 8: {  // state: wraps an array type
        feature.type = FeatureType::multiArray;
        WireReader state = type.nested(f);
        Field s;
        while (state.next(s)) {
          if (s.number != 1) continue;
          MultiArrayConstraint constraint;
          readArrayType(state.nested(s), constraint, feature.name);
          feature.multiArrayConstraint = constraint;
        }
        known = true;
        break;
      }
      case 4: unsupported("feature '" + feature.name + "' is an image");
      case 7: unsupported("feature '" + feature.name + "' is a sequence");
      case 1000: feature.isOptional = f.value != 0; break;
      default: break;
    }
  }
  if (!known) unsupported("feature '" + feature.name + "' has a type this platform does not know");
  return feature;
}

void readMetadata(WireReader reader, ModelDescription& description) {
  Field f;
  while (reader.next(f)) {
    switch (f.number) {
      case 1: description.metadata["description"] = WireReader::text(f); break;
      case 2: description.metadata["version"] = WireReader::text(f); break;
      case 3: description.metadata["author"] = WireReader::text(f); break;
      case 4: description.metadata["license"] = WireReader::text(f); break;
      case 100: {
        WireReader entry = reader.nested(f);
        Field e;
        std::string key;
        std::string value;
        while (entry.next(e)) {
          if (e.number == 1) key = WireReader::text(e);
          if (e.number == 2) value = WireReader::text(e);
        }
        description.creatorDefinedMetadata[key] = value;
        break;
      }
      default: break;
    }
  }
}

}  // namespace

const ModelDescription* BundleDescription::forFunction(const std::optional<std::string>& name) const {
  if (!name || name->empty() || (functions.empty() && *name == defaultFunctionName)) {
    if (functions.empty() || defaultFunctionName.empty()) return &model;
    for (const auto& f : functions) {
      if (f.name == defaultFunctionName) return &f.description;
    }
    return &model;
  }
  for (const auto& f : functions) {
    if (f.name == *name) return &f.description;
  }
  return nullptr;
}

Container readContainer(std::span<const std::byte> bytes) {
  Container container;
  if (bytes.size() < 0x20) corrupt("coremldata.bin is truncated (" + std::to_string(bytes.size()) + " bytes)");
  container.modelType = readLE<std::uint32_t>(bytes, 0);
  if (container.modelType != kProgramModelType) return container;
  // The header: at 0x1C a 64-bit length and the kind's name after it
  // ("generic"); the format version in the byte after the name, the
  // payload's 64-bit length 0x20 bytes after the name and the payload 0x28
  // bytes after it.
  constexpr std::size_t kNameAt = 0x24;
  const auto nameLength = bytes.size() < kNameAt ? std::uint64_t{0} : readLE<std::uint64_t>(bytes, 0x1C);
  if (bytes.size() < kNameAt || nameLength > 256 || bytes.size() < kNameAt + nameLength + 0x28) {
    corrupt("coremldata.bin has an unreadable header");
  }
  const auto* name = reinterpret_cast<const char*>(bytes.data() + kNameAt);
  container.kind.assign(name, static_cast<std::size_t>(nameLength));
  const std::size_t nameEnd = kNameAt + static_cast<std::size_t>(nameLength);
  container.formatVersion = std::to_integer<int>(bytes[nameEnd]);
  const auto payloadLength = readLE<std::uint64_t>(bytes, nameEnd + 0x20);
  const std::size_t payloadAt = nameEnd + 0x28;
  if (payloadLength > bytes.size() - payloadAt) {
    corrupt("coremldata.bin: the description's length runs past the end of the file");
  }
  WireReader reader(bytes.subspan(payloadAt, static_cast<std::size_t>(payloadLength)));
  BundleDescription description;
  description.formatVersion = container.formatVersion;
  Field f;
  while (reader.next(f)) {
    switch (f.number) {
      case 1:
        description.model.inputs.push_back(readFeature(reader.nested(f)));
        container.hasInputs = true;
        break;
      case 10:
        description.model.outputs.push_back(readFeature(reader.nested(f)));
        container.hasOutputs = true;
        break;
      case 13: description.model.states.push_back(readFeature(reader.nested(f))); break;
      case 20: {
        FunctionDescription function;
        WireReader fn = reader.nested(f);
        Field g;
        while (fn.next(g)) {
          switch (g.number) {
            case 1: function.name = WireReader::text(g); break;
            case 2: function.description.inputs.push_back(readFeature(fn.nested(g))); break;
            case 3: function.description.outputs.push_back(readFeature(fn.nested(g))); break;
            case 6: function.description.states.push_back(readFeature(fn.nested(g))); break;
            default: break;
          }
        }
        description.functions.push_back(std::move(function));
        container.hasFunctions = true;
        break;
      }
      case 21: description.defaultFunctionName = WireReader::text(f); break;
      case 100: readMetadata(reader.nested(f), description.model); break;
      default: break;
    }
  }
  for (auto& function : description.functions) {
    function.description.metadata = description.model.metadata;
    function.description.creatorDefinedMetadata = description.model.creatorDefinedMetadata;
  }
  container.description = std::move(description);
  return container;
}

// ---- metadata.json ----

namespace {

using nlohmann::json;

std::string stringField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<std::vector<std::int64_t>> parseNested(const std::string& text, const std::string& what) {
  std::vector<std::vector<std::int64_t>> out;
  const json value = platform::sys::parseJsonOrDiscarded(text);
  if (!value.is_array()) corrupt("metadata.json: " + what + " \"" + text + "\" is not a list");
  for (const auto& row : value) {
    if (!row.is_array()) corrupt("metadata.json: " + what + " \"" + text + "\" is not a list of lists");
    std::vector<std::int64_t> r;
    for (const auto& v : row) {
      if (!v.is_number_integer()) corrupt("metadata.json: " + what + " \"" + text + "\" holds a non-integer");
      r.push_back(v.get<std::int64_t>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Shape parseShape(const std::string& text, const std::string& feature) {
  const json value = platform::sys::parseJsonOrDiscarded(text);
  if (!value.is_array()) corrupt("metadata.json: the shape of '" + feature + "' is not a list");
  Shape shape;
  for (const auto& v : value) {
    if (!v.is_number_integer()) corrupt("metadata.json: the shape of '" + feature + "' holds a non-integer");
    shape.push_back(v.get<std::int64_t>());
  }
  return shape;
}

FeatureDescription readSchemaEntry(const json& entry) {
  if (!entry.is_object()) corrupt("metadata.json: a schema entry is not an object");
  FeatureDescription feature;
  feature.name = stringField(entry, "name");
  if (feature.name.empty()) corrupt("metadata.json: a schema entry has no name");
  feature.isOptional = stringField(entry, "isOptional") == "1";
  const std::string type = stringField(entry, "type");
  if (type == "Int64") {
    feature.type = FeatureType::int64;
    return feature;
  }
  if (type == "Double") {
    feature.type = FeatureType::double_;
    return feature;
  }
  if (type == "String") {
    feature.type = FeatureType::string;
    return feature;
  }
  if (type == "Dictionary") {
    feature.type = FeatureType::dictionary;
    return feature;
  }
  if (type != "MultiArray" && type != "State") unsupported("feature '" + feature.name + "' of type \"" + type + "\"");
  feature.type = FeatureType::multiArray;
  MultiArrayConstraint constraint;
  const std::string dataType = stringField(entry, "dataType");
  if (dataType == "Float16") constraint.dataType = DataType::float16;
  else if (dataType == "Float32") constraint.dataType = DataType::float32;
  else if (dataType == "Double" || dataType == "Float64") constraint.dataType = DataType::float64;
  else if (dataType == "Int32") constraint.dataType = DataType::int32;
  else unsupported("feature '" + feature.name + "' of data type \"" + dataType + "\"");
  const std::string shape = stringField(entry, "shape");
  if (!shape.empty()) constraint.shape = parseShape(shape, feature.name);
  if (const std::string ranges = stringField(entry, "shapeRange"); !ranges.empty()) {
    constraint.shapeConstraint.type = ShapeConstraint::Type::range;
    for (const auto& r : parseNested(ranges, "shapeRange")) {
      if (r.size() != 2) corrupt("metadata.json: shapeRange \"" + ranges + "\" holds a range that is not a pair");
      constraint.shapeConstraint.sizeRangeForDimension.push_back({r[0], r[1]});
    }
  } else if (const std::string shapes = stringField(entry, "enumeratedShapes"); !shapes.empty()) {
    constraint.shapeConstraint.type = ShapeConstraint::Type::enumerated;
    for (auto& s : parseNested(shapes, "enumeratedShapes")) constraint.shapeConstraint.enumeratedShapes.push_back(std::move(s));
  }
  feature.multiArrayConstraint = constraint;
  return feature;
}

std::vector<FeatureDescription> readSchema(const json& object, const char* key) {
  std::vector<FeatureDescription> features;
  const auto it = object.find(key);
  if (it == object.end()) return features;
  if (!it->is_array()) corrupt(std::string("metadata.json: ") + key + " is not a list");
  for (const auto& entry : *it) features.push_back(readSchemaEntry(entry));
  return features;
}

}  // namespace

BundleDescription readMetadataJson(std::string_view text) {
  const json document = platform::sys::parseJsonOrDiscarded(text);
  if (document.is_discarded()) corrupt("metadata.json is not valid JSON");
  const json* object = &document;
  if (document.is_array()) {
    if (document.empty()) corrupt("metadata.json holds an empty list");
    object = &document[0];
  }
  if (!object->is_object()) corrupt("metadata.json does not hold an object");
  BundleDescription description;
  description.model.inputs = readSchema(*object, "inputSchema");
  description.model.outputs = readSchema(*object, "outputSchema");
  description.model.states = readSchema(*object, "stateSchema");
  if (const auto it = object->find(kMetadataFormatVersionKey); it != object->end() && it->is_number_integer()) {
    description.formatVersion = it->get<int>();
  }
  if (const auto it = object->find("userDefinedMetadata"); it != object->end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) description.model.creatorDefinedMetadata[key] = value.get<std::string>();
    }
  }
  for (const auto& [key, name] : {std::pair{"shortDescription", "description"}, std::pair{"author", "author"},
                                  std::pair{"license", "license"}, std::pair{"version", "version"}}) {
    if (const std::string value = stringField(*object, key); !value.empty()) description.model.metadata[name] = value;
  }
  description.defaultFunctionName = stringField(*object, "defaultFunctionName");
  if (const auto it = object->find("functions"); it != object->end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) corrupt("metadata.json: a function entry is not an object");
      FunctionDescription function;
      function.name = stringField(entry, "name");
      function.description.inputs = readSchema(entry, "inputSchema");
      function.description.outputs = readSchema(entry, "outputSchema");
      function.description.states = readSchema(entry, "stateSchema");
      function.description.metadata = description.model.metadata;
      function.description.creatorDefinedMetadata = description.model.creatorDefinedMetadata;
      description.functions.push_back(std::move(function));
    }
  }
  return description;
}

// ---- from the program text ----

namespace {

Shape shapeFromConstant(const Constant* c) {
  Shape shape;
  if (c == nullptr || c->kind != Constant::Kind::tensor) return shape;
  const ElementType type = c->tensor.elementType();
  if (!isSignedInteger(type) && !isUnsignedInteger(type)) corrupt("a shape in FlexibleShapeInformation is not integral");
  for (std::int64_t i = 0; i < c->tensor.count(); ++i) {
    // Integers up to 2^53 are exact as doubles; bigger ones are no size.
    const double v = c->tensor.valueAsDouble(i);
    if (!(v >= -9.0e15 && v <= 9.0e15)) corrupt("a size in FlexibleShapeInformation is out of range");
    shape.push_back(static_cast<std::int64_t>(v));
  }
  return shape;
}

// FlexibleShapeInformation: a tuple of (kind, per-input table) pairs.
const Constant* flexibleEntry(const Function& function, std::string_view kind) {
  const Constant* info = function.attribute("FlexibleShapeInformation");
  if (info == nullptr || info->kind != Constant::Kind::tuple) return nullptr;
  for (const auto& pair : info->elements) {
    if (pair.kind != Constant::Kind::tuple || pair.elements.size() != 2) continue;
    const auto name = pair.elements[0].tensor.scalarString();
    if (name && *name == kind) return &pair.elements[1];
  }
  return nullptr;
}

FeatureDescription describeValue(const Function& function, ValueId id, bool isInput) {
  const ValueInfo& value = function.value(id);
  const Type& type = value.type.kind == Type::Kind::state ? value.type.members.at(0) : value.type;
  if (type.kind != Type::Kind::tensor) unsupported("feature '" + value.name + "' of type " + toString(value.type));
  const auto dataType = toDataType(type.elementType);
  if (!dataType) unsupported("feature '" + value.name + "' of element type " + std::string(toString(type.elementType)));
  MultiArrayConstraint constraint;
  constraint.dataType = *dataType;
  if (type.hasFixedShape()) {
    constraint.shape = type.dimensions();
  } else if (isInput) {
    if (const Constant* defaults = flexibleEntry(function, "DefaultShapes")) {
      constraint.shape = shapeFromConstant(defaults->find(value.name));
    }
    if (const Constant* ranges = flexibleEntry(function, "RangeDims"); ranges && ranges->find(value.name)) {
      constraint.shapeConstraint.type = ShapeConstraint::Type::range;
      for (const auto& r : ranges->find(value.name)->elements) {
        const Shape bounds = shapeFromConstant(&r);
        if (bounds.size() != 2) corrupt("the range of input '" + value.name + "' is not a pair of bounds");
        constraint.shapeConstraint.sizeRangeForDimension.push_back({bounds[0], bounds[1]});
      }
    } else if (const Constant* enumerated = flexibleEntry(function, "EnumeratedShapes")) {
      for (const auto& table : enumerated->values) {
        if (const Constant* shape = table.find(value.name)) {
          constraint.shapeConstraint.enumeratedShapes.push_back(shapeFromConstant(shape));
        }
      }
      if (!constraint.shapeConstraint.enumeratedShapes.empty()) {
        constraint.shapeConstraint.type = ShapeConstraint::Type::enumerated;
      }
    }
  }
  return FeatureDescription::array(value.name, constraint.shape, constraint.dataType, constraint.shapeConstraint);
}

}  // namespace

ModelDescription describeFunction(const Function& function) {
  ModelDescription description;
  for (const ValueId id : function.body.inputs) {
    FeatureDescription feature = describeValue(function, id, true);
    if (function.value(id).type.kind == Type::Kind::state) {
      description.states.push_back(std::move(feature));
    } else {
      description.inputs.push_back(std::move(feature));
    }
  }
  for (const ValueId id : function.body.outputs) description.outputs.push_back(describeValue(function, id, false));
  return description;
}

BundleDescription describeProgram(const Program& program) {
  BundleDescription description;
  for (const auto& function : program.functions) {
    description.functions.push_back({function.name, describeFunction(function)});
  }
  if (program.functions.size() == 1) {
    description.model = description.functions[0].description;
    description.defaultFunctionName = program.functions[0].name;
    description.functions.clear();
  } else if (const Function* main = program.function("main")) {
    description.model = describeFunction(*main);
    description.defaultFunctionName = "main";
  } else if (!program.functions.empty()) {
    description.model = description.functions[0].description;
    description.defaultFunctionName = program.functions[0].name;
  }
  return description;
}

}  // namespace platform::ml::program
