#pragma once

#include <cstddef>
#include <memory>

// Discrete Fourier transforms for the engine's signal processing.
//
// Layout: split complex arrays (real parts in one array, imaginary parts in
// another), unscaled forward transform X[k] = sum_n x[n] * exp(-2*pi*i*k*n/N).
// Any positive length is accepted; powers of two run our own radix-4
// transforms (twiddles made once per length and shared), other lengths run
// KissFFT. One object keeps its scratch space, so it is used from one thread
// at a time; reuse it across frames.
namespace platform::dsp {

namespace detail {
struct Pow2Plan;
}

class FFT {
 public:
  // Frames that forwardRealBatch transforms together.
  static constexpr std::size_t kBatchFrames = 8;

  // Returns nullptr when `n` is 0 or too large for the backend.
  static std::unique_ptr<FFT> create(std::size_t n);
  ~FFT();
  FFT(const FFT&) = delete;
  FFT& operator=(const FFT&) = delete;

  std::size_t size() const { return n_; }

  // Complex input, full spectrum: each array holds size() values. Input and
  // output arrays may not overlap.
  void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

  // Real input of size() values; writes bins 0 ... size()/2 (size()/2 + 1
  // values per array), the same values the complex transform gives there.
  void forwardReal(const float* in, float* realOut, float* imagOut);

  // kBatchFrames real frames at once, frame-minor: sample j of frame b at
  // in[j * kBatchFrames + b] (size() * kBatchFrames values), bin k of frame b
  // at realOut/imagOut[k * kBatchFrames + b] ((size()/2 + 1) * kBatchFrames
  // values each). Each frame gets exactly the values forwardReal gives it;
  // for powers of two the frames share every vector instruction.
  void forwardRealBatch(const float* in, float* realOut, float* imagOut);

 private:
  struct Impl;
  explicit FFT(std::size_t n, std::unique_ptr<Impl> impl);
  std::size_t n_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dsp
