// Behaviour of the kernels that the golden files do not pin: the pool's
// scheduling guarantees, errors, masked rows and the hand-checked resampling
// and cropping forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/kernels/resize.h"
#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::kernels {
namespace {

using ::testing::ElementsAreArray;

TEST(ThreadPool, RunsEveryIndexOnceWithSlotsNoTwoTasksShare) {
  ThreadPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  std::vector<std::atomic<int>> slotBusy(pool.concurrency());
  std::atomic<bool> slotClash{false}, slotRange{false};
  pool.parallelFor(hits.size(), 7, [&](std::size_t b, std::size_t e, unsigned slot) {
    if (slot >= pool.concurrency()) {
      slotRange = true;
      return;
    }
    if (slotBusy[slot].fetch_add(1) != 0) slotClash = true;
    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    slotBusy[slot].fetch_sub(1);
  });
  EXPECT_FALSE(slotRange);
  EXPECT_FALSE(slotClash);
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ThreadPool, NestedCallRunsInlineAndErrorsReachTheCaller) {
  ThreadPool pool(4);
  std::atomic<bool> crossedThreads{false};
  pool.parallelFor(8, 1, [&](std::size_t, std::size_t, unsigned) {
    const auto outer = std::this_thread::get_id();
    pool.parallelFor(16, 1, [&](std::size_t, std::size_t, unsigned) {
      if (std::this_thread::get_id() != outer) crossedThreads = true;
    });
  });
  EXPECT_FALSE(crossedThreads);

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallelFor(64, 1,
                                [&](std::size_t b, std::size_t, unsigned) {
                                  ++ran;
                                  if (b == 3) throw std::runtime_error("chunk failed");
                                }),
               std::runtime_error);
  // The pool still works after a failed call.
  std::atomic<int> after{0};
  pool.parallelFor(10, 1, [&](std::size_t b, std::size_t e, unsigned) { after += int(e - b); });
  EXPECT_EQ(after.load(), 10);
}

// Five predictions at once on a pool of 4 (3 workers): callers count against
// the limit and wait for a slot, so at most 4 threads ever compute. A worker
// hands its slot to a waiting caller and may join the same call again later;
// each call's slots still stay below the pool's concurrency and are never
// held by two of its tasks at once, since kernels index per-slot scratch
// with them.
TEST(ThreadPool, ConcurrentCallersShareTheCores) {
  ThreadPool pool(4);
  std::atomic<int> active{0}, peak{0};
  std::atomic<bool> slotRange{false}, slotClash{false};
  auto call = [&] {
    std::vector<std::atomic<int>> slotBusy(pool.concurrency());
    pool.parallelFor(400, 1, [&](std::size_t, std::size_t, unsigned slot) {
      if (slot >= pool.concurrency()) {
        slotRange = true;
        return;
      }
      if (slotBusy[slot].fetch_add(1) != 0) slotClash = true;
      const int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(30));
      --active;
      slotBusy[slot].fetch_sub(1);
    });
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) call();
    });
  for (auto& c : callers) c.join();
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
  EXPECT_FALSE(slotRange);
  EXPECT_FALSE(slotClash);
}

// Back-to-back tiny calls, as a decoder step makes them: each call returns
// only after every chunk has written its result, from one caller or several,
// with the workers sometimes asleep between calls and sometimes polling.
TEST(ThreadPool, BackToBackSmallCallsFinishBeforeReturning) {
  ThreadPool pool(4);
  auto rounds = [&](int caller, int count) {
    std::vector<int> out(8);
    for (int round = 0; round < count; ++round) {
      pool.parallelFor(out.size(), 1, [&](std::size_t b, std::size_t e, unsigned) {
        // A few microseconds of work, so that a helper is often still
        // writing when the caller runs out of chunks to claim.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
        for (std::size_t i = b; i < e; ++i) out[i] = caller * 100000 + round;
      });
      for (int v : out) ASSERT_EQ(v, caller * 100000 + round);
      if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  rounds(0, 2000);
  std::vector<std::thread> callers;
  for (int c = 1; c <= 3; ++c) callers.emplace_back(rounds, c, 1000);
  for (auto& c : callers) c.join();
}
TEST(Kernels, RejectBadShapesAndParameters) {
  ThreadPool pool(2);
  std::vector<float> buffer(4096, 0.0f);
  float* d = buffer.data();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"conv groups", [&] {
         ConvParams p;
         p.groups = 2;
         const std::int64_t x[] = {1, 3, 8}, w[] = {4, 1, 3};
         convOutputShape(x, w, p);
       }},
      {"conv window larger than input", [&] {
         const std::int64_t x[] = {1, 1, 2}, w[] = {1, 1, 5};
         convOutputShape(x, w, ConvParams{});
       }},
      {"conv custom pad count", [&] {
         ConvParams p;
         p.padType = PadType::custom;
         p.pad.push(1);
         const std::int64_t x[] = {1, 1, 8}, w[] = {1, 1, 3};
         convOutputShape(x, w, p);
       }},
      {"conv workspace too small", [&] {
         const std::int64_t x[] = {1, 4, 16}, w[] = {4, 4, 3};
         conv(d, x, d, w, nullptr, d, ConvParams{}, Workspace{d, 1}, pool);
       }},
      {"matmul inner dimensions", [&] {
         const std::int64_t x[] = {2, 3}, y[] = {4, 5};
         matmulOutputShape(x, y, MatmulParams{});
       }},
      {"matmul batch broadcast", [&] {
         const std::int64_t x[] = {2, 2, 3}, y[] = {3, 3, 5};
         matmulOutputShape(x, y, MatmulParams{});
       }},
      {"linear weight", [&] {
         const std::int64_t x[] = {2, 3}, w[] = {4, 5};
         linearOutputShape(x, w);
       }},
      {"einsum equation", [&] { parseEinsum("ij,jk->ik"); }},
      {"einsum repeated letters", [&] { parseEinsum("nchc,nchu->nchu"); }},
      {"attention mask shape", [&] {
         const std::int64_t q[] = {1, 2, 4}, m[] = {3, 2};
         const std::uint8_t keep[6] = {};
         AttentionMask mask{MaskKind::boolean, keep, m};
         scaledDotProductAttention(d, q, d, q, d, q, mask, d, Workspace{d, buffer.size()}, pool);
       }},
      {"lstm missing weights", [&] {
         const std::int64_t x[] = {2, 1, 3};
         lstm(d, x, 4, nullptr, nullptr, LstmWeights{}, LstmWeights{}, LstmParams{}, d, d, d,
              Workspace{d, buffer.size()}, pool);
       }},
      {"resize target size", [&] {
         const std::int64_t x[] = {1, 4, 4}, t[] = {0, 2};
         resizeOutputShape(x, t);
       }},
      {"crop beyond the image", [&] {
         const std::int64_t x[] = {3, 4};
         cropOutputShape(x, 2, 2, 0, 0);
       }},
      {"batched matmul beyond BLAS's int sizes", [&] {
         const std::int64_t x[] = {2, 1, std::int64_t{1} << 31}, y[] = {2, std::int64_t{1} << 31, 1};
         matmul(d, x, d, y, nullptr, d, MatmulParams{}, pool);
       }},
      {"crop_resize batch index", [&] {
         const std::int64_t x[] = {1, 1, 2, 2}, roi[] = {1, 1, 5, 1, 1};
         const float box[] = {3, 0, 0, 1, 1};
         cropResize(d, x, box, roi, CropResizeParams{}, d, pool);
       }},
  };
  for (const auto& [name, run] : cases) EXPECT_THROW(run(), KernelError) << name;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kLargest = std::numeric_limits<float>::max();

// A NaN in a model's input or weights reaches the activations: it stays
// NaN, and infinities and the largest floats give the functions' limits.
// 40 elements, so that both the vector loop and its tail run.
TEST(Activations, NaNStaysNaNAndInfinitiesGiveTheLimits) {
  struct Case {
    Activation activation;
    const char* name;
    float atMinusInfinity, atPlusInfinity;
  };
  const Case cases[] = {
      {Activation::relu, "relu", 0.0f, kInf},
      {Activation::silu, "silu", 0.0f, kInf},          {Activation::sigmoid, "sigmoid", 0.0f, 1.0f},
      {Activation::tanh, "tanh", -1.0f, 1.0f},         {Activation::geluExact, "gelu exact", 0.0f, kInf},
      {Activation::geluTanh, "gelu tanh", 0.0f, kInf}, {Activation::geluSigmoid, "gelu sigmoid", 0.0f, kInf},
  };
  const float pattern[] = {kNaN, -kInf, kInf, -kLargest, kLargest};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v;
    for (int i = 0; i < 8; ++i) v.insert(v.end(), std::begin(pattern), std::end(pattern));
    applyActivation(v.data(), v.size(), c.activation);
    // The largest float stays itself where the function grows without bound.
    const float atLargest = c.atPlusInfinity == kInf ? kLargest : c.atPlusInfinity;
    for (std::size_t i = 0; i < v.size(); i += 5) {
      EXPECT_TRUE(std::isnan(v[i])) << i;
      EXPECT_EQ(v[i + 1], c.atMinusInfinity) << i + 1;
      EXPECT_EQ(v[i + 2], c.atPlusInfinity) << i + 2;
      EXPECT_EQ(v[i + 3], c.atMinusInfinity) << i + 3;
      EXPECT_EQ(v[i + 4], atLargest) << i + 4;
    }
  }
}

// The relu fused into a product's epilogue (after its biases) and the
// relu of a recurrent layer keep NaN as the plain one does; negative values
// still give 0.
TEST(Activations, FusedAndRecurrentReluKeepNaN) {
  constexpr std::size_t kColumns = 37;  // a vector loop and a tail
  std::vector<float> block(2 * kColumns, -1.0f);
  block[3] = kNaN;
  block[kColumns + 35] = kNaN;
  const float rowBias[] = {0.5f, 0.25f};
  const std::vector<float> columnBias(kColumns, 0.125f);
  applyEpilogue(block.data(), 2, kColumns, kColumns, rowBias, columnBias.data(), Activation::relu);
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i == 3 || i == kColumns + 35) {
      EXPECT_TRUE(std::isnan(block[i])) << i;
    } else {
      EXPECT_EQ(block[i], 0.0f) << i;
    }
  }

  // h' = relu(x + h): a NaN input stays NaN in the output and the state.
  const float one = 1.0f;
  const RnnWeights w{&one, &one, nullptr};
  RnnParams params;
  params.outputSequence = true;
  params.activation = makeRecurrentActivation(RecurrentActivation::Kind::relu);
  const std::int64_t shape[] = {3, 1, 1};
  const float x[] = {-2.0f, kNaN, 1.0f};
  float out[3], h[1];
  ThreadPool pool(1);
  std::vector<float> workspace(rnnWorkspaceSize(shape, 1, pool));
  rnn(x, shape, 1, nullptr, w, {}, params, out, h, {workspace.data(), workspace.size()}, pool);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(std::isnan(h[0]));
}

TEST(Activations, SoftmaxAndLstmGatesPassNaNAndSaturateOnInfinities) {
  std::vector<float> rows(40, -kInf);
  rows[19] = 0.0f;     // one finite score: it takes everything
  rows[20 + 7] = kNaN;  // a NaN score: the whole row is NaN
  std::vector<float> y(rows.size());
  ThreadPool pool(1);
  softmax(rows.data(), y.data(), 2, 20, 1, pool);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(y[i], i == 19 ? 1.0f : 0.0f) << i;
  for (std::size_t i = 20; i < 40; ++i) EXPECT_TRUE(std::isnan(y[i])) << i;

  // Every gate sees the first input feature: +inf opens the gates (c' = c + 1,
  // h' = tanh(c')), -inf closes them (c' = h' = 0), NaN spreads.
  const std::vector<float> weights(4 * 2 * 2, 0.5f);
  const LstmWeights w{weights.data(), weights.data(), nullptr, nullptr};
  const std::int64_t shape[] = {1, 1, 2};
  const float c0[] = {0.25f, 0.25f};
  std::vector<float> workspace(lstmWorkspaceSize(shape, 2, pool));
  for (const float feature : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(feature);
    const float x[] = {feature, 1.0f};
    float out[2], h[2], c[2];
    lstm(x, shape, 2, nullptr, c0, w, {}, LstmParams{}, out, h, c, {workspace.data(), workspace.size()}, pool);
    for (int j = 0; j < 2; ++j) {
      if (feature != feature) {
        EXPECT_TRUE(std::isnan(h[j]) && std::isnan(c[j]));
      } else if (feature > 0) {
        EXPECT_FLOAT_EQ(c[j], 1.25f);
        EXPECT_NEAR(h[j], std::tanh(1.25f), 1e-6f);
      } else {
        EXPECT_EQ(c[j], 0.0f);
        EXPECT_EQ(h[j], 0.0f);
      }
    }
  }
}

// A query row whose keys are all masked out gives zeros, not NaN; the other
// rows are unaffected.
// A transducer's predictor runs its LSTM one token at a time: a chain of
// single steps, split over the pool by hidden units, must reproduce the
// sequence computed as a whole.
TEST(Lstm, SingleStepsMatchTheWholeSequence) {
  ThreadPool pool(4);
  constexpr std::int64_t kSteps = 3, kInput = 112, kHidden = 136;
  std::uint32_t seed = 7;
  auto random = [&](std::size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& e : v) {
      seed = seed * 1664525u + 1013904223u;
      e = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  };
  const auto x = random(kSteps * kInput, 1.0f), h0 = random(kHidden, 0.5f), c0 = random(kHidden, 0.5f);
  const auto wih = random(4 * kHidden * kInput, 0.1f), whh = random(4 * kHidden * kHidden, 0.1f);
  const auto bias = random(4 * kHidden, 0.1f), peephole = random(3 * kHidden, 0.3f);
  for (const bool withPeephole : {false, true}) {
    SCOPED_TRACE(withPeephole ? "peephole, clipped" : "plain");
    const LstmWeights w{wih.data(), whh.data(), bias.data(), withPeephole ? peephole.data() : nullptr};
    LstmParams params;
    params.outputSequence = true;
    if (withPeephole) params.clip = 0.8f;
    const std::int64_t whole[] = {kSteps, 1, kInput};
    std::vector<float> expected(kSteps * kHidden), expectedH(kHidden), expectedC(kHidden);
    std::vector<float> workspace(lstmWorkspaceSize(whole, kHidden, pool));
    lstm(x.data(), whole, kHidden, h0.data(), c0.data(), w, {}, params, expected.data(),
         expectedH.data(), expectedC.data(), {workspace.data(), workspace.size()}, pool);

    const std::int64_t one[] = {1, 1, kInput};
    std::vector<float> h = h0, c = c0, out(kHidden), nextH(kHidden), nextC(kHidden);
    workspace.assign(lstmWorkspaceSize(one, kHidden, pool), 0.0f);
    for (std::int64_t t = 0; t < kSteps; ++t) {
      lstm(x.data() + t * kInput, one, kHidden, h.data(), c.data(), w, {}, params, out.data(),
           nextH.data(), nextC.data(), {workspace.data(), workspace.size()}, pool);
      for (std::int64_t j = 0; j < kHidden; ++j) {
        ASSERT_NEAR(out[j], expected[t * kHidden + j], 1e-5f) << "step " << t << " unit " << j;
        ASSERT_EQ(out[j], nextH[j]);
      }
      h = nextH;
      c = nextC;
    }
    for (std::int64_t j = 0; j < kHidden; ++j) {
      ASSERT_NEAR(h[j], expectedH[j], 1e-5f);
      ASSERT_NEAR(c[j], expectedC[j], 1e-5f);
    }
  }
}

TEST(Attention, FullyMaskedRowGivesZeros) {
  ThreadPool pool(1);
  const std::int64_t q[] = {2, 2}, k[] = {2, 2}, m[] = {2, 2};
  const float query[] = {1, 0, 0, 1}, key[] = {1, 0, 0, 1}, value[] = {1, 2, 3, 4};
  const std::uint8_t keep[] = {1, 0, 0, 0};
  std::vector<float> scratch(attentionWorkspaceSize(q, k, k, pool));
  float out[4];
  scaledDotProductAttention(query, q, key, k, value, k, {MaskKind::boolean, keep, m}, out,
                            {scratch.data(), scratch.size()}, pool);
  EXPECT_THAT(out, ElementsAreArray({1.0f, 2.0f, 0.0f, 0.0f}));
}

// One row of 4 resampled to 3 under each sampling mode (positions worked out
// by hand from the mode definitions; the input is 0, 10, 20, 30).
TEST(Resize, SamplingModesPlaceTheGrid) {
  ThreadPool pool(1);
  const float x[] = {0, 10, 20, 30};
  const std::int64_t shape[] = {1, 4}, target[] = {3};
  struct Case {
    SamplingMode mode;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {SamplingMode::alignCorners, {0, 15, 30}},
      {SamplingMode::strictAlignCorners, {0, 15, 30}},
      {SamplingMode::defaultMode, {0, 13.333333f, 26.666666f}},
      {SamplingMode::offsetCorners, {5, 15, 25}},
      {SamplingMode::unalignCorners, {1.6666666f, 15, 28.333334f}},
  };
  for (const auto& c : cases) {
    float y[3];
    resize(x, shape, target, Interpolation::linear, c.mode, y, pool);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[i], c.expected[i], 1e-4) << int(c.mode) << " " << i;
  }
  // A single output sample: strict takes the centre, align the first.
  const std::int64_t one[] = {1};
  float y;
  resize(x, shape, one, Interpolation::linear, SamplingMode::strictAlignCorners, &y, pool);
  EXPECT_FLOAT_EQ(y, 15.0f);
  resize(x, shape, one, Interpolation::linear, SamplingMode::alignCorners, &y, pool);
  EXPECT_FLOAT_EQ(y, 0.0f);
  float nearest[3];
  resize(x, shape, target, Interpolation::nearestNeighbor, SamplingMode::defaultMode, nearest, pool);
  EXPECT_THAT(nearest, ElementsAreArray({0.0f, 10.0f, 20.0f}));
}

TEST(Resize, CropAndCropResize) {
  ThreadPool pool(2);
  // 2 channels of 3 x 4, values 0..23.
  std::vector<float> x(24);
  for (int i = 0; i < 24; ++i) x[i] = float(i);
  const std::int64_t shape[] = {1, 2, 3, 4};
  ASSERT_EQ(cropOutputShape(shape, 1, 0, 1, 2), (std::vector<std::int64_t>{1, 2, 2, 1}));
  float cropped[4];
  crop(x.data(), shape, 1, 0, 1, 2, cropped);
  EXPECT_THAT(cropped, ElementsAreArray({5.0f, 9.0f, 17.0f, 21.0f}));

  // Box rows 0..2, columns 1..3 sampled 3 x 2 with aligned corners; a second
  // box reaching outside the image takes the pad value there.
  const float boxes[] = {0, 1, 2, 3, 1, 2, 2, 5};
  const std::int64_t roi[] = {2, 1, 4, 1, 1};
  CropResizeParams params;
  params.targetHeight = 3;
  params.targetWidth = 2;
  params.samplingMode = SamplingMode::alignCorners;
  params.padValue = -1.0f;
  ASSERT_EQ(cropResizeOutputShape(shape, roi, params),
            (std::vector<std::int64_t>{2, 1, 2, 3, 2}));
  std::vector<float> y(24);
  cropResize(x.data(), shape, boxes, roi, params, y.data(), pool);
  EXPECT_THAT(std::vector<float>(y.begin(), y.begin() + 6),
              ElementsAreArray({1.0f, 3.0f, 5.0f, 7.0f, 9.0f, 11.0f}));
  // Second box, first channel: rows 1, 1.5, 2 and columns 2, 5 (outside).
  EXPECT_THAT(std::vector<float>(y.begin() + 12, y.begin() + 18),
              ElementsAreArray({6.0f, -1.0f, 8.0f, -1.0f, 10.0f, -1.0f}));
}

}  // namespace
}  // namespace platform::ml::kernels
