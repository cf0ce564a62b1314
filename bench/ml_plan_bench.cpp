// The ML-program runtime on Parakeet-shaped networks written by the test
// bundle writer with random weights at the real sizes: a 17-layer
// FastConformer-like encoder of 512 channels on the 188 frames of 15 s of
// audio (after subsampling; the layers share one set of weights, which keeps
// the bundle small and costs the same arithmetic), a 640-unit LSTM predictor
// step, and a joint of 640 -> 1025 tokens + 5 durations; plus the overhead of
// one prediction of a tiny model. bench/ml_plan_peer.py runs this and the
// same networks in PyTorch in one run.
//
//   ml_plan_bench [--quick] [--benchmark_filter=...]   (threads: the cores it may use, e.g. taskset -c 0)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/model.h"
#include "platform/sys/system_stats.h"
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

constexpr std::int64_t kFrames = 188, kModel = 512, kFeedForward = 2048, kHeads = 8, kLayers = 17, kKernel = 9;
constexpr std::int64_t kHidden = 640, kVocabulary = 1025, kDurations = 5;
constexpr auto fp32 = ElementType::fp32;

std::vector<float> randomValues(std::size_t n, float scale, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = uniform(generator);
  return v;
}

Arg ints(const std::vector<double>& values) {
  return Arg::tensor({ElementType::int32, {static_cast<std::int64_t>(values.size())}}, values);
}

class EncoderWriter {
 public:
  explicit EncoderWriter(tml::FunctionWriter& f) : f_(f) {}

  void weights() {
    unsigned seed = 1;
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float scale) {
      std::size_t n = 1;
      for (auto d : shape) n *= static_cast<std::size_t>(d);
      f_.constant(name, {fp32, shape}, randomValues(n, scale, seed++), tml::Storage::blob);
    };
    for (const char* ff : {"ff1", "ff2"}) {
      add(std::string(ff) + "_w1", {kFeedForward, kModel}, 0.04f);
      add(std::string(ff) + "_b1", {kFeedForward}, 0.01f);
      add(std::string(ff) + "_w2", {kModel, kFeedForward}, 0.02f);
      add(std::string(ff) + "_b2", {kModel}, 0.01f);
    }
    for (const char* p : {"q", "k", "v", "o"}) {
      add(std::string("att_w") + p, {kModel, kModel}, 0.04f);
      add(std::string("att_b") + p, {kModel}, 0.01f);
    }
    add("pw1_w", {2 * kModel, kModel, 1}, 0.04f);
    add("pw1_b", {2 * kModel}, 0.01f);
    add("dw_w", {kModel, 1, kKernel}, 0.3f);
    add("dw_b", {kModel}, 0.01f);
    add("pw2_w", {kModel, kModel, 1}, 0.04f);
    add("pw2_b", {kModel}, 0.01f);
    add("bn_mean", {kModel}, 0.1f);
    f_.constant("bn_var", {fp32, {kModel}}, std::vector<double>(kModel, 1.0), tml::Storage::blob);
    f_.constant("ones", {fp32, {kModel}}, std::vector<double>(kModel, 1.0), tml::Storage::blob);
    f_.constant("zeros", {fp32, {kModel}}, std::vector<double>(kModel, 0.0), tml::Storage::blob);
  }

  // Returns the name of the layer's output.
  std::string layer(int l, std::string x) {
    std::string p = "l";
    p += std::to_string(l);
    p += '_';
    x = feedForward(p + "ff1_", "ff1", x);
    x = attention(p + "att_", x);
    x = convolution(p + "conv_", x);
    x = feedForward(p + "ff2_", "ff2", x);
    return norm(p + "out", x);
  }

 private:
  tml::TensorSpec sequence(std::int64_t width) const { return {fp32, {1, kFrames, width}}; }
  tml::TensorSpec channels(std::int64_t count) const { return {fp32, {1, count, kFrames}}; }

  std::string op(const std::string& type, const tml::Named& args, const std::string& out, const tml::TensorSpec& spec) {
    f_.operation(type, args, {{out, spec}});
    return out;
  }

  std::string norm(const std::string& out, const std::string& x) {
    return op("layer_norm",
              {{"x", Arg::value(x)}, {"axes", ints({-1})}, {"gamma", Arg::value("ones")}, {"beta", Arg::value("zeros")},
               {"epsilon", Arg::fp32(1e-5f)}},
              out, sequence(kModel));
  }

  std::string feedForward(const std::string& p, const std::string& w, const std::string& x) {
    const std::string a = norm(p + "ln", x);
    const std::string h = op("linear", {{"x", Arg::value(a)}, {"weight", Arg::value(w + "_w1")}, {"bias", Arg::value(w + "_b1")}},
                             p + "h", sequence(kFeedForward));
    const std::string s = op("silu", {{"x", Arg::value(h)}}, p + "s", sequence(kFeedForward));
    const std::string o = op("linear", {{"x", Arg::value(s)}, {"weight", Arg::value(w + "_w2")}, {"bias", Arg::value(w + "_b2")}},
                             p + "o", sequence(kModel));
    const std::string half = op("mul", {{"x", Arg::value(o)}, {"y", Arg::fp32(0.5f)}}, p + "half", sequence(kModel));
    return op("add", {{"x", Arg::value(x)}, {"y", Arg::value(half)}}, p + "res", sequence(kModel));
  }

  std::string attention(const std::string& p, const std::string& x) {
    const std::string a = norm(p + "ln", x);
    const std::int64_t dh = kModel / kHeads;
    std::string heads[3];
    const char* names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
      const std::string n = names[i];
      const std::string proj = op("linear",
                                  {{"x", Arg::value(a)}, {"weight", Arg::value("att_w" + n)}, {"bias", Arg::value("att_b" + n)}},
                                  p + n, sequence(kModel));
      const std::string split = op("reshape", {{"x", Arg::value(proj)}, {"shape", ints({1, kFrames, kHeads, dh})}},
                                   p + n + "4", {fp32, {1, kFrames, kHeads, dh}});
      heads[i] = op("transpose", {{"x", Arg::value(split)}, {"perm", ints({0, 2, 1, 3})}}, p + n + "t",
                    {fp32, {1, kHeads, kFrames, dh}});
    }
    const std::string scores = op("matmul",
                                  {{"x", Arg::value(heads[0])}, {"y", Arg::value(heads[1])},
                                   {"transpose_x", Arg::boolean(false)}, {"transpose_y", Arg::boolean(true)}},
                                  p + "scores", {fp32, {1, kHeads, kFrames, kFrames}});
    const std::string scaled = op("mul", {{"x", Arg::value(scores)}, {"y", Arg::fp32(0.125f)}}, p + "scaled",
                                  {fp32, {1, kHeads, kFrames, kFrames}});
    const std::string weights = op("softmax", {{"x", Arg::value(scaled)}, {"axis", Arg::int32(-1)}}, p + "weights",
                                   {fp32, {1, kHeads, kFrames, kFrames}});
    const std::string context = op("matmul",
                                   {{"x", Arg::value(weights)}, {"y", Arg::value(heads[2])},
                                    {"transpose_x", Arg::boolean(false)}, {"transpose_y", Arg::boolean(false)}},
                                   p + "context", {fp32, {1, kHeads, kFrames, dh}});
    const std::string back = op("transpose", {{"x", Arg::value(context)}, {"perm", ints({0, 2, 1, 3})}}, p + "back",
                                {fp32, {1, kFrames, kHeads, dh}});
    const std::string merged = op("reshape", {{"x", Arg::value(back)}, {"shape", ints({1, kFrames, kModel})}},
                                  p + "merged", sequence(kModel));
    const std::string out = op("linear",
                               {{"x", Arg::value(merged)}, {"weight", Arg::value("att_wo")}, {"bias", Arg::value("att_bo")}},
                               p + "out", sequence(kModel));
    return op("add", {{"x", Arg::value(x)}, {"y", Arg::value(out)}}, p + "res", sequence(kModel));
  }

  std::string convolution(const std::string& p, const std::string& x) {
    const std::string a = norm(p + "ln", x);
    const std::string t = op("transpose", {{"x", Arg::value(a)}, {"perm", ints({0, 2, 1})}}, p + "t", channels(kModel));
    const std::string pw1 = op("conv", {{"x", Arg::value(t)}, {"weight", Arg::value("pw1_w")}, {"bias", Arg::value("pw1_b")}},
                               p + "pw1", channels(2 * kModel));
    f_.operation("split", {{"x", Arg::value(pw1)}, {"num_splits", Arg::int32(2)}, {"axis", Arg::int32(1)}},
                 {{p + "ga", channels(kModel)}, {p + "gb", channels(kModel)}});
    const std::string gate = op("sigmoid", {{"x", Arg::value(p + "gb")}}, p + "gate", channels(kModel));
    const std::string glu = op("mul", {{"x", Arg::value(p + "ga")}, {"y", Arg::value(gate)}}, p + "glu", channels(kModel));
    const std::string dw = op("conv",
                              {{"x", Arg::value(glu)}, {"weight", Arg::value("dw_w")}, {"bias", Arg::value("dw_b")},
                               {"pad_type", Arg::string("same")}, {"groups", Arg::int32(static_cast<std::int32_t>(kModel))}},
                              p + "dw", channels(kModel));
    const std::string bn = op("batch_norm",
                              {{"x", Arg::value(dw)}, {"mean", Arg::value("bn_mean")}, {"variance", Arg::value("bn_var")},
                               {"gamma", Arg::value("ones")}, {"beta", Arg::value("zeros")}, {"epsilon", Arg::fp32(1e-5f)}},
                              p + "bn", channels(kModel));
    const std::string act = op("silu", {{"x", Arg::value(bn)}}, p + "act", channels(kModel));
    const std::string pw2 = op("conv", {{"x", Arg::value(act)}, {"weight", Arg::value("pw2_w")}, {"bias", Arg::value("pw2_b")}},
                               p + "pw2", channels(kModel));
    const std::string back = op("transpose", {{"x", Arg::value(pw2)}, {"perm", ints({0, 2, 1})}}, p + "back", sequence(kModel));
    return op("add", {{"x", Arg::value(x)}, {"y", Arg::value(back)}}, p + "res", sequence(kModel));
  }

  tml::FunctionWriter& f_;
};

const test_support::TemporaryDirectory& folder() {
  static const test_support::TemporaryDirectory tmp;
  return tmp;
}

const Model& encoder() {
  static const Model model = [] {
    tml::BundleWriter w;
    auto& f = w.function("main");
    f.input("features", {fp32, {1, kFrames, kModel}});
    EncoderWriter e(f);
    e.weights();
    std::string x = "features";
    for (int l = 0; l < kLayers; ++l) x = e.layer(l, x);
    f.output(x);
    return Model::load(w.write(folder().path(), "Encoder.mlmodelc"));
  }();
  return model;
}

const Model& predictor() {
  static const Model model = [] {
    tml::BundleWriter w;
    auto& f = w.function("main");
    f.input("token", {ElementType::int32, {1, 1}})
        .input("h_in", {fp32, {1, kHidden}})
        .input("c_in", {fp32, {1, kHidden}})
        .constant("embedding", {fp32, {kVocabulary, kHidden}}, randomValues(kVocabulary * kHidden, 0.1f, 11), tml::Storage::blob)
        .constant("w_ih", {fp32, {4 * kHidden, kHidden}}, randomValues(16 * kHidden * kHidden / 4, 0.04f, 12), tml::Storage::blob)
        .constant("w_hh", {fp32, {4 * kHidden, kHidden}}, randomValues(16 * kHidden * kHidden / 4, 0.04f, 13), tml::Storage::blob)
        .constant("bias", {fp32, {4 * kHidden}}, randomValues(4 * kHidden, 0.01f, 14), tml::Storage::blob)
        .operation("gather", {{"x", Arg::value("embedding")}, {"indices", Arg::value("token")}, {"axis", Arg::int32(0)}},
                   {{"embedded", {fp32, {1, 1, kHidden}}}})
        .operation("transpose", {{"x", Arg::value("embedded")}, {"perm", ints({1, 0, 2})}}, {{"seq", {fp32, {1, 1, kHidden}}}})
        .operation("lstm",
                   {{"x", Arg::value("seq")}, {"initial_h", Arg::value("h_in")}, {"initial_c", Arg::value("c_in")},
                    {"weight_ih", Arg::value("w_ih")}, {"weight_hh", Arg::value("w_hh")}, {"bias", Arg::value("bias")},
                    {"output_sequence", Arg::boolean(false)}, {"direction", Arg::string("forward")},
                    {"recurrent_activation", Arg::string("sigmoid")}, {"cell_activation", Arg::string("tanh")},
                    {"activation", Arg::string("tanh")}},
                   {{"decoder", {fp32, {1, 1, kHidden}}}, {"h_out", {fp32, {1, kHidden}}}, {"c_out", {fp32, {1, kHidden}}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return Model::load(w.write(folder().path(), "Predictor.mlmodelc"));
  }();
  return model;
}

const Model& joint() {
  static const Model model = [] {
    tml::BundleWriter w;
    auto& f = w.function("main");
    f.input("encoder_step", {fp32, {1, kHidden}})
        .input("decoder_step", {fp32, {1, kHidden}})
        .constant("w", {fp32, {kVocabulary + kDurations, kHidden}}, randomValues((kVocabulary + kDurations) * kHidden, 0.04f, 21),
                  tml::Storage::blob)
        .constant("b", {fp32, {kVocabulary + kDurations}}, randomValues(kVocabulary + kDurations, 0.01f, 22), tml::Storage::blob)
        .operation("add", {{"x", Arg::value("encoder_step")}, {"y", Arg::value("decoder_step")}}, {{"sum", {fp32, {1, kHidden}}}})
        .operation("relu", {{"x", Arg::value("sum")}}, {{"hidden", {fp32, {1, kHidden}}}})
        .operation("linear", {{"x", Arg::value("hidden")}, {"weight", Arg::value("w")}, {"bias", Arg::value("b")}},
                   {{"all", {fp32, {1, kVocabulary + kDurations}}}})
        .operation("split",
                   {{"x", Arg::value("all")}, {"split_sizes", ints({kVocabulary, kDurations})}, {"axis", Arg::int32(1)}},
                   {{"logits", {fp32, {1, kVocabulary}}}, {"durations", {fp32, {1, kDurations}}}})
        .output("logits")
        .output("durations");
    return Model::load(w.write(folder().path(), "Joint.mlmodelc"));
  }();
  return model;
}

MultiArray randomArray(const platform::ml::Shape& shape, unsigned seed) {
  MultiArray a = MultiArray::make(shape, DataType::float32);
  const auto values = randomValues(static_cast<std::size_t>(a.count()), 1.0f, seed);
  std::copy(values.begin(), values.end(), a.dataAs<float>());
  return a;
}

double megabytes(std::optional<std::uint64_t> bytes) { return static_cast<double>(bytes.value_or(0)) / (1024.0 * 1024.0); }

void BM_Encoder15s(benchmark::State& state) {
  const Model& model = encoder();
  const DictionaryFeatureProvider inputs{{"features", randomArray({1, kFrames, kModel}, 5)}};
  benchmark::DoNotOptimize(model.prediction(inputs));  // first call
  // Peak resident memory one call adds over what is resident before it (the
  // allocator's free memory handed back first, the high-water mark reset).
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = megabytes(platform::sys::currentResidentMemoryBytes());
  benchmark::DoNotOptimize(model.prediction(inputs));
  state.counters["peak_call_MB"] = megabytes(platform::sys::peakResidentMemoryBytes()) - before;
  state.counters["resident_MB"] = megabytes(platform::sys::currentResidentMemoryBytes());
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(inputs));
}

void BM_DecoderStep(benchmark::State& state) {
  const Model& p = predictor();
  const Model& j = joint();
  MultiArray token = MultiArray::make({1, 1}, DataType::int32);
  token.dataAs<std::int32_t>()[0] = 17;
  const DictionaryFeatureProvider predictorInputs{
      {"token", token}, {"h_in", randomArray({1, kHidden}, 6)}, {"c_in", randomArray({1, kHidden}, 7)}};
  const MultiArray encoderStep = randomArray({1, kHidden}, 8);
  for (auto _ : state) {
    const auto decoded = p.prediction(predictorInputs);
    const MultiArray decoder = MultiArray::view(decoded.multiArray("decoder"), 0, {1, kHidden}, {kHidden, 1});
    benchmark::DoNotOptimize(j.prediction(DictionaryFeatureProvider{{"encoder_step", encoderStep}, {"decoder_step", decoder}}));
  }
}

void BM_TinyPrediction(benchmark::State& state) {
  static const Model model = [] {
    tml::BundleWriter w;
    w.function("main")
        .input("x", {fp32, {1, 4}})
        .input("y", {fp32, {1, 4}})
        .operation("mul", {{"x", Arg::value("x")}, {"y", Arg::value("y")}}, {{"z", {fp32, {1, 4}}}})
        .output("z");
    return Model::load(w.write(folder().path(), "Tiny.mlmodelc"));
  }();
  const DictionaryFeatureProvider inputs{{"x", randomArray({1, 4}, 1)}, {"y", randomArray({1, 4}, 2)}};
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(inputs));
}

}  // namespace

// --quick times each case for a fraction of the usual time (same shapes), so
// that a comparison on a busy machine finishes in minutes.
int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  benchmark::RegisterBenchmark("BM_Encoder15s", BM_Encoder15s)->Unit(benchmark::kMillisecond)->MinTime(quick ? 0.3 : 2.0);
  auto* decoder = benchmark::RegisterBenchmark("BM_DecoderStep", BM_DecoderStep)->Unit(benchmark::kMicrosecond);
  auto* tiny = benchmark::RegisterBenchmark("BM_TinyPrediction", BM_TinyPrediction)->Unit(benchmark::kNanosecond);
  if (quick) {
    decoder->MinTime(0.1);
    tiny->MinTime(0.05);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
