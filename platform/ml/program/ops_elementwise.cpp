// Elementwise operations: unary math, binary arithmetic and comparisons
// with numpy broadcasting, activations, cast and select.
//
// Floating-point values are computed in fp32 whatever they are stored as;
// fp16 results are rounded to nearest, ties to even, when stored. Integer
// arithmetic runs in int64 and wraps like two's complement when stored, as
// numpy's does; an integer division or remainder by zero gives 0.
#include <algorithm>
#include <cmath>

#include "platform/ml/kernels/activation.h"
#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

using FloatBinary = void (*)(const float* a, const float* b, float* y, std::size_t n);
using IntBinary = void (*)(const std::int64_t* a, const std::int64_t* b, std::int64_t* y, std::size_t n);

struct UnaryParams {
  float alpha = 0.0f;
  float beta = 0.0f;
};
using FloatUnary = void (*)(const float* x, float* y, std::size_t n, const UnaryParams& p);
using IntUnary = void (*)(const std::int64_t* x, std::int64_t* y, std::size_t n);

// Elementwise work of `count` items: split over the shared pool when there
// is enough of it to pay for handing it out, else run here.
constexpr std::size_t kParallelElements = 1 << 15;

template <class Body>
void forElementChunks(std::int64_t count, Body&& body) {
  forChunks(static_cast<std::size_t>(count), kParallelElements, [&](std::size_t begin, std::size_t end) {
    body(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
  });
}

// ---- binary ----

template <class F>
void floatBinary(const float* a, const float* b, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = F::f(a[i], b[i]);
}

template <class F>
void intBinary(const std::int64_t* a, const std::int64_t* b, std::int64_t* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = F::i(a[i], b[i]);
}

std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// numpy's divmod for floats: the remainder takes the divisor's sign and the
// quotient is floored.
void floatDivmod(float a, float b, float& quotient, float& remainder) {
  if (b == 0.0f) {
    quotient = a / b;
    remainder = std::fmod(a, b);
    return;
  }
  float mod = std::fmod(a, b);
  float div = (a - mod) / b;
  if (mod != 0.0f) {
    if ((b < 0.0f) != (mod < 0.0f)) {
      mod += b;
      div -= 1.0f;
    }
  } else {
    mod = std::copysign(0.0f, b);
  }
  float floorDiv;
  if (div != 0.0f) {
    floorDiv = std::floor(div);
    if (div - floorDiv > 0.5f) floorDiv += 1.0f;
  } else {
    floorDiv = std::copysign(0.0f, a / b);
  }
  quotient = floorDiv;
  remainder = mod;
}

std::int64_t intFloorDiv(std::int64_t a, std::int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return wrapSub(0, a);
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t intMod(std::int64_t a, std::int64_t b) {
  if (b == 0 || b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

std::int64_t intPow(std::int64_t base, std::int64_t exponent) {
  if (exponent < 0) {
    if (base == 1) return 1;
    if (base == -1) return (exponent & 1) ? -1 : 1;
    return 0;
  }
  std::int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) result = wrapMul(result, base);
    base = wrapMul(base, base);
    exponent >>= 1;
  }
  return result;
}

struct Add {
  static float f(float a, float b) { return a + b; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return wrapAdd(a, b); }
};
struct Sub {
  static float f(float a, float b) { return a - b; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return wrapSub(a, b); }
};
struct Mul {
  static float f(float a, float b) { return a * b; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return wrapMul(a, b); }
};
struct RealDiv {
  static float f(float a, float b) { return a / b; }
};
struct FloorDiv {
  static float f(float a, float b) {
    float q, r;
    floatDivmod(a, b, q, r);
    return q;
  }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return intFloorDiv(a, b); }
};
struct Mod {
  static float f(float a, float b) {
    float q, r;
    floatDivmod(a, b, q, r);
    return r;
  }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return intMod(a, b); }
};
struct Pow {
  static float f(float a, float b) { return std::pow(a, b); }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return intPow(a, b); }
};
// NaN wins, as in numpy.
struct Maximum {
  static float f(float a, float b) { return (a > b || a != a) ? a : b; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
};
struct Minimum {
  static float f(float a, float b) { return (a < b || a != a) ? a : b; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
};
struct Equal {
  static float f(float a, float b) { return a == b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a == b; }
};
struct NotEqual {
  static float f(float a, float b) { return a != b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a != b; }
};
struct Less {
  static float f(float a, float b) { return a < b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a < b; }
};
struct LessEqual {
  static float f(float a, float b) { return a <= b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a <= b; }
};
struct Greater {
  static float f(float a, float b) { return a > b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a > b; }
};
struct GreaterEqual {
  static float f(float a, float b) { return a >= b ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a >= b; }
};
struct LogicalAnd {
  static float f(float a, float b) { return (a != 0.0f && b != 0.0f) ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a != 0 && b != 0; }
};
struct LogicalOr {
  static float f(float a, float b) { return (a != 0.0f || b != 0.0f) ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return a != 0 || b != 0; }
};
struct LogicalXor {
  static float f(float a, float b) { return ((a != 0.0f) != (b != 0.0f)) ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t a, std::int64_t b) { return (a != 0) != (b != 0); }
};

template <class F>
constexpr IntBinary intBinaryOf() {
  if constexpr (requires { F::i(std::int64_t{}, std::int64_t{}); }) {
    return &intBinary<F>;
  } else {
    return nullptr;
  }
}

struct BinaryParams {
  FloatBinary floatOp = nullptr;
  IntBinary intOp = nullptr;  // set when the integer path runs
  FloatLoader loadA = nullptr, loadB = nullptr;
  FloatStorer store = nullptr;
  IntLoader loadIntA = nullptr, loadIntB = nullptr;
  IntStorer storeInt = nullptr;
  bool directA = false, directB = false, directY = false;  // fp32, read or written in place
};

void runBinary(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<BinaryParams>();
  const TensorValue& a = frame.in(step, 0);
  const TensorValue& b = frame.in(step, 1);
  const Dims shape = broadcastShapes(a.shape, b.shape);
  TensorValue& y = frame.out(step, 0, shape);
  const std::array<Strides, 3> strides{broadcastStrides(a.shape, shape), broadcastStrides(b.shape, shape),
                                       denseStrides(shape)};
  if (p.intOp != nullptr) {
    std::int64_t ta[kBlock], tb[kBlock], ty[kBlock];
    forEachRun<3>(shape, strides, [&](const auto& o, std::int64_t n, const auto& s) {
      for (std::int64_t i = 0; i < n; i += static_cast<std::int64_t>(kBlock)) {
        const auto m = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, n - i));
        p.loadIntA(a.data, o[0] + i * s[0], s[0], m, ta);
        p.loadIntB(b.data, o[1] + i * s[1], s[1], m, tb);
        p.intOp(ta, tb, ty, m);
        p.storeInt(ty, y.data, o[2] + i, m);
      }
    });
    return;
  }
  forEachRun<3>(shape, strides, [&](const auto& o, std::int64_t n, const auto& s) {
    forElementChunks(n, [&](std::int64_t begin, std::int64_t end) {
      float ta[kBlock], tb[kBlock], ty[kBlock];
      // A broadcast operand (stride 0, such as a scale) is the same block
      // all along the run: it is loaded once.
      bool heldA = false, heldB = false;
      for (std::int64_t i = begin; i < end; i += static_cast<std::int64_t>(kBlock)) {
        const auto m = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, end - i));
        const float* pa = ta;
        const float* pb = tb;
        if (p.directA && s[0] == 1) {
          pa = a.as<float>() + o[0] + i;
        } else if (!heldA) {
          p.loadA(a.data, o[0] + i * s[0], s[0], s[0] == 0 ? kBlock : m, ta);
          heldA = s[0] == 0;
        }
        if (p.directB && s[1] == 1) {
          pb = b.as<float>() + o[1] + i;
        } else if (!heldB) {
          p.loadB(b.data, o[1] + i * s[1], s[1], s[1] == 0 ? kBlock : m, tb);
          heldB = s[1] == 0;
        }
        float* py = p.directY ? y.mutableAs<float>() + o[2] + i : ty;
        p.floatOp(pa, pb, py, m);
        if (!p.directY) p.store(ty, y.data, o[2] + i, m);
      }
    });
  });
}

template <class F>
void prepareBinary(Prep& prep) {
  prep.require(0);
  prep.require(1);
  prep.requireOutputs(1, 1);
  requireNumeric(prep, 0);
  requireNumeric(prep, 1);
  const ElementType ta = prep.type(0), tb = prep.type(1), ty = prep.outputType(0);
  if (!isNumeric(ty)) prep.unsupported(std::string(toString(ty)) + " output");
  auto& p = prep.make<BinaryParams>();
  constexpr IntBinary intOp = intBinaryOf<F>();
  const bool integral = [](ElementType t) { return isIntType(t) || t == ElementType::boolean; }(ta) &&
                        (isIntType(tb) || tb == ElementType::boolean) && (isIntType(ty) || ty == ElementType::boolean);
  if (intOp != nullptr && integral) {
    p.intOp = intOp;
    p.loadIntA = intLoader(ta);
    p.loadIntB = intLoader(tb);
    p.storeInt = intStorer(ty);
  } else {
    p.floatOp = &floatBinary<F>;
    p.loadA = floatLoader(ta);
    p.loadB = floatLoader(tb);
    p.store = floatStorer(ty);
    p.directA = ta == ElementType::fp32;
    p.directB = tb == ElementType::fp32;
    p.directY = ty == ElementType::fp32;
  }
  prep.kernel = &runBinary;
  prep.writesOverAnInput = true;
}

// ---- unary ----

template <class F>
void floatUnary(const float* x, float* y, std::size_t n, const UnaryParams& p) {
  for (std::size_t i = 0; i < n; ++i) y[i] = F::f(x[i], p);
}

template <kernels::Activation A>
void activationUnary(const float* x, float* y, std::size_t n, const UnaryParams&) {
  if (x != y) std::copy(x, x + n, y);
  kernels::applyActivation(y, n, A);
}

template <class F>
void intUnary(const std::int64_t* x, std::int64_t* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = F::i(x[i]);
}

struct UnaryKernelParams {
  FloatUnary floatOp = nullptr;
  IntUnary intOp = nullptr;
  UnaryParams values;
  FloatLoader load = nullptr;
  FloatStorer store = nullptr;
  IntLoader loadInt = nullptr;
  IntStorer storeInt = nullptr;
  bool directX = false, directY = false;
};

void runUnary(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<UnaryKernelParams>();
  const TensorValue& x = frame.in(step, 0);
  TensorValue& y = frame.out(step, 0, x.shape);
  const auto total = x.count;
  if (p.intOp != nullptr) {
    std::int64_t tx[kBlock], ty[kBlock];
    for (std::int64_t i = 0; i < total; i += static_cast<std::int64_t>(kBlock)) {
      const auto m = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, total - i));
      p.loadInt(x.data, i, 1, m, tx);
      p.intOp(tx, ty, m);
      p.storeInt(ty, y.data, i, m);
    }
    return;
  }
  forElementChunks(total, [&](std::int64_t begin, std::int64_t end) {
    float tx[kBlock], ty[kBlock];
    for (std::int64_t i = begin; i < end; i += static_cast<std::int64_t>(kBlock)) {
      const auto m = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, end - i));
      const float* px = tx;
      if (p.directX) {
        px = x.as<float>() + i;
      } else {
        p.load(x.data, i, 1, m, tx);
      }
      float* py = p.directY ? y.mutableAs<float>() + i : ty;
      p.floatOp(px, py, m, p.values);
      if (!p.directY) p.store(ty, y.data, i, m);
    }
  });
}

enum class Domain { floats, numbers };

// Parameter layouts of the unary families.
enum UnaryLayout { kPlain, kEpsilon, kAlpha, kAlphaBeta };

struct UnaryDef {
  FloatUnary floatOp;
  IntUnary intOp;
  float alpha;  // defaults
  float beta;
  bool alphaRequired;
};

UnaryKernelParams& prepareUnaryCommon(Prep& prep, FloatUnary floatOp, IntUnary intOp) {
  prep.require(0);
  prep.requireOutputs(1, 1);
  requireNumeric(prep, 0);
  const ElementType tx = prep.type(0), ty = prep.outputType(0);
  if (!isNumeric(ty)) prep.unsupported(std::string(toString(ty)) + " output");
  auto& p = prep.make<UnaryKernelParams>();
  const bool integral = (isIntType(tx) || tx == ElementType::boolean) && (isIntType(ty) || ty == ElementType::boolean);
  if (intOp != nullptr && integral) {
    p.intOp = intOp;
    p.loadInt = intLoader(tx);
    p.storeInt = intStorer(ty);
  } else {
    if (floatOp == nullptr) prep.unsupported(std::string(toString(tx)) + " 'x'");
    p.floatOp = floatOp;
    p.load = floatLoader(tx);
    p.store = floatStorer(ty);
    p.directX = tx == ElementType::fp32;
    p.directY = ty == ElementType::fp32;
  }
  prep.kernel = &runUnary;
  prep.writesOverAnInput = true;
  return p;
}

// Math with fp32 semantics.
#define KV_UNARY(Name, expr)                                   \
  struct Name {                                                \
    static float f(float x, const UnaryParams& p) {            \
      (void)p;                                                 \
      return (expr);                                           \
    }                                                          \
  };
KV_UNARY(Acos, std::acos(x))
KV_UNARY(Asin, std::asin(x))
KV_UNARY(Atan, std::atan(x))
KV_UNARY(Atanh, std::atanh(x))
KV_UNARY(Ceil, std::ceil(x))
KV_UNARY(Cos, std::cos(x))
KV_UNARY(Cosh, std::cosh(x))
KV_UNARY(Erf, std::erf(x))
KV_UNARY(Exp, std::exp(x))
KV_UNARY(Exp2, std::exp2(x))
KV_UNARY(Floor, std::floor(x))
KV_UNARY(Inverse, 1.0f / (x + p.alpha))
KV_UNARY(Log, std::log(x + p.alpha))
KV_UNARY(Round, std::nearbyint(x))
KV_UNARY(Rsqrt, 1.0f / std::sqrt(x + p.alpha))
KV_UNARY(Sin, std::sin(x))
KV_UNARY(Sinh, std::sinh(x))
KV_UNARY(Sqrt, std::sqrt(x))
KV_UNARY(Tan, std::tan(x))
KV_UNARY(Threshold, (x > p.alpha || x != x) ? x : p.alpha)
KV_UNARY(Clip, std::min(std::max(x, p.alpha), p.beta))
KV_UNARY(Relu6, x != x ? x : std::min(std::max(x, 0.0f), 6.0f))
KV_UNARY(LeakyRelu, x >= 0.0f ? x : p.alpha * x)
KV_UNARY(Elu, x > 0.0f ? x : p.alpha * (std::exp(x) - 1.0f))
KV_UNARY(SigmoidHard, std::min(std::max(p.alpha * x + p.beta, 0.0f), 1.0f))
KV_UNARY(Softplus, std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))))
KV_UNARY(Softsign, x / (1.0f + std::fabs(x)))
KV_UNARY(ScaledTanh, p.alpha * std::tanh(p.beta * x))
KV_UNARY(ClampedRelu, x != x ? x : std::min(p.beta, x >= 0.0f ? x : p.alpha * x))
KV_UNARY(LinearActivation, p.alpha * x + p.beta)
KV_UNARY(ThresholdedRelu, (x > p.alpha || x != x) ? x : 0.0f)
#undef KV_UNARY

struct Abs {
  static float f(float x, const UnaryParams&) { return std::fabs(x); }
  static std::int64_t i(std::int64_t x) { return x < 0 ? wrapSub(0, x) : x; }
};
struct Sign {
  static float f(float x, const UnaryParams&) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : x); }
  static std::int64_t i(std::int64_t x) { return (x > 0) - (x < 0); }
};
struct Square {
  static float f(float x, const UnaryParams&) { return x * x; }
  static std::int64_t i(std::int64_t x) { return wrapMul(x, x); }
};
struct Same {
  static std::int64_t i(std::int64_t x) { return x; }
};
struct LogicalNot {
  static float f(float x, const UnaryParams&) { return x == 0.0f ? 1.0f : 0.0f; }
  static std::int64_t i(std::int64_t x) { return x == 0; }
};

void prepareUnary(Prep& prep, FloatUnary floatOp, IntUnary intOp, UnaryLayout layout, float alpha, float beta,
                  bool required) {
  auto& p = prepareUnaryCommon(prep, floatOp, intOp);
  p.values.alpha = alpha;
  p.values.beta = beta;
  if (layout == kEpsilon) p.values.alpha = static_cast<float>(prep.floatParam(1, alpha));
  if (layout == kAlpha || layout == kAlphaBeta) {
    if (required) prep.require(1);
    p.values.alpha = static_cast<float>(prep.floatParam(1, alpha));
  }
  if (layout == kAlphaBeta) {
    if (required) prep.require(2);
    p.values.beta = static_cast<float>(prep.floatParam(2, beta));
  }
}

template <class F, UnaryLayout L = kPlain, bool Required = false>
void prepareFloatUnary(Prep& prep, float alpha = 0.0f, float beta = 0.0f) {
  IntUnary intOp = nullptr;
  if constexpr (requires { F::i(std::int64_t{}); }) intOp = &intUnary<F>;
  prepareUnary(prep, &floatUnary<F>, intOp, L, alpha, beta, Required);
}

void prepareGelu(Prep& prep) {
  const std::string mode = prep.stringParam(1, "EXACT");
  FloatUnary op = nullptr;
  if (mode == "EXACT") op = &activationUnary<kernels::Activation::geluExact>;
  if (mode == "TANH_APPROXIMATION") op = &activationUnary<kernels::Activation::geluTanh>;
  if (mode == "SIGMOID_APPROXIMATION") op = &activationUnary<kernels::Activation::geluSigmoid>;
  if (op == nullptr) prep.unsupported("mode '" + mode + "'");
  prep.requireFloat(0);
  prepareUnaryCommon(prep, op, nullptr);
}

// ---- cast ----

void prepareCast(Prep& prep) {
  prep.require(0);
  prep.requireOutputs(1, 1);
  const std::string dtype = prep.stringParam(1, "");
  static const char* const known[] = {"bool", "int8",  "uint8", "int16", "uint16", "int32",
                                      "uint32", "int64", "fp16",  "fp32",  "fp64"};
  if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return dtype == k; }) == std::end(known)) {
    prep.unsupported("dtype '" + dtype + "'");
  }
  requireNumeric(prep, 0);
  if (prep.type(0) == prep.outputType(0)) {
    prep.kernel = &runView;
    return;
  }
  // The output's declared element type is the target.
  prepareUnaryCommon(prep, [](const float* x, float* y, std::size_t n, const UnaryParams&) {
    if (x != y) std::copy(x, x + n, y);
  }, &intUnary<Same>);
}

// ---- channel-wise activations and softmax ----

struct ChannelParams {
  enum class Kind { prelu, softplusParametric } kind = Kind::prelu;
};

void runChannelActivation(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ChannelParams>();
  const TensorValue& x = frame.in(step, 0);
  const TensorValue& alpha = frame.in(step, 1);
  const TensorValue* beta = frame.optional(step, 2);
  if (x.rank() < 2) throw KernelFault("x must have a channel dimension");
  const std::int64_t channels = x.shape[1];
  if (alpha.count != channels || (beta != nullptr && beta->count != channels)) {
    throw KernelFault("parameters do not have one value per channel of " + dimsText(x.shape));
  }
  const std::vector<float> in = loadAll(x);
  const std::vector<float> a = loadAll(alpha);
  const std::vector<float> b = beta != nullptr ? loadAll(*beta) : std::vector<float>();
  std::vector<float> out(in.size());
  const std::int64_t inner = channels == 0 ? 0 : x.count / std::max<std::int64_t>(1, x.shape[0] * channels);
  for (std::int64_t i = 0; i < x.count; ++i) {
    const auto c = static_cast<std::size_t>((i / std::max<std::int64_t>(inner, 1)) % channels);
    const float v = in[static_cast<std::size_t>(i)];
    out[static_cast<std::size_t>(i)] = p.kind == ChannelParams::Kind::prelu
                                           ? (v >= 0.0f ? v : a[c] * v)
                                           : a[c] * Softplus::f(b[c] * v, UnaryParams{});
  }
  TensorValue& y = frame.out(step, 0, x.shape);
  storeAll(out.data(), y);
}

template <ChannelParams::Kind K>
void prepareChannelActivation(Prep& prep) {
  prep.require(0);
  prep.require(1);
  if (K == ChannelParams::Kind::softplusParametric) prep.require(2);
  prep.requireFloat(0);
  prep.make<ChannelParams>().kind = K;
  prep.kernel = &runChannelActivation;
}

struct SoftmaxParams {
  std::int64_t axis = -1;
};

void runSoftmax(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::int64_t axis = normalizeAxis(step.parametersAs<SoftmaxParams>().axis, std::max<std::size_t>(x.rank(), 1));
  TensorValue& y = frame.out(step, 0, x.shape);
  if (x.count == 0) return;
  const std::int64_t n = x.rank() == 0 ? 1 : x.shape[static_cast<std::size_t>(axis)];
  std::int64_t inner = 1;
  for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < x.rank(); ++d) inner *= x.shape[d];
  const std::int64_t outer = x.count / (n * inner);
  const FloatView in(x);
  std::vector<float> buffer;
  float* out;
  if (y.type == ElementType::fp32) {
    out = y.mutableAs<float>();
  } else {
    buffer.resize(static_cast<std::size_t>(x.count));
    out = buffer.data();
  }
  kernels::softmax(in.data(), out, static_cast<std::size_t>(outer), static_cast<std::size_t>(n),
                   static_cast<std::size_t>(inner));
  if (!buffer.empty()) storeAll(buffer.data(), y);
}

void prepareSoftmax(Prep& prep) {
  prep.require(0);
  prep.requireFloat(0);
  prep.make<SoftmaxParams>().axis = prep.intParam(1, -1);
  prep.kernel = &runSoftmax;
}

// ---- select ----

struct SelectParams {
  IntLoader loadCondition = nullptr;
};

template <class T>
void selectRuns(const TensorValue& c, const TensorValue& a, const TensorValue& b, TensorValue& y, const Dims& shape,
                IntLoader loadCondition) {
  const std::array<Strides, 4> strides{broadcastStrides(c.shape, shape), broadcastStrides(a.shape, shape),
                                       broadcastStrides(b.shape, shape), denseStrides(shape)};
  std::int64_t tc[kBlock];
  forEachRun<4>(shape, strides, [&](const auto& o, std::int64_t n, const auto& s) {
    for (std::int64_t i = 0; i < n; i += static_cast<std::int64_t>(kBlock)) {
      const auto m = static_cast<std::int64_t>(std::min<std::int64_t>(kBlock, n - i));
      loadCondition(c.data, o[0] + i * s[0], s[0], static_cast<std::size_t>(m), tc);
      const T* pa = a.as<T>() + o[1] + i * s[1];
      const T* pb = b.as<T>() + o[2] + i * s[2];
      T* py = y.mutableAs<T>() + o[3] + i;
      for (std::int64_t k = 0; k < m; ++k) py[k] = tc[k] != 0 ? pa[k * s[1]] : pb[k * s[2]];
    }
  });
}

void runSelect(const Step& step, Frame& frame) {
  const TensorValue& c = frame.in(step, 0);
  const TensorValue& a = frame.in(step, 1);
  const TensorValue& b = frame.in(step, 2);
  const Dims shape = broadcastShapes(c.shape, broadcastShapes(a.shape, b.shape));
  TensorValue& y = frame.out(step, 0, shape);
  const IntLoader load = step.parametersAs<SelectParams>().loadCondition;
  switch (y.elementSize()) {
    case 1: selectRuns<std::uint8_t>(c, a, b, y, shape, load); break;
    case 2: selectRuns<std::uint16_t>(c, a, b, y, shape, load); break;
    case 4: selectRuns<std::uint32_t>(c, a, b, y, shape, load); break;
    default: selectRuns<std::uint64_t>(c, a, b, y, shape, load); break;
  }
}

void prepareSelect(Prep& prep) {
  for (int p = 0; p < 3; ++p) prep.require(p);
  if (!isIntType(prep.type(0)) && prep.type(0) != ElementType::boolean) {
    prep.unsupported(std::string(toString(prep.type(0))) + " 'cond'");
  }
  if (prep.type(1) != prep.outputType(0) || prep.type(2) != prep.outputType(0) || !isNumeric(prep.type(1))) {
    prep.unsupported(std::string(toString(prep.type(1))) + " and " + std::string(toString(prep.type(2))) +
                     " operands");
  }
  auto& p = prep.make<SelectParams>();
  p.loadCondition = intLoader(prep.type(0));
  prep.kernel = &runSelect;
}

}  // namespace

void addElementwiseOperations(std::vector<OpDef>& defs) {
  const std::vector<std::string_view> x = {"x"};
  const std::vector<std::string_view> xy = {"x", "y"};
  const std::vector<std::string_view> xEpsilon = {"x", "epsilon"};
  const std::vector<std::string_view> xAlpha = {"x", "alpha"};
  const std::vector<std::string_view> xAlphaBeta = {"x", "alpha", "beta"};

  auto binary = [&](std::string_view name, void (*prepare)(Prep&)) { defs.push_back({name, xy, prepare}); };
  binary("add", &prepareBinary<Add>);
  binary("sub", &prepareBinary<Sub>);
  binary("mul", &prepareBinary<Mul>);
  binary("real_div", &prepareBinary<RealDiv>);
  binary("floor_div", &prepareBinary<FloorDiv>);
  binary("mod", &prepareBinary<Mod>);
  binary("pow", &prepareBinary<Pow>);
  binary("maximum", &prepareBinary<Maximum>);
  binary("minimum", &prepareBinary<Minimum>);
  binary("equal", &prepareBinary<Equal>);
  binary("not_equal", &prepareBinary<NotEqual>);
  binary("less", &prepareBinary<Less>);
  binary("less_equal", &prepareBinary<LessEqual>);
  binary("greater", &prepareBinary<Greater>);
  binary("greater_equal", &prepareBinary<GreaterEqual>);
  binary("logical_and", &prepareBinary<LogicalAnd>);
  binary("logical_or", &prepareBinary<LogicalOr>);
  binary("logical_xor", &prepareBinary<LogicalXor>);

  defs.push_back({"abs", x, [](Prep& p) { prepareFloatUnary<Abs>(p); }});
  defs.push_back({"acos", x, [](Prep& p) { prepareFloatUnary<Acos>(p); }});
  defs.push_back({"asin", x, [](Prep& p) { prepareFloatUnary<Asin>(p); }});
  defs.push_back({"atan", x, [](Prep& p) { prepareFloatUnary<Atan>(p); }});
  defs.push_back({"atanh", x, [](Prep& p) { prepareFloatUnary<Atanh>(p); }});
  defs.push_back({"ceil", x, [](Prep& p) {
                    prepareUnary(p, &floatUnary<Ceil>, &intUnary<Same>, kPlain, 0, 0, false);
                  }});
  defs.push_back({"clip", xAlphaBeta, [](Prep& p) { prepareFloatUnary<Clip, kAlphaBeta, true>(p); }});
  defs.push_back({"cos", x, [](Prep& p) { prepareFloatUnary<Cos>(p); }});
  defs.push_back({"cosh", x, [](Prep& p) { prepareFloatUnary<Cosh>(p); }});
  defs.push_back({"erf", x, [](Prep& p) { prepareFloatUnary<Erf>(p); }});
  defs.push_back({"exp", x, [](Prep& p) { prepareFloatUnary<Exp>(p); }});
  defs.push_back({"exp2", x, [](Prep& p) { prepareFloatUnary<Exp2>(p); }});
  defs.push_back({"floor", x, [](Prep& p) {
                    prepareUnary(p, &floatUnary<Floor>, &intUnary<Same>, kPlain, 0, 0, false);
                  }});
  defs.push_back({"inverse", xEpsilon, [](Prep& p) { prepareFloatUnary<Inverse, kEpsilon>(p, 1e-4f); }});
  defs.push_back({"log", xEpsilon, [](Prep& p) { prepareFloatUnary<Log, kEpsilon>(p, 1e-45f); }});
  defs.push_back({"logical_not", x, [](Prep& p) { prepareFloatUnary<LogicalNot>(p); }});
  defs.push_back({"round", x, [](Prep& p) {
                    prepareUnary(p, &floatUnary<Round>, &intUnary<Same>, kPlain, 0, 0, false);
                  }});
  defs.push_back({"rsqrt", xEpsilon, [](Prep& p) { prepareFloatUnary<Rsqrt, kEpsilon>(p, 1e-12f); }});
  defs.push_back({"sign", x, [](Prep& p) { prepareFloatUnary<Sign>(p); }});
  defs.push_back({"sin", x, [](Prep& p) { prepareFloatUnary<Sin>(p); }});
  defs.push_back({"sinh", x, [](Prep& p) { prepareFloatUnary<Sinh>(p); }});
  defs.push_back({"sqrt", x, [](Prep& p) { prepareFloatUnary<Sqrt>(p); }});
  defs.push_back({"square", x, [](Prep& p) { prepareFloatUnary<Square>(p); }});
  defs.push_back({"tan", x, [](Prep& p) { prepareFloatUnary<Tan>(p); }});
  defs.push_back({"tanh", x, [](Prep& p) {
                    prepareUnary(p, &activationUnary<kernels::Activation::tanh>, nullptr, kPlain, 0, 0, false);
                  }});
  defs.push_back({"threshold", xAlpha, [](Prep& p) { prepareFloatUnary<Threshold, kAlpha, true>(p); }});
  defs.push_back({"cast", {"x", "dtype"}, &prepareCast});

  defs.push_back({"relu", x, [](Prep& p) {
                    prepareUnary(p, &activationUnary<kernels::Activation::relu>, nullptr, kPlain, 0, 0, false);
                  }});
  defs.push_back({"relu6", x, [](Prep& p) { prepareFloatUnary<Relu6>(p); }});
  defs.push_back({"leaky_relu", xAlpha, [](Prep& p) { prepareFloatUnary<LeakyRelu, kAlpha>(p, 0.01f); }});
  defs.push_back({"elu", xAlpha, [](Prep& p) { prepareFloatUnary<Elu, kAlpha>(p, 1.0f); }});
  defs.push_back({"gelu", {"x", "mode"}, &prepareGelu});
  defs.push_back({"sigmoid", x, [](Prep& p) {
                    prepareUnary(p, &activationUnary<kernels::Activation::sigmoid>, nullptr, kPlain, 0, 0, false);
                  }});
  defs.push_back({"sigmoid_hard", xAlphaBeta, [](Prep& p) {
                    prepareFloatUnary<SigmoidHard, kAlphaBeta>(p, 0.2f, 0.5f);
                  }});
  defs.push_back({"silu", x, [](Prep& p) {
                    prepareUnary(p, &activationUnary<kernels::Activation::silu>, nullptr, kPlain, 0, 0, false);
                  }});
  defs.push_back({"softplus", x, [](Prep& p) { prepareFloatUnary<Softplus>(p); }});
  defs.push_back({"softsign", x, [](Prep& p) { prepareFloatUnary<Softsign>(p); }});
  defs.push_back({"scaled_tanh", xAlphaBeta, [](Prep& p) {
                    prepareFloatUnary<ScaledTanh, kAlphaBeta>(p, 1.0f, 1.0f);
                  }});
  defs.push_back({"clamped_relu", xAlphaBeta, [](Prep& p) {
                    prepareFloatUnary<ClampedRelu, kAlphaBeta>(p, 0.01f, 1.0f);
                  }});
  defs.push_back({"linear_activation", xAlphaBeta, [](Prep& p) {
                    prepareFloatUnary<LinearActivation, kAlphaBeta>(p, 1.0f, 0.0f);
                  }});
  defs.push_back({"thresholded_relu", xAlpha, [](Prep& p) {
                    prepareFloatUnary<ThresholdedRelu, kAlpha>(p, 1.0f);
                  }});
  defs.push_back({"prelu", xAlpha, &prepareChannelActivation<ChannelParams::Kind::prelu>});
  defs.push_back({"softplus_parametric", xAlphaBeta,
                  &prepareChannelActivation<ChannelParams::Kind::softplusParametric>});
  defs.push_back({"softmax", {"x", "axis"}, &prepareSoftmax});
  defs.push_back({"select", {"cond", "a", "b"}, &prepareSelect});
}

}  // namespace platform::ml::program
