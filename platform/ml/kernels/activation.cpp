#include "platform/ml/kernels/activation.h"

#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

namespace {

template <typename F>
inline void mapInPlace(float* __restrict data, std::size_t count, float offset, F f) {
  for (std::size_t i = 0; i < count; ++i) data[i] = f(data[i] + offset);
}

template <typename F>
inline void mapInPlace(float* __restrict data, const float* __restrict bias, std::size_t count,
                       F f) {
  for (std::size_t i = 0; i < count; ++i) data[i] = f(data[i] + bias[i]);
}

// One row: y = act(y + offset + bias[i]) with bias optional.
KV_MULTIVERSION
void epilogueRow(float* data, std::size_t count, float offset, const float* bias,
                 Activation activation) {
  using namespace detail;
  auto run = [&](auto f) {
    if (bias)
      mapInPlace(data, bias, count, [&](float v) { return f(v + offset); });
    else
      mapInPlace(data, count, offset, f);
  };
  switch (activation) {
    case Activation::none:
      run([](float v) { return v; });
      break;
    case Activation::relu:
      run([](float v) { return v > 0.0f ? v : 0.0f; });
      break;
    case Activation::silu:
      run([](float v) { return v * sigmoidApprox(v); });
      break;
    case Activation::sigmoid:
      run([](float v) { return sigmoidApprox(v); });
      break;
    case Activation::tanh:
      run([](float v) { return tanhApprox(v); });
      break;
    case Activation::geluExact:
      run([](float v) { return geluExact(v); });
      break;
    case Activation::geluTanh:
      run([](float v) { return geluTanh(v); });
      break;
    case Activation::geluSigmoid:
      run([](float v) { return geluSigmoid(v); });
      break;
  }
}

}  // namespace

void applyActivation(float* data, std::size_t count, Activation activation) {
  if (activation == Activation::none) return;
  epilogueRow(data, count, 0.0f, nullptr, activation);
}

void applyEpilogue(float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                   const float* rowBias, const float* columnBias, Activation activation) {
  if (activation == Activation::none && !rowBias && !columnBias) return;
  for (std::size_t r = 0; r < rows; ++r)
    epilogueRow(data + r * stride, columns, rowBias ? rowBias[r] : 0.0f, columnBias, activation);
}

}  // namespace platform::ml::kernels
