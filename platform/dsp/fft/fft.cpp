#include "platform/dsp/fft/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <climits>
#include <vector>

namespace platform::dsp {

struct FFT::Impl {
  kiss_fft_cfg complexPlan = nullptr;
  // Even lengths use the real-input transform (half the work); odd lengths
  // fall back to the complex one.
  kiss_fftr_cfg realPlan = nullptr;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
  std::vector<kiss_fft_scalar> realScratch;

  ~Impl() {
    if (complexPlan) kiss_fft_free(complexPlan);
    if (realPlan) kiss_fftr_free(realPlan);
  }
};

std::unique_ptr<FFT> FFT::create(std::size_t n) {
  if (n == 0 || n > static_cast<std::size_t>(INT_MAX / 2)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->complexPlan = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  if (!impl->complexPlan) return nullptr;
  if (n % 2 == 0) {
    impl->realPlan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (!impl->realPlan) return nullptr;
  }
  impl->in.resize(n);
  impl->out.resize(n);
  return std::unique_ptr<FFT>(new FFT(n, std::move(impl)));
}

FFT::FFT(std::size_t n, std::unique_ptr<Impl> impl) : n_(n), impl_(std::move(impl)) {}
FFT::~FFT() = default;

void FFT::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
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

}  // namespace platform::dsp
