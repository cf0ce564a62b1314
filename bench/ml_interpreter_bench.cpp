// The ML-program interpreter: the cost of one prediction of a tiny model
// through the layer (the runtime's own overhead), and the elementwise paths
// on a large tensor in fp32 and fp16.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/ml/model.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

namespace {

namespace tml = test_support::ml;
using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using tml::Arg;
using tml::ElementType;

// x op y over [rows, columns] with y broadcast as one row when `rowBroadcast`.
Model binaryModel(const test_support::TemporaryDirectory& tmp, const std::string& op, ElementType type, std::int64_t rows,
                  std::int64_t columns, bool rowBroadcast) {
  tml::BundleWriter w;
  w.function("main")
      .input("x", {type, {rows, columns}})
      .input("y", {type, {rowBroadcast ? 1 : rows, columns}})
      .operation(op, {{"x", Arg::value("x")}, {"y", Arg::value("y")}}, {{"z", {type, {rows, columns}}}})
      .output("z");
  const std::string name = op + std::to_string(rows) + "x" + std::to_string(columns) + (rowBroadcast ? "b" : "") +
                           std::string(platform::ml::program::toString(type)) + ".mlmodelc";
  return Model::load(w.write(tmp.path(), name));
}

void run(benchmark::State& state, ElementType type, std::int64_t rows, std::int64_t columns, bool rowBroadcast) {
  test_support::TemporaryDirectory tmp;
  const Model model = binaryModel(tmp, "mul", type, rows, columns, rowBroadcast);
  const DataType layerType = type == ElementType::fp16 ? DataType::float16 : DataType::float32;
  const DictionaryFeatureProvider inputs{{"x", MultiArray::make({rows, columns}, layerType)},
                                         {"y", MultiArray::make({rowBroadcast ? 1 : rows, columns}, layerType)}};
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(inputs));
  state.SetItemsProcessed(state.iterations() * rows * columns);
}

void BM_TinyPrediction(benchmark::State& state) { run(state, ElementType::fp32, 1, 4, false); }
void BM_MulFp32(benchmark::State& state) { run(state, ElementType::fp32, 1024, 1024, false); }
void BM_MulFp32RowBroadcast(benchmark::State& state) { run(state, ElementType::fp32, 1024, 1024, true); }
void BM_MulFp16(benchmark::State& state) { run(state, ElementType::fp16, 1024, 1024, false); }

BENCHMARK(BM_TinyPrediction);
BENCHMARK(BM_MulFp32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MulFp32RowBroadcast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MulFp16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
