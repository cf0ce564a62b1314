// The interpreter's operations against numpy (testdata/ml_interp/gen_goldens.py):
// each case becomes a one-operation program whose function inputs are the
// case's inputs and whose other arguments are literals in the program text.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/parser.h"
#include "platform/sys/json_text.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace {

using nlohmann::json;
using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::ml::TensorSpec;

struct Golden {
  ElementType type = ElementType::fp32;
  std::vector<std::int64_t> shape;
  std::vector<double> data;
};

double numberOf(const json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "nan") return std::nan("");
    return s == "inf" ? INFINITY : -INFINITY;
  }
  return v.get<double>();
}

Golden goldenOf(const json& j) {
  Golden g;
  const auto type = elementTypeFromString(j.at("dtype").get<std::string>());
  if (!type) throw std::runtime_error("unknown dtype " + platform::sys::dumpJson(j.at("dtype")));
  g.type = *type;
  g.shape = j.at("shape").get<std::vector<std::int64_t>>();
  for (const auto& v : j.at("data")) g.data.push_back(numberOf(v));
  return g;
}

TensorValue valueOf(const Golden& g) {
  TensorValue v = TensorValue::allocate(g.type, Dims(g.shape));
  if (detail::isFloatType(g.type)) {
    const std::vector<float> floats(g.data.begin(), g.data.end());
    if (!floats.empty()) detail::floatStorer(g.type)(floats.data(), v.data, 0, floats.size());
  } else {
    std::vector<std::int64_t> ints;
    for (const double d : g.data) ints.push_back(static_cast<std::int64_t>(d));
    if (!ints.empty()) detail::intStorer(g.type)(ints.data(), v.data, 0, ints.size());
  }
  return v;
}

Arg argOf(const json& j) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    return s.starts_with("@") ? Arg::value(s.substr(1)) : Arg::string(s);
  }
  if (j.is_array()) {
    std::vector<Arg> items;
    for (const auto& item : j) items.push_back(argOf(item));
    return Arg::list(std::move(items));
  }
  const Golden g = goldenOf(j);
  return Arg::tensor(TensorSpec{g.type, g.shape}, g.data);
}

// Runs every case of a family; returns the number that ran.
int runFamily(const std::string& family) {
  const std::string path = std::string(KV_INTERP_GOLDENS) + "/" + family + ".json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const json cases = json::parse(in);
  int ran = 0;
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(family + ": " + name);
    BundleWriter writer;
    auto& f = writer.function("main", c.value("opset", std::string("ios18")));
    std::vector<TensorValue> inputs;
    for (const auto& input : c.at("inputs")) {
      const Golden g = goldenOf(input);
      f.input(input.at("name").get<std::string>(), TensorSpec{g.type, g.shape});
      inputs.push_back(valueOf(g));
    }
    test_support::ml::Named args;
    for (const auto& [key, value] : c.at("args").items()) args.emplace_back(key, argOf(value));
    std::vector<Golden> expected;
    test_support::ml::Results results;
    for (const auto& output : c.at("outputs")) {
      expected.push_back(goldenOf(output));
      results.emplace_back("out" + std::to_string(results.size()),
                           TensorSpec{expected.back().type, expected.back().shape});
    }
    f.operation(c.at("op").get<std::string>(), args, results);
    for (const auto& r : results) f.output(r.first);

    std::vector<TensorValue> outputs;
    try {
      const auto program = std::make_shared<const Program>(parseProgram(writer.programText()));
      outputs = ExecutableFunction::compile(program, "main")->run(std::move(inputs));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << writer.programText();
      continue;
    }
    ++ran;
    const double rtol = c.value("rtol", 0.0), atol = c.value("atol", 0.0);
    EXPECT_EQ(outputs.size(), expected.size());
    for (std::size_t k = 0; k < outputs.size() && k < expected.size(); ++k) {
      const TensorValue& actual = outputs[k];
      const Golden& e = expected[k];
      EXPECT_EQ(actual.type, e.type) << "output " << k;
      if (actual.shape.vector() != e.shape) {
        ADD_FAILURE() << "output " << k << " has shape " << dimsText(actual.shape);
        continue;
      }
      int mismatches = 0;
      for (std::size_t i = 0; i < e.data.size() && mismatches < 5; ++i) {
        const double want = e.data[i];
        const double got = actual.number(static_cast<std::int64_t>(i));
        const bool ok = std::isnan(want) ? std::isnan(got)
                        : std::isinf(want) ? got == want
                                           : std::fabs(got - want) <= atol + rtol * std::fabs(want);
        if (!ok) {
          ++mismatches;
          ADD_FAILURE() << "output " << k << " element " << i << ": got " << got << ", want " << want;
        }
      }
    }
  }
  return ran;
}

class InterpreterGoldenTest : public testing::TestWithParam<const char*> {};

TEST_P(InterpreterGoldenTest, MatchesNumpy) { EXPECT_GT(runFamily(GetParam()), 0); }

INSTANTIATE_TEST_SUITE_P(Families, InterpreterGoldenTest,
                         testing::Values("elementwise", "activation", "reduction", "tensor", "indexing"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace platform::ml::program
