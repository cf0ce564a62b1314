#pragma once

// The encoder of the 0.6-billion-parameter Parakeet TDT model at its real
// size, written as ML-program operations with random weights: the 8x
// subsampling front (a 3x3 stride-2 convolution of one channel to 256, then
// two stride-2 depthwise-separable stages, then a linear projection of
// 256 x 16 to 1024) and 24 FastConformer layers of width 1024, each with its
// own weights (feed-forward 4096 with half-step residuals, 8-head
// self-attention with relative positions: a position projection, the learned
// biases u and v and the relative shift; a convolution module of pointwise
// 2048 + GLU, depthwise kernel 9, batch norm, SiLU, pointwise 1024). The
// weight file (2.4 GB in fp32, 1.2 GB in fp16) is streamed once into a cache
// folder outside the tree and reused; bench/parakeet_encoder_peer.py reads the
// same file through its manifest.
//
// Shared by parakeet_encoder_bench (the encoder alone) and
// parakeet_dictation_bench (the whole model set through the recognizer).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/ml/bundle_writer.h"

namespace bench::parakeet {

constexpr std::int64_t kMels = 128, kModel = 1024, kHeads = 8, kHeadSize = kModel / kHeads;
constexpr int kFramesPerSecond = 100;
// Audio lengths whose positional tables the weight file holds.
inline constexpr std::int64_t kPositionSeconds[] = {15, 60, 240};

// Frames after one stride-2, pad-1, kernel-3 convolution.
constexpr std::int64_t halved(std::int64_t n) { return (n - 1) / 2 + 1; }
// Encoder frames of `melFrames` mel frames (three halvings).
constexpr std::int64_t encoderFrames(std::int64_t melFrames) { return halved(halved(halved(melFrames))); }

// xorshift64* floats in [-scale, scale): fast enough for 600 M values.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  float next(float scale) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    return (static_cast<float>(r >> 40) / 16777216.0f * 2.0f - 1.0f) * scale;
  }

 private:
  std::uint64_t state_;
};

// Where a weight's record sits in the weight file.
struct BlobRef {
  std::vector<std::int64_t> shape;
  std::uint64_t record = 0;
};
using BlobRefs = std::map<std::string, BlobRef>;

// Writes `folder`/weight.bin (and manifest.json for the peer) with weights of
// `type` once (a finished one is reused) and returns each weight's record.
BlobRefs ensureEncoderWeights(const std::filesystem::path& folder, test_support::ml::ElementType type);

// Appends the encoder's operations to `f`, reading the fp32 value "mel"
// [1, 128, melFrames] and the weights of `weights` (`@model_path/weights/
// weight.bin`); activations are of the weights' type (fp16 weights run in
// fp16, as the hub's fp16 encoder does, with casts at both ends). Returns
// the fp32 output's name, [1, T, 1024].
std::string writeEncoder(test_support::ml::FunctionWriter& f, const BlobRefs& refs, test_support::ml::ElementType type,
                         std::int64_t melFrames);

// The value names one layer's relative-position attention reads: queries,
// keys and values [1, T, 1024] and the projected positional table
// [1, 2T - 1, 1024] (all of the activations' type), and the learned biases
// u and v [8, 128] added to the queries.
struct RelativeAttentionValues {
  std::string queries, keys, values, positions, biasU, biasV;
};

// Appends the attention of the encoder's layers from the projections on (the
// products with the shifted positional scores, the softmax and the heads'
// context), value names prefixed with `prefix`, for `frames` frames of
// `type`; returns the context [1, T, 1024] before the output projection.
// ml_kernels_bench times this block alone.
std::string writeRelativeAttention(test_support::ml::FunctionWriter& f, test_support::ml::ElementType type,
                                   const std::string& prefix, const RelativeAttentionValues& in, std::int64_t frames);

// Makes `bundle`/weights/weight.bin a hard link to `weightFile`: the reader
// refuses a weight path that leads outside the bundle, and a copy per bundle
// would take gigabytes.
void linkWeights(const std::filesystem::path& weightFile, const std::filesystem::path& bundle);

// Comma-separated numbers, parsed independently of the locale; throws
// std::invalid_argument for anything else.
std::vector<std::int64_t> numberList(const std::string& text);

}  // namespace bench::parakeet
