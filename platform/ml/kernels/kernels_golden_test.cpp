// Kernels against golden outputs of PyTorch and numpy
// (testdata/ml_kernels/gen_goldens.py), once with a single-thread pool and
// once with several threads so both the serial and the split paths run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/normalization.h"
#include "platform/ml/kernels/pooling.h"
#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/kernels/resize.h"

namespace platform::ml::kernels {
namespace {

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class Golden {
 public:
  explicit Golden(const std::string& family) {
    const std::string path = std::string(KV_KERNEL_GOLDENS) + "/" + family + ".bin";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    char magic[4];
    in.read(magic, 4);
    if (std::memcmp(magic, "KVG1", 4) != 0) throw std::runtime_error("bad golden " + path);
    const std::uint32_t count = read<std::uint32_t>(in);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name(read<std::uint32_t>(in), '\0');
      in.read(name.data(), static_cast<std::streamsize>(name.size()));
      Tensor t;
      t.shape.resize(read<std::uint32_t>(in));
      std::size_t elements = 1;
      for (auto& d : t.shape) elements *= static_cast<std::size_t>(d = read<std::int64_t>(in));
      t.data.resize(elements);
      in.read(reinterpret_cast<char*>(t.data.data()),
              static_cast<std::streamsize>(elements * sizeof(float)));
      if (!in) throw std::runtime_error("truncated golden " + path);
      const std::string caseName = name.substr(0, name.find('/'));
      if (cases_.empty() || cases_.back() != caseName) cases_.push_back(caseName);
      tensors_[name] = std::move(t);
    }
  }

  const std::vector<std::string>& cases() const { return cases_; }
  bool has(const std::string& c, const std::string& n) const {
    return tensors_.count(c + "/" + n) != 0;
  }
  const Tensor& operator()(const std::string& c, const std::string& n) const {
    auto it = tensors_.find(c + "/" + n);
    if (it == tensors_.end()) throw std::runtime_error("missing golden tensor " + c + "/" + n);
    return it->second;
  }
  const float* data(const std::string& c, const std::string& n) const {
    return has(c, n) ? (*this)(c, n).data.data() : nullptr;
  }
  std::vector<std::int64_t> ints(const std::string& c) const {
    std::vector<std::int64_t> v;
    for (float f : (*this)(c, "params").data) v.push_back(static_cast<std::int64_t>(f));
    return v;
  }

 private:
  template <typename T>
  static T read(std::ifstream& in) {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof(T));
    return v;
  }
  std::vector<std::string> cases_;
  std::map<std::string, Tensor> tensors_;
};

// |actual - expected| <= atol + rtol * |expected| everywhere; reports the
// worst element.
void expectClose(const std::vector<float>& actual, const Tensor& expected, double rtol,
                 double atol, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.data.size()) << label;
  double worst = 0.0;
  std::size_t where = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double e = expected.data[i];
    const double excess = std::abs(actual[i] - e) - (atol + rtol * std::abs(e));
    if (!(excess <= worst) || std::isnan(actual[i])) {
      worst = std::isnan(actual[i]) ? INFINITY : excess;
      where = i;
    }
  }
  EXPECT_LE(worst, 0.0) << label << ": element " << where << " is " << actual[where]
                        << ", expected " << expected.data[where];
}

std::vector<float> output(std::size_t n) {
  return std::vector<float>(n, std::nanf(""));  // unwritten elements show up
}


// Scratch filled with NaN, so a kernel reading scratch it did not write fails.
struct Scratch {
  explicit Scratch(std::size_t n) : data(n, std::nanf("")) {}
  Workspace workspace() { return {data.data(), data.size()}; }
  std::vector<float> data;
};

class KernelGoldenTest : public ::testing::TestWithParam<unsigned> {
 protected:
  ThreadPool pool_{GetParam()};
};

PadType padType(std::int64_t code) {
  return static_cast<PadType>(code);  // valid, same, same_lower, custom
}

SmallShape take(const std::vector<std::int64_t>& p, std::size_t& at, std::size_t n) {
  SmallShape s;
  for (std::size_t i = 0; i < n; ++i) s.push(p[at++]);
  return s;
}

// Relative 1e-5 for fp32 with an absolute floor for sums that cancel;
// fp16-rounded cases compare after rounding to half at 1e-3.
TEST_P(KernelGoldenTest, Conv) {
  Golden g("conv");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    std::size_t at = 5;
    const std::size_t rank = static_cast<std::size_t>(p[4]);
    ConvParams params;
    params.groups = p[0];
    params.padType = padType(p[1]);
    params.activation = static_cast<Activation>(p[2]);
    params.strides = take(p, at, rank);
    params.dilations = take(p, at, rank);
    SmallShape pads = take(p, at, 2 * rank);
    if (params.padType == PadType::custom) params.pad = pads;
    const Tensor &x = g(c, "x"), &w = g(c, "w"), &y = g(c, "y");
    ASSERT_EQ(convOutputShape(x.shape, w.shape, params), y.shape) << c;
    Scratch scratch(convWorkspaceSize(x.shape, w.shape, params, pool_));
    auto out = output(y.data.size());
    conv(x.data.data(), x.shape, w.data.data(), w.shape, g.data(c, "b"), out.data(), params,
         scratch.workspace(), pool_);
    if (p[3]) {
      for (float& v : out) v = dsp::halfToFloat(dsp::floatToHalf(v));
      expectClose(out, y, 1e-3, 1e-3, c);
    } else {
      expectClose(out, y, 1e-5, 1e-5, c);
    }
  }
}

TEST_P(KernelGoldenTest, ConvTranspose) {
  Golden g("conv_transpose");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    const std::size_t rank = static_cast<std::size_t>(p[3]);
    std::size_t at = 4;
    ConvTransposeParams params;
    params.groups = p[0];
    params.padType = padType(p[1]);
    params.activation = static_cast<Activation>(p[2]);
    params.strides = take(p, at, rank);
    params.dilations = take(p, at, rank);
    SmallShape pads = take(p, at, 2 * rank);
    if (params.padType == PadType::custom) params.pad = pads;
    SmallShape outSpatial = take(p, at, rank);
    if (p[at]) params.outputShape = outSpatial;
    const Tensor &x = g(c, "x"), &w = g(c, "w"), &y = g(c, "y");
    ASSERT_EQ(convTransposeOutputShape(x.shape, w.shape, params), y.shape) << c;
    Scratch scratch(convTransposeWorkspaceSize(x.shape, w.shape, params, pool_));
    auto out = output(y.data.size());
    convTranspose(x.data.data(), x.shape, w.data.data(), w.shape, g.data(c, "b"), out.data(),
                  params, scratch.workspace(), pool_);
    expectClose(out, y, 1e-5, 1e-5, c);
  }
}

// Recurrences compound rounding over the steps: 1e-5 relative, 2e-6 absolute.
TEST_P(KernelGoldenTest, Recurrent) {
  Golden g("recurrent");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    const int kind = static_cast<int>(p[0]);
    const auto direction = static_cast<Direction>(p[1]);
    const bool outputSequence = p[2] != 0;
    const std::int64_t hidden = p[3];
    const Tensor& x = g(c, "x");
    const Tensor& expectedOut = g(c, "output");
    const Tensor& expectedH = g(c, "h");
    auto out = output(expectedOut.data.size());
    auto h = output(expectedH.data.size());
    if (kind == 0) {
      auto cell = output(expectedH.data.size());
      LstmParams params;
      params.direction = direction;
      params.outputSequence = outputSequence;
      if (g(c, "params").data[7] != 0.0f) params.clip = g(c, "params").data[7];
      LstmWeights fw{g.data(c, "fw_wih"), g.data(c, "fw_whh"), g.data(c, "fw_b"),
                     g.data(c, "fw_peephole")};
      LstmWeights bw{g.data(c, "bw_wih"), g.data(c, "bw_whh"), g.data(c, "bw_b"), nullptr};
      Scratch scratch(lstmWorkspaceSize(x.shape, hidden, pool_));
      lstm(x.data.data(), x.shape, hidden, g.data(c, "h0"), g.data(c, "c0"), fw, bw, params,
           out.data(), h.data(), cell.data(), scratch.workspace(), pool_);
      expectClose(cell, g(c, "c"), 1e-5, 2e-6, c + " cell");
    } else if (kind == 1) {
      GruParams params;
      params.direction = direction;
      params.outputSequence = outputSequence;
      params.resetAfter = p[6] != 0;
      GruWeights fw{g.data(c, "fw_wih"), g.data(c, "fw_whh"), g.data(c, "fw_b"), g.data(c, "fw_ib")};
      GruWeights bw{g.data(c, "bw_wih"), g.data(c, "bw_whh"), g.data(c, "bw_b"), g.data(c, "bw_ib")};
      Scratch scratch(gruWorkspaceSize(x.shape, hidden, pool_));
      gru(x.data.data(), x.shape, hidden, g.data(c, "h0"), fw, bw, params, out.data(), h.data(),
          scratch.workspace(), pool_);
    } else {
      RnnParams params;
      params.direction = direction;
      params.outputSequence = outputSequence;
      params.activation = makeRecurrentActivation(p[5] ? RecurrentActivation::Kind::relu
                                                       : RecurrentActivation::Kind::tanh);
      RnnWeights fw{g.data(c, "fw_wih"), g.data(c, "fw_whh"), g.data(c, "fw_b")};
      RnnWeights bw{g.data(c, "bw_wih"), g.data(c, "bw_whh"), g.data(c, "bw_b")};
      Scratch scratch(rnnWorkspaceSize(x.shape, hidden, pool_));
      rnn(x.data.data(), x.shape, hidden, g.data(c, "h0"), fw, bw, params, out.data(), h.data(),
          scratch.workspace(), pool_);
    }
    expectClose(out, expectedOut, 1e-5, 2e-6, c + " output");
    expectClose(h, expectedH, 1e-5, 2e-6, c + " state");
  }
}

// Activations: 1e-5 relative, 1e-6 absolute (far tails flush to zero).
TEST(KernelGoldens, Activations) {
  Golden g("activation");
  const char* names[] = {"none", "relu", "silu", "sigmoid", "tanh",
                         "gelu_exact", "gelu_tanh", "gelu_sigmoid"};
  for (int a = 0; a < 8; ++a) {
    auto v = g("all", "x").data;
    applyActivation(v.data(), v.size(), static_cast<Activation>(a));
    expectClose(v, g("all", names[a]), 1e-5, 1e-6, names[a]);
  }
}

TEST_P(KernelGoldenTest, Normalization) {
  Golden g("normalization");
  for (const auto& c : g.cases()) {
    const Tensor &x = g(c, "x"), &y = g(c, "y");
    const auto& params = g(c, "params").data;
    auto out = output(y.data.size());
    if (c == "batch_norm") {
      batchNorm(x.data.data(), x.shape, g.data(c, "mean"), g.data(c, "variance"),
                g.data(c, "gamma"), g.data(c, "beta"), params[0], out.data(), pool_);
    } else if (c == "instance_norm") {
      instanceNorm(x.data.data(), x.shape, g.data(c, "gamma"), g.data(c, "beta"), params[0],
                   out.data(), pool_);
    } else if (c.rfind("layer_norm", 0) == 0) {
      std::vector<std::int64_t> axes;
      for (std::size_t i = 1; i < params.size(); ++i) axes.push_back(static_cast<std::int64_t>(params[i]));
      layerNorm(x.data.data(), x.shape, axes, g.data(c, "gamma"), g.data(c, "beta"), params[0],
                out.data(), pool_);
    } else if (c == "l2_norm") {
      l2Norm(x.data.data(), x.shape, params[0], out.data(), pool_);
    } else {
      LocalResponseNormParams lrn{static_cast<std::int64_t>(params[0]), params[1], params[2],
                                  params[3]};
      localResponseNorm(x.data.data(), x.shape, lrn, out.data(), pool_);
    }
    expectClose(out, y, 1e-5, 1e-5, c);
  }
}

TEST_P(KernelGoldenTest, Pooling) {
  Golden g("pooling");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    const std::size_t rank = static_cast<std::size_t>(p[1]);
    std::size_t at = 4;
    PoolParams params;
    params.excludePaddingFromAverage = p[2] != 0;
    params.ceilMode = p[3] != 0;
    params.kernelSizes = take(p, at, rank);
    params.strides = take(p, at, rank);
    params.padType = PadType::custom;
    params.pad = take(p, at, 2 * rank);
    const Tensor &x = g(c, "x"), &y = g(c, "y");
    ASSERT_EQ(poolOutputShape(x.shape, params), y.shape) << c;
    auto out = output(y.data.size());
    if (p[0] == 0)
      avgPool(x.data.data(), x.shape, out.data(), params, pool_);
    else if (p[0] == 1)
      maxPool(x.data.data(), x.shape, out.data(), params, pool_);
    else
      l2Pool(x.data.data(), x.shape, out.data(), params, pool_);
    expectClose(out, y, 1e-5, 1e-6, c);
  }
}

TEST_P(KernelGoldenTest, Resize) {
  Golden g("resize");
  for (const auto& c : g.cases()) {
    const auto& p = g(c, "params").data;
    const Tensor &x = g(c, "x"), &y = g(c, "y");
    auto out = output(y.data.size());
    const auto a = static_cast<std::int64_t>(p[1]), b = static_cast<std::int64_t>(p[2]);
    switch (static_cast<int>(p[0])) {
      case 0:
        ASSERT_EQ(upsampleOutputShape(x.shape, p[1], p[2]), y.shape) << c;
        upsampleBilinear(x.data.data(), x.shape, p[1], p[2], p[3] != 0.0f, out.data(), pool_);
        break;
      case 1:
        upsampleNearestNeighbor(x.data.data(), x.shape, p[1], p[2], out.data(), pool_);
        break;
      case 2:
        resizeBilinear(x.data.data(), x.shape, a, b, static_cast<SamplingMode>(p[3]), out.data(),
                       pool_);
        break;
      default:
        resizeNearestNeighbor(x.data.data(), x.shape, a, b, out.data(), pool_);
        break;
    }
    expectClose(out, y, 1e-5, 1e-6, c);
  }
}

TEST_P(KernelGoldenTest, LinearMatmulEinsum) {
  Golden g("linear");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    const Tensor &x = g(c, "x"), &y = g(c, "y"), &expected = g(c, "out");
    auto out = output(expected.data.size());
    if (c == "linear") {
      ASSERT_EQ(linearOutputShape(x.shape, y.shape), expected.shape);
      linear(x.data.data(), x.shape, y.data.data(), y.shape, g.data(c, "b"), out.data(),
             Activation::none, pool_);
    } else if (c.rfind("einsum", 0) == 0) {
      const EinsumParams params = parseEinsum(p[0] == 4 ? "nchw,nwhu->nchu" : "chw,whu->chu");
      ASSERT_EQ(einsumOutputShape(x.shape, y.shape, params), expected.shape) << c;
      einsum(x.data.data(), x.shape, y.data.data(), y.shape, out.data(), params, pool_);
    } else {
      MatmulParams params;
      params.transposeX = p[0] != 0;
      params.transposeY = p[1] != 0;
      ASSERT_EQ(matmulOutputShape(x.shape, y.shape, params), expected.shape) << c;
      matmul(x.data.data(), x.shape, y.data.data(), y.shape, nullptr, out.data(), params, pool_);
    }
    // Sums of up to 1023 products of unit normals.
    expectClose(out, expected, 1e-5, 5e-5, c);
  }
}

TEST_P(KernelGoldenTest, Attention) {
  Golden g("attention");
  for (const auto& c : g.cases()) {
    const auto p = g.ints(c);
    const Tensor &q = g(c, "q"), &k = g(c, "k"), &v = g(c, "v"), &expected = g(c, "out");
    AttentionMask mask;
    std::vector<std::uint8_t> keep;
    if (p[0] == 1) {
      const Tensor& m = g(c, "mask");
      for (float f : m.data) keep.push_back(f != 0.0f);
      mask = {MaskKind::boolean, keep.data(), m.shape};
    } else if (p[0] == 2) {
      mask = {MaskKind::additive, g.data(c, "mask"), g(c, "mask").shape};
    }
    Scratch scratch(attentionWorkspaceSize(q.shape, k.shape, v.shape, pool_));
    auto out = output(expected.data.size());
    scaledDotProductAttention(q.data.data(), q.shape, k.data.data(), k.shape, v.data.data(),
                              v.shape, mask, out.data(), scratch.workspace(), pool_);
    expectClose(out, expected, 1e-5, 1e-5, c);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, KernelGoldenTest, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

}  // namespace
}  // namespace platform::ml::kernels
