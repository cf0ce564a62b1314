#include "platform/dsp/fft/pow2_fft.h"

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dsp/dispatch.h"
#include "platform/dsp/fft/fft.h"

namespace platform::dsp::detail {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// exp(-2*pi*i*k/n) in double precision, exact where it is 0 or +-1 so that
// the float tables hold true zeros there.
std::pair<float, float> unitRoot(std::size_t k, std::size_t n) {
  k %= n;
  if ((4 * k) % n == 0) {
    switch ((4 * k) / n) {
      case 0:
        return {1.0f, 0.0f};
      case 1:
        return {0.0f, -1.0f};
      case 2:
        return {-1.0f, 0.0f};
      default:
        return {0.0f, 1.0f};
    }
  }
  const double angle = kTwoPi * static_cast<double>(k) / static_cast<double>(n);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
}

std::shared_ptr<const Pow2Plan> makePlan(std::size_t length) {
  auto plan = std::make_shared<Pow2Plan>();
  plan->length = length;
  std::size_t n = length;
  std::size_t stride = 1;
  while (n >= 4) {
    const std::size_t quarter = n / 4;
    plan->stages.push_back({quarter, stride, plan->twiddles.size()});
    plan->twiddles.resize(plan->twiddles.size() + 6 * quarter);
    float* w = plan->twiddles.data() + plan->stages.back().offset;
    for (std::size_t p = 0; p < quarter; ++p) {
      for (std::size_t r = 1; r <= 3; ++r) {
        const auto [re, im] = unitRoot(r * p, n);
        w[(2 * r - 2) * quarter + p] = re;
        w[(2 * r - 1) * quarter + p] = im;
      }
    }
    n /= 4;
    stride *= 4;
  }
  plan->finalRadix2 = n == 2;
  const std::size_t halfBins = length / 2 + 1;
  plan->realRe.resize(halfBins);
  plan->realIm.resize(halfBins);
  for (std::size_t k = 0; k < halfBins; ++k) {
    const auto [re, im] = unitRoot(k, 2 * length);
    plan->realRe[k] = re;
    plan->realIm[k] = im;
  }
  return plan;
}

// `run` radix-4 butterflies sharing one set of twiddles. Every run is its
// own restrict pointer, so the loop vectorises without overlap checks.
[[gnu::always_inline]] inline void butterflies(std::size_t run, float c1r, float c1i, float c2r, float c2i, float c3r,
                                               float c3i, const float* __restrict ar, const float* __restrict ai,
                                               const float* __restrict br, const float* __restrict bi,
                                               const float* __restrict cr, const float* __restrict ci,
                                               const float* __restrict dr, const float* __restrict di,
                                               float* __restrict y0r, float* __restrict y0i, float* __restrict y1r,
                                               float* __restrict y1i, float* __restrict y2r, float* __restrict y2i,
                                               float* __restrict y3r, float* __restrict y3i) {
  for (std::size_t i = 0; i < run; ++i) {
    const float apcR = ar[i] + cr[i], apcI = ai[i] + ci[i], amcR = ar[i] - cr[i], amcI = ai[i] - ci[i];
    const float bpdR = br[i] + dr[i], bpdI = bi[i] + di[i], bmdR = br[i] - dr[i], bmdI = bi[i] - di[i];
    const float u1R = amcR + bmdI, u1I = amcI - bmdR;
    const float u2R = apcR - bpdR, u2I = apcI - bpdI;
    const float u3R = amcR - bmdI, u3I = amcI + bmdR;
    y0r[i] = apcR + bpdR;
    y0i[i] = apcI + bpdI;
    y1r[i] = u1R * c1r - u1I * c1i;
    y1i[i] = u1R * c1i + u1I * c1r;
    y2r[i] = u2R * c2r - u2I * c2i;
    y2i[i] = u2R * c2i + u2I * c2r;
    y3r[i] = u3R * c3r - u3I * c3i;
    y3i[i] = u3R * c3i + u3I * c3r;
  }
}

// One decimation-in-frequency radix-4 pass: sub-sequence values
// x[q + s*(p + t*n1)], t = 0..3, become y[q + s*(4p + r)], r = 0..3, each
// multiplied by its twiddle w_r(p). The q and lane indices together form one
// contiguous run of s * Lanes values, the vectorised inner loop.
template <std::size_t Lanes>
[[gnu::always_inline]] inline void radix4Pass(const Pow2Plan::Stage& stage, const float* twiddles,
                                              const float* __restrict xr, const float* __restrict xi,
                                              float* __restrict yr, float* __restrict yi) {
  const std::size_t n1 = stage.quarter;
  const std::size_t run = stage.stride * Lanes;
  const float* w1r = twiddles + stage.offset;
  const float* w1i = w1r + n1;
  const float* w2r = w1i + n1;
  const float* w2i = w2r + n1;
  const float* w3r = w2i + n1;
  const float* w3i = w3r + n1;

  if (run == 1) {
    // A single transform's first pass: the butterflies themselves are the
    // long loop; the outputs interleave by four.
    for (std::size_t p = 0; p < n1; ++p) {
      const float ar = xr[p], ai = xi[p];
      const float br = xr[p + n1], bi = xi[p + n1];
      const float cr = xr[p + 2 * n1], ci = xi[p + 2 * n1];
      const float dr = xr[p + 3 * n1], di = xi[p + 3 * n1];
      const float apcR = ar + cr, apcI = ai + ci, amcR = ar - cr, amcI = ai - ci;
      const float bpdR = br + dr, bpdI = bi + di, bmdR = br - dr, bmdI = bi - di;
      const float u1R = amcR + bmdI, u1I = amcI - bmdR;
      const float u2R = apcR - bpdR, u2I = apcI - bpdI;
      const float u3R = amcR - bmdI, u3I = amcI + bmdR;
      yr[4 * p] = apcR + bpdR;
      yi[4 * p] = apcI + bpdI;
      yr[4 * p + 1] = u1R * w1r[p] - u1I * w1i[p];
      yi[4 * p + 1] = u1R * w1i[p] + u1I * w1r[p];
      yr[4 * p + 2] = u2R * w2r[p] - u2I * w2i[p];
      yi[4 * p + 2] = u2R * w2i[p] + u2I * w2r[p];
      yr[4 * p + 3] = u3R * w3r[p] - u3I * w3i[p];
      yi[4 * p + 3] = u3R * w3i[p] + u3I * w3r[p];
    }
    return;
  }

  for (std::size_t p = 0; p < n1; ++p) {
    const float* ar = xr + p * run;
    const float* ai = xi + p * run;
    float* y0r = yr + 4 * p * run;
    float* y0i = yi + 4 * p * run;
    butterflies(run, w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p], ar, ai, ar + n1 * run, ai + n1 * run,
                ar + 2 * n1 * run, ai + 2 * n1 * run, ar + 3 * n1 * run, ai + 3 * n1 * run, y0r, y0i, y0r + run,
                y0i + run, y0r + 2 * run, y0i + 2 * run, y0r + 3 * run, y0i + 3 * run);
  }
}

// The last pass when log2(M) is odd: n = 2, stride M/2, no twiddles.
[[gnu::always_inline]] inline void radix2Pass(std::size_t run, const float* __restrict xr, const float* __restrict xi,
                                              float* __restrict yr, float* __restrict yi) {
  for (std::size_t i = 0; i < run; ++i) {
    const float ar = xr[i], ai = xi[i], br = xr[run + i], bi = xi[run + i];
    yr[i] = ar + br;
    yi[i] = ai + bi;
    yr[run + i] = ar - br;
    yi[run + i] = ai - bi;
  }
}

// Bins k and M - k of the real transform from Z[k] and Z[M - k] of the
// half-length complex transform of z[n] = x[2n] + i*x[2n+1]:
//   E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i,
//   X[k] = E + w^k O, X[M-k] = conj(E - w^k O).
template <std::size_t Lanes>
[[gnu::always_inline]] inline void splitPair(float wr, float wi, const float* __restrict zkR,
                                             const float* __restrict zkI, const float* __restrict zmR,
                                             const float* __restrict zmI, float* __restrict xkR, float* __restrict xkI,
                                             float* __restrict xmR, float* __restrict xmI) {
  for (std::size_t l = 0; l < Lanes; ++l) {
    const float ar = zkR[l], ai = zkI[l], br = zmR[l], bi = -zmI[l];
    const float eR = 0.5f * (ar + br), eI = 0.5f * (ai + bi);
    const float oR = 0.5f * (ai - bi), oI = 0.5f * (br - ar);
    const float tR = oR * wr - oI * wi, tI = oR * wi + oI * wr;
    xkR[l] = eR + tR;
    xkI[l] = eI + tI;
    xmR[l] = eR - tR;
    xmI[l] = tI - eI;
  }
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline bool complexForwardImpl(const Pow2Plan& plan, float* re, float* im, float* workRe,
                                                      float* workIm) {
  float* xr = re;
  float* xi = im;
  float* yr = workRe;
  float* yi = workIm;
  bool inWork = false;
  for (const auto& stage : plan.stages) {
    radix4Pass<Lanes>(stage, plan.twiddles.data(), xr, xi, yr, yi);
    std::swap(xr, yr);
    std::swap(xi, yi);
    inWork = !inWork;
  }
  if (plan.finalRadix2) {
    radix2Pass(plan.length / 2 * Lanes, xr, xi, yr, yi);
    inWork = !inWork;
  }
  return inWork;
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline void realForwardImpl(const Pow2Plan& plan, const float* in, float* outRe, float* outIm,
                                                   float* aRe, float* aIm, float* bRe, float* bIm) {
  const std::size_t m = plan.length;
  for (std::size_t n = 0; n < m; ++n) {
    const float* even = in + 2 * n * Lanes;
    const float* odd = even + Lanes;
    for (std::size_t l = 0; l < Lanes; ++l) {
      aRe[n * Lanes + l] = even[l];
      aIm[n * Lanes + l] = odd[l];
    }
  }
  const bool inB = complexForwardImpl<Lanes>(plan, aRe, aIm, bRe, bIm);
  const float* zr = inB ? bRe : aRe;
  const float* zi = inB ? bIm : aIm;

  // Pairs (k, M - k) for k below M/2 touch distinct bins; the middle bin
  // pairs with itself. A length-2 transform (M = 1) has only the pair (0, 1).
  const std::size_t pairs = m == 1 ? 1 : m / 2;
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::size_t mirror = k == 0 ? 0 : m - k;
    splitPair<Lanes>(plan.realRe[k], plan.realIm[k], zr + k * Lanes, zi + k * Lanes, zr + mirror * Lanes,
                     zi + mirror * Lanes, outRe + k * Lanes, outIm + k * Lanes, outRe + (m - k) * Lanes,
                     outIm + (m - k) * Lanes);
  }
  if (m >= 2) {
    // X[M/2] = conj(Z[M/2]): E = Re Z, O = Im Z and w^(M/2) = -i.
    const std::size_t k = m / 2;
    for (std::size_t l = 0; l < Lanes; ++l) {
      outRe[k * Lanes + l] = zr[k * Lanes + l];
      outIm[k * Lanes + l] = -zi[k * Lanes + l];
    }
  }
}

}  // namespace

std::shared_ptr<const Pow2Plan> pow2Plan(std::size_t length) {
  // Never destroyed, so that a transform made during shutdown still finds it.
  static auto& mutex = *new std::mutex;
  static auto& plans = *new std::map<std::size_t, std::weak_ptr<const Pow2Plan>>;
  std::lock_guard lock(mutex);
  auto& slot = plans[length];
  if (auto plan = slot.lock()) return plan;
  auto plan = makePlan(length);
  slot = plan;
  return plan;
}

template <std::size_t Lanes>
bool complexForward(const Pow2Plan& plan, float* re, float* im, float* workRe, float* workIm) {
  return complexForwardImpl<Lanes>(plan, re, im, workRe, workIm);
}

template <std::size_t Lanes>
void realForward(const Pow2Plan& plan, const float* in, float* outRe, float* outIm, float* aRe, float* aIm, float* bRe,
                 float* bIm) {
  realForwardImpl<Lanes>(plan, in, outRe, outIm, aRe, aIm, bRe, bIm);
}

template bool complexForward<1>(const Pow2Plan&, float*, float*, float*, float*);
template void realForward<1>(const Pow2Plan&, const float*, float*, float*, float*, float*, float*, float*);

// The batched transform is where the time goes: a version for AVX2 as well,
// picked at load time. It does the same operations in the same order (no
// fused multiply-add), so every processor gets the same bits.
KV_VECTOR_CLONES void realForwardBatch(const Pow2Plan& plan, const float* in, float* outRe, float* outIm, float* aRe,
                                       float* aIm, float* bRe, float* bIm) {
  realForwardImpl<FFT::kBatchFrames>(plan, in, outRe, outIm, aRe, aIm, bRe, bIm);
}

}  // namespace platform::dsp::detail
