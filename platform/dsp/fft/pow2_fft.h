#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Radix-4 Stockham transforms for power-of-two lengths, used by FFT for those
// lengths. Internal to platform/dsp/fft.
//
// Data is split complex and "lane-minor": value i of lane l sits at
// [i * Lanes + l], so every arithmetic step of one transform is a run of
// Lanes independent operations the compiler turns into vector instructions.
// With Lanes == 1 this is an ordinary single transform. Each lane computes
// exactly the same operations in the same order whatever Lanes is, so a
// batched transform gives the same bits as the single one.
namespace platform::dsp::detail {

// Twiddle factors of one complex length, computed once and shared by every
// transform of that length (see pow2Plan).
struct Pow2Plan {
  struct Stage {
    std::size_t quarter;  // butterflies per stride position (n / 4)
    std::size_t stride;   // s: distance between a sub-sequence's values
    std::size_t offset;   // first twiddle of the stage in `twiddles`
  };
  std::size_t length = 0;  // complex points M
  std::vector<Stage> stages;
  bool finalRadix2 = false;  // log2(M) is odd: one radix-2 pass at the end
  // Per stage, six runs of `quarter` values: w1 re, w1 im, w2 re, w2 im,
  // w3 re, w3 im with wr = exp(-2*pi*i*r*p/n).
  std::vector<float> twiddles;
  // For the real transform of length 2M: exp(-2*pi*i*k/(2M)) for
  // k = 0 ... M/2 (split into real and imaginary runs).
  std::vector<float> realRe, realIm;
};

// The plan for `length` complex points (a power of two, at least 1), shared
// between all live users; made again once every user has let go.
std::shared_ptr<const Pow2Plan> pow2Plan(std::size_t length);

// In-place in effect: transforms (re, im) using (workRe, workIm) as the other
// half of the ping-pong; returns true when the result ended in the work
// arrays, false when it is back in (re, im). Each array holds
// plan.length * Lanes values.
template <std::size_t Lanes>
bool complexForward(const Pow2Plan& plan, float* re, float* im, float* workRe, float* workIm);

// Real transform of length 2 * plan.length. `in` holds 2M * Lanes values
// (sample j of lane l at [j * Lanes + l]); writes bins 0 ... M of every lane
// to outRe/outIm (M + 1 values per lane, same layout). The four work arrays
// hold M * Lanes values each.
template <std::size_t Lanes>
void realForward(const Pow2Plan& plan, const float* in, float* outRe, float* outIm, float* aRe, float* aIm, float* bRe,
                 float* bIm);

// realForward with FFT::kBatchFrames lanes, in the best instruction set the
// processor has.
void realForwardBatch(const Pow2Plan& plan, const float* in, float* outRe, float* outIm, float* aRe, float* aIm,
                      float* bRe, float* bIm);

}  // namespace platform::dsp::detail
