#pragma once

// Internal to the layer operations (ops_linear, ops_conv, ops_normalization,
// ops_recurrent, ops_resample), which bind the compute kernels of
// platform/ml/kernels. The kernels work in fp32: fp16 operands are widened
// (constant weights once, at load, except those of linear layers and 1x1
// convolutions, which their products read in place and widen a tile at a
// time) and fp16 results rounded to nearest even.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/resize.h"
#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program::detail {

// ---- operands as fp32 ----

// Constant operands widened once at load, by parameter index.
// Shared, so that the parameters a fusion copies do not copy a network's
// widened weights with them.
struct Widened {
  std::vector<std::pair<int, std::shared_ptr<const float[]>>> constants;

  const float* find(int parameter) const {
    for (const auto& [p, v] : constants) {
      if (p == parameter) return v.get();
    }
    return nullptr;
  }
  void replace(int parameter, const std::vector<float>& values) {
    std::erase_if(constants, [&](const auto& entry) { return entry.first == parameter; });
    std::shared_ptr<float[]> copy(new float[values.size()]);
    std::copy(values.begin(), values.end(), copy.get());
    constants.emplace_back(parameter, std::move(copy));
  }
};

void widenConstants(const Prep& prep, Widened& w, std::initializer_list<int> parameters);

// An operand as fp32: its own data, a widened constant, or a converted copy.
class Floats {
 public:
  Floats(const Step& step, const Frame& frame, const Widened& widened, int parameter) {
    const TensorValue* v = frame.optional(step, parameter);
    if (v == nullptr) return;
    shape_ = v->shape;
    present_ = true;
    if (const float* w = widened.find(parameter)) {
      data_ = w;
    } else if (v->type == ElementType::fp32) {
      data_ = v->as<float>();
    } else {
      copy_ = loadIntoBuffer(*v);
      data_ = copy_.data();
    }
  }
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;

  const float* data() const { return data_; }
  const Dims& shape() const { return shape_; }
  kernels::Shape span() const { return shape_.span(); }
  bool present() const { return present_; }

 private:
  ConversionBuffer copy_;
  const float* data_ = nullptr;
  Dims shape_;
  bool present_ = false;
};

// An output written in fp32, then stored in its element type.
class FloatResult {
 public:
  FloatResult(const Step& step, Frame& frame, std::size_t k, const std::vector<std::int64_t>& shape)
      : value_(frame.out(step, k, Dims(shape))) {
    if (value_.type == ElementType::fp32) {
      data_ = value_.mutableAs<float>();
    } else {
      // Zeroed, for a layer that leaves elements alone; in a kept buffer
      // that is a pass over warm memory.
      copy_ = ConversionBuffer(static_cast<std::size_t>(value_.count));
      std::fill(copy_.data(), copy_.data() + copy_.size(), 0.0f);
      data_ = copy_.data();
    }
  }
  ~FloatResult() = default;
  float* data() { return data_; }
  void finish() {
    if (!copy_.empty()) storeAll(copy_.data(), value_);
  }

 private:
  TensorValue& value_;
  ConversionBuffer copy_;
  float* data_ = nullptr;
};

// Requires the given parameters, where present, and every output to be
// fp16 or fp32.
void requireFloats(const Prep& prep, std::initializer_list<int> parameters);

// ---- constant parameters ----

// Mode names, which programs spell in either case, upper-cased.
std::string upper(std::string s);
kernels::SmallShape smallShape(const std::vector<std::int64_t>& v);
// A pad_type or sampling_mode parameter; one the kernels lack is unsupported.
kernels::PadType padType(const Prep& prep, int parameter);
kernels::SamplingMode samplingMode(const Prep& prep, int parameter);

// ---- parameter shapes ----

// The shapes of a layer's parameters, to check them against what its kernel
// reads: a bias, a recurrent weight or a normalisation's statistics reach a
// kernel as a bare pointer, read to the length the other shapes imply, so
// a short one would be read past its end. Each layer checks twice with one
// function: at load with the shapes known then (constants, and operands
// declared with a fixed shape), where a mismatch makes the program corrupt,
// and at run time with the operands' own shapes, before the kernel runs.
class ParameterShapes {
 public:
  explicit ParameterShapes(const Prep& prep) : prep_(&prep) {}
  ParameterShapes(const Step& step, const Frame& frame) : step_(&step), frame_(&frame) {}

  // The parameter's shape; none when it is absent or not known yet.
  std::optional<Dims> shape(int parameter) const;
  // Unless the parameter is absent or not known yet, requires it to have
  // the shape `needed` (-1: any extent).
  void require(int parameter, const Dims& needed) const;
  // The same for a vector the kernel reads whole: `count` values, in any
  // shape that holds that many.
  void requireCount(int parameter, std::int64_t count) const;
  // Fails naming the parameter, its shape and the shape needed.
  [[noreturn]] void fail(int parameter, const Dims& shape, const Dims& needed) const;

 private:
  const Prep* prep_ = nullptr;
  const Step* step_ = nullptr;
  const Frame* frame_ = nullptr;
};

// ---- fusion of the steps after a layer ----

// What a layer took over from the steps after it: a bias added to its
// result, an activation, a batch_norm folded into its weights.
struct Fused {
  std::vector<float> bias;  // empty: none
  kernels::Activation activation = kernels::Activation::none;
  bool any() const { return !bias.empty() || activation != kernels::Activation::none; }
};

// The slot of the parameter's first operand, and whether `consumer` reads
// `slot` as its one operand of `parameter`.
Slot operandSlot(const Step& step, int parameter);
bool reads(const Step& consumer, int parameter, Slot slot);

// Takes over a bias add or an activation after a layer whose result has its
// channels on `axis`. `activation` is where the layer keeps its activation.
bool fuseBiasOrActivation(const Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known,
                          Fused& fused, kernels::Activation& activation, bool hasOwnBias, std::size_t axis);

// A copy of a step's parameters for a fusion to change: installed only when
// the fusion succeeds, so a failed one leaves the step as it was.
template <class P>
std::shared_ptr<P> copyParameters(const Step& step) {
  return std::make_shared<P>(step.parametersAs<P>());
}

}  // namespace platform::ml::program::detail
