// Random sampling. Element i of a result is a pure function of the seed and
// i (a counter-based generator), so a fixed seed gives the same values on
// every run, on every thread, and when evaluated once at load. Seed -1 asks
// for fresh values on each run: those operations are never folded.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

class Draws {
 public:
  explicit Draws(std::uint64_t key) : key_(mix(key)) {}
  // Uniform in [0, 1) from draw `i` (24 bits, exact in a float).
  float uniform(std::uint64_t i) const {
    return static_cast<float>(mix(key_ ^ mix(i)) >> 40) * 0x1p-24f;
  }

 private:
  std::uint64_t key_;
};

// The generator's key for one run: the seed, or a fresh one for seed -1.
std::uint64_t runKey(std::int64_t seed) {
  if (seed != -1) return static_cast<std::uint64_t>(seed);
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  return mix(counter.fetch_add(1, std::memory_order_relaxed));
}

struct RandomParams {
  std::int64_t seed = -1;
  bool logits = true;  // random_categorical: weights are logits, not probabilities
};

void storeNumbers(const std::vector<float>& values, TensorValue& y) {
  if (isFloatType(y.type)) {
    storeAll(values.data(), y);
    return;
  }
  std::vector<std::int64_t> ints(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ints[i] = saturate<std::int64_t>(values[i]);
  if (!ints.empty()) intStorer(y.type)(ints.data(), y.data, 0, ints.size());
}

float floatOperand(const Step& step, Frame& frame, int parameter, float fallback) {
  const TensorValue* v = frame.optional(step, parameter);
  if (v == nullptr) return fallback;
  if (v->count != 1) throw KernelFault("a distribution parameter that is not one number");
  return static_cast<float>(v->number(0));
}

template <int Kind>  // 0 uniform, 1 normal, 2 bernoulli
void runRandom(const Step& step, Frame& frame) {
  const Dims shape = toDims(frame.in(step, 0));
  TensorValue& y = frame.out(step, 0, shape);
  const Draws draws(runKey(step.parametersAs<RandomParams>().seed));
  std::vector<float> values(static_cast<std::size_t>(y.count));
  if constexpr (Kind == 0) {
    const float low = floatOperand(step, frame, 1, 0), high = floatOperand(step, frame, 2, 1);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = low + (high - low) * draws.uniform(i);
  } else if constexpr (Kind == 1) {
    const float mean = floatOperand(step, frame, 1, 0), stddev = floatOperand(step, frame, 2, 1);
    // Box-Muller: two uniforms per element; 1 - u keeps the logarithm finite.
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float u1 = 1.0f - draws.uniform(2 * i), u2 = draws.uniform(2 * i + 1);
      values[i] = mean + stddev * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831853f * u2);
    }
  } else {
    const float prob = floatOperand(step, frame, 1, 0.5f);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = draws.uniform(i) < prob ? 1.0f : 0.0f;
  }
  storeNumbers(values, y);
}

void runCategorical(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const auto& p = step.parametersAs<RandomParams>();
  const TensorValue* sizeValue = frame.optional(step, 2);
  const std::int64_t size = sizeValue != nullptr ? sizeValue->integer(0) : 1;
  if (x.rank() == 0 || size < 0) throw KernelFault("categorical sampling of " + dimsText(x.shape));
  const bool logits = p.logits;
  const std::int64_t classes = x.shape[x.rank() - 1];
  if (classes == 0) throw KernelFault("categorical sampling over no classes");
  Dims shape = x.shape;
  shape[shape.size() - 1] = size;
  TensorValue& y = frame.out(step, 0, shape);
  const std::vector<float> in = loadAll(x);
  const Draws draws(runKey(p.seed));
  std::vector<float> values(static_cast<std::size_t>(y.count));
  std::vector<double> cumulative(static_cast<std::size_t>(classes));
  const std::int64_t rows = x.count / classes;
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = in.data() + r * classes;
    double total = 0;
    const float top = logits ? *std::max_element(row, row + classes) : 0.0f;
    for (std::int64_t c = 0; c < classes; ++c) {
      const double weight = logits ? std::exp(static_cast<double>(row[c] - top)) : std::max(0.0, double{row[c]});
      total += std::isfinite(weight) ? weight : 0.0;
      cumulative[static_cast<std::size_t>(c)] = total;
    }
    if (!(total > 0)) throw KernelFault("categorical sampling from a row without weight");
    for (std::int64_t s = 0; s < size; ++s) {
      const double u = draws.uniform(static_cast<std::uint64_t>(r * size + s)) * total;
      const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), u);
      const auto chosen = std::min<std::int64_t>(it - cumulative.begin(), classes - 1);
      values[static_cast<std::size_t>(r * size + s)] = static_cast<float>(chosen);
    }
  }
  storeNumbers(values, y);
}

RandomParams& readSeed(Prep& prep, int parameter) {
  auto& p = prep.make<RandomParams>();
  if (prep.has(parameter)) {
    if (prep.constant(parameter) == nullptr) prep.unsupported("a 'seed' known only at run time");
    p.seed = prep.intParam(parameter, -1);
  }
  prep.foldable = p.seed != -1;
  if (!isNumeric(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  return p;
}

template <int Kind>
void prepareRandom(Prep& prep) {
  prep.require(0);
  if (!isIntType(prep.type(0))) prep.unsupported("a non-integer 'shape'");
  for (int parameter = 1; parameter < (Kind == 2 ? 2 : 3); ++parameter) {
    if (prep.has(parameter)) requireNumeric(prep, parameter);
  }
  readSeed(prep, Kind == 2 ? 2 : 3);
  prep.kernel = &runRandom<Kind>;
}

void prepareCategorical(Prep& prep) {
  prep.require(0);
  prep.requireFloat(0);
  const std::string mode = prep.stringParam(1, "logits");
  if (mode != "logits" && mode != "probs") prep.unsupported("mode '" + mode + "'");
  if (prep.has(2)) prep.requireConstant(2);
  readSeed(prep, 3).logits = mode == "logits";
  prep.kernel = &runCategorical;
}

}  // namespace

void addRandomOperations(std::vector<OpDef>& defs) {
  defs.push_back({"random_uniform", {"shape", "low", "high", "seed"}, &prepareRandom<0>});
  defs.push_back({"random_normal", {"shape", "mean", "stddev", "seed"}, &prepareRandom<1>});
  defs.push_back({"random_bernoulli", {"shape", "prob", "seed"}, &prepareRandom<2>});
  defs.push_back({"random_categorical", {"x", "mode", "size", "seed"}, &prepareCategorical});
}

}  // namespace platform::ml::program
