#include "test_support/ml/described_bundle.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "test_support/ml/bundle_writer.h"

namespace test_support::ml {

namespace {

using nlohmann::json;

ElementType elementType(const json& name) {
  const auto type = prog::elementTypeFromString(name.get<std::string>());
  if (!type) throw std::runtime_error("described bundle: unknown element type " + platform::sys::dumpJson(name));
  return *type;
}

TensorSpec spec(const json& j) {
  return {elementType(j.at("type")), j.at("shape").get<std::vector<std::int64_t>>()};
}

Arg argument(const json& a) {
  if (a.contains("v")) return Arg::value(a["v"].get<std::string>());
  if (a.contains("i32")) return Arg::int32(a["i32"].get<std::int32_t>());
  if (a.contains("f32")) return Arg::fp32(a["f32"].get<float>());
  if (a.contains("b")) return Arg::boolean(a["b"].get<bool>());
  if (a.contains("s")) return Arg::string(a["s"].get<std::string>());
  if (a.contains("t")) return Arg::tensor(spec(a["t"]), a["t"].at("values").get<std::vector<double>>());
  if (a.contains("list")) {
    std::vector<Arg> items;
    for (const auto& item : a["list"]) items.push_back(argument(item));
    return Arg::list(std::move(items));
  }
  throw std::runtime_error("described bundle: unknown argument " + platform::sys::dumpJson(a));
}

}  // namespace

std::filesystem::path writeDescribedBundle(const std::filesystem::path& descriptionJson,
                                           const std::filesystem::path& directory) {
  const json d = platform::sys::parseJson(platform::sys::readFile(descriptionJson));
  const std::string weightText = platform::sys::readFile(descriptionJson.parent_path() / d.at("weights").get<std::string>());
  const std::size_t floats = weightText.size() / sizeof(float);

  BundleWriter writer;
  FunctionWriter& f = writer.function("main", "ios17");
  for (const auto& input : d.at("inputs")) f.input(input.at("name").get<std::string>(), spec(input));
  for (const auto& c : d.at("constants")) {
    const auto offset = c.at("offset").get<std::size_t>();
    const auto count = c.at("count").get<std::size_t>();
    if (offset > floats || count > floats - offset)
      throw std::runtime_error("described bundle: constant " + platform::sys::dumpJson(c.at("name")) +
                               " runs past the weight file");
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, weightText.data() + (offset + i) * sizeof(float), sizeof v);
      values[i] = v;
    }
    f.constant(c.at("name").get<std::string>(), spec(c), values);
  }
  for (const auto& op : d.at("operations")) {
    Named arguments;
    for (const auto& [name, a] : op.at("args").items()) arguments.emplace_back(name, argument(a));
    Results results;
    for (const auto& r : op.at("results")) results.emplace_back(r.at("name").get<std::string>(), spec(r));
    f.operation(op.at("type").get<std::string>(), arguments, results);
  }
  for (const auto& output : d.at("outputs")) f.output(output.get<std::string>());
  return writer.write(directory, d.at("name").get<std::string>());
}

}  // namespace test_support::ml
