#include "platform/dsp/fft/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/dsp/fft/pow2_fft.h"

namespace platform::dsp {

namespace {

bool isPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

struct FFT::Impl {
  // Powers of two: the complex plan of length n (for forward) and of length
  // n/2 (for the real transforms).
  std::shared_ptr<const detail::Pow2Plan> fullPlan;
  std::shared_ptr<const detail::Pow2Plan> halfPlan;
  std::vector<float> work;       // single transforms: four runs of n values
  std::vector<float> batchWork;  // batched transforms, made on first use

  // Other lengths: KissFFT. Even lengths use its real-input transform (half
  // the work); odd lengths fall back to the complex one.
  kiss_fft_cfg complexPlan = nullptr;
  kiss_fftr_cfg realPlan = nullptr;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
  std::vector<float> frame;

  ~Impl() {
    if (complexPlan) kiss_fft_free(complexPlan);
    if (realPlan) kiss_fftr_free(realPlan);
  }
};

std::unique_ptr<FFT> FFT::create(std::size_t n) {
  if (n == 0 || n > static_cast<std::size_t>(INT_MAX / 2)) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (isPowerOfTwo(n)) {
    impl->fullPlan = detail::pow2Plan(n);
    if (n >= 2) impl->halfPlan = detail::pow2Plan(n / 2);
    impl->work.resize(4 * n);
  } else {
    impl->complexPlan = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (!impl->complexPlan) return nullptr;
    if (n % 2 == 0) {
      impl->realPlan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
      if (!impl->realPlan) return nullptr;
    }
    impl->in.resize(n);
    impl->out.resize(n);
  }
  return std::unique_ptr<FFT>(new FFT(n, std::move(impl)));
}

FFT::FFT(std::size_t n, std::unique_ptr<Impl> impl) : n_(n), impl_(std::move(impl)) {}
FFT::~FFT() = default;

void FFT::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
  if (impl_->fullPlan) {
    std::copy(realIn, realIn + n_, realOut);
    std::copy(imagIn, imagIn + n_, imagOut);
    float* workRe = impl_->work.data();
    float* workIm = workRe + n_;
    if (detail::complexForward<1>(*impl_->fullPlan, realOut, imagOut, workRe, workIm)) {
      std::copy(workRe, workRe + n_, realOut);
      std::copy(workIm, workIm + n_, imagOut);
    }
    return;
  }
  auto& in = impl_->in;
  auto& out = impl_->out;
  for (std::size_t i = 0; i < n_; ++i) {
    in[i].r = realIn[i];
    in[i].i = imagIn[i];
  }
  kiss_fft(impl_->complexPlan, in.data(), out.data());
  for (std::size_t i = 0; i < n_; ++i) {
    realOut[i] = out[i].r;
    imagOut[i] = out[i].i;
  }
}

void FFT::forwardReal(const float* input, float* realOut, float* imagOut) {
  if (impl_->fullPlan) {
    if (n_ == 1) {
      realOut[0] = input[0];
      imagOut[0] = 0.0f;
      return;
    }
    const std::size_t half = n_ / 2;
    float* w = impl_->work.data();
    detail::realForward<1>(*impl_->halfPlan, input, realOut, imagOut, w, w + half, w + 2 * half, w + 3 * half);
    return;
  }
  const std::size_t bins = n_ / 2 + 1;
  auto& out = impl_->out;
  if (impl_->realPlan) {
    kiss_fftr(impl_->realPlan, input, out.data());
  } else {
    auto& in = impl_->in;
    for (std::size_t i = 0; i < n_; ++i) {
      in[i].r = input[i];
      in[i].i = 0;
    }
    kiss_fft(impl_->complexPlan, in.data(), out.data());
  }
  for (std::size_t k = 0; k < bins; ++k) {
    realOut[k] = out[k].r;
    imagOut[k] = out[k].i;
  }
}

void FFT::forwardRealBatch(const float* in, float* realOut, float* imagOut) {
  constexpr std::size_t lanes = kBatchFrames;
  if (impl_->halfPlan) {
    const std::size_t run = n_ / 2 * lanes;
    auto& w = impl_->batchWork;
    if (w.empty()) w.resize(4 * run);
    detail::realForwardBatch(*impl_->halfPlan, in, realOut, imagOut, w.data(), w.data() + run, w.data() + 2 * run,
                             w.data() + 3 * run);
    return;
  }
  // Lengths without a batched transform: one frame after the other through
  // a contiguous copy.
  const std::size_t bins = n_ / 2 + 1;
  auto& frame = impl_->frame;
  frame.resize(n_ + 2 * bins);
  float* re = frame.data() + n_;
  float* im = re + bins;
  for (std::size_t b = 0; b < lanes; ++b) {
    for (std::size_t j = 0; j < n_; ++j) frame[j] = in[j * lanes + b];
    forwardReal(frame.data(), re, im);
    for (std::size_t k = 0; k < bins; ++k) {
      realOut[k * lanes + b] = re[k];
      imagOut[k * lanes + b] = im[k];
    }
  }
}

}  // namespace platform::dsp
