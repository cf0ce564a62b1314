#include "test_support/parakeet/parakeet_bundles.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/sys/json_text.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/ml/bundle_writer.h"

namespace test_support::parakeet {

namespace fs = std::filesystem;
namespace tml = test_support::ml;

// Named, not anonymous, so that a unity build can put this file beside the
// programmatic kit, whose file-local constants share some of these names.
namespace bundle_writing {

using tml::Arg;
using tml::ElementType;
using tml::FunctionWriter;
using tml::kFlexible;
using tml::Storage;
using tml::TensorSpec;

// The front end's fixed numbers (the standard log-mel configuration).
constexpr int kMels = 128;
constexpr int kFft = 512;
constexpr int kBins = kFft / 2 + 1;
constexpr int kHop = 160;
constexpr int kWindow = 400;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogGuard = 0x1p-24f;
constexpr float kDeviationGuard = 1e-5f;
constexpr std::int64_t kMaxSamples = 240000;
constexpr std::int64_t kMaxMelFrames = kMaxSamples / kHop + 1;
constexpr int kSubsampling = 8;
// Least lift of a code band over the median band that reads as a code, on
// normalised features (the tone-code reader's threshold).
constexpr float kCodeThreshold = 1.6f;

// v2 sizes.
constexpr int kEncoderHidden = 1024;
constexpr int kProjection = 640;
constexpr int kLayers = 2;
constexpr int kTokens = 1025;  // 1024 pieces and the blank
constexpr int kDurationBins = 5;
constexpr int kJointHidden = 640;

// LSTM gates pushed into saturation: the input and output gates open, the
// forget gate shut, so a step's output depends on its input alone.
constexpr float kGateBias = 20.0f;
constexpr float kCandidateGain = 3.0f;
// A logit that no decision reaches.
constexpr float kUnreachable = -30.0f;

TensorSpec f32(std::vector<std::int64_t> shape) { return {ElementType::fp32, std::move(shape)}; }
TensorSpec i32(std::vector<std::int64_t> shape) { return {ElementType::int32, std::move(shape)}; }
TensorSpec boolean(std::vector<std::int64_t> shape) { return {ElementType::boolean, std::move(shape)}; }

Arg ints(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return Arg::tensor({ElementType::int32, {n}}, std::move(values));
}
Arg bools(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return Arg::tensor({ElementType::boolean, {n}}, std::move(values));
}
Arg v(const std::string& name) { return Arg::value(name); }

// A mostly-zero fp32 constant stored as a packed bit mask and its nonzero
// values, expanded once when the bundle is loaded.
void sparseConstant(FunctionWriter& f, const std::string& name, const std::vector<std::int64_t>& shape,
                    const std::vector<double>& dense) {
  std::vector<double> mask((dense.size() + 7) / 8, 0.0);
  std::vector<double> nonzero;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] == 0) continue;
    mask[i / 8] += static_cast<double>(1 << (i % 8));
    nonzero.push_back(dense[i]);
  }
  if (nonzero.empty()) {  // an all-zero tensor still names one (zero) value
    mask[0] = 1;
    nonzero.push_back(0);
  }
  std::vector<double> dims(shape.begin(), shape.end());
  f.constant(name + "_mask", {ElementType::uint8, {static_cast<std::int64_t>(mask.size())}}, mask, Storage::blob)
      .constant(name + "_values", f32({static_cast<std::int64_t>(nonzero.size())}), nonzero, Storage::blob)
      .operation("constexpr_sparse_to_dense",
                 {{"nonzero_data", v(name + "_values")}, {"mask", v(name + "_mask")}, {"shape", ints(dims)}},
                 {{name, f32(shape)}});
}

void conv(FunctionWriter& f, const std::string& x, const std::string& weight, int stride, int padLeft, int padRight,
          int groups, const std::string& out, const TensorSpec& spec) {
  f.operation("conv",
              {{"x", v(x)},
               {"weight", v(weight)},
               {"strides", ints({static_cast<double>(stride)})},
               {"pad_type", Arg::string("custom")},
               {"pad", ints({static_cast<double>(padLeft), static_cast<double>(padRight)})},
               {"dilations", ints({1})},
               {"groups", Arg::int32(groups)}},
              {{out, spec}});
}

// x[:, begin:end, :] of a rank-3 tensor whose last dimension is flexible.
void sliceMiddle(FunctionWriter& f, const std::string& x, std::int64_t begin, std::int64_t end, const std::string& out,
                 ElementType type = ElementType::fp32) {
  f.operation("slice_by_index",
              {{"x", v(x)},
               {"begin", ints({0, static_cast<double>(begin), 0})},
               {"end", ints({1, static_cast<double>(end), 0})},
               {"end_mask", bools({0, 0, 1})}},
              {{out, {type, {1, end - begin, kFlexible}}}});
}

void writePreprocessorFunction(FunctionWriter& f, bool normalize) {
  f.input("audio_signal", f32({1, kFlexible}), {{1, kMaxSamples}, {{1, 1}, {1, kMaxSamples}}, {}})
      .input("audio_length", i32({1}));

  const kestrelvox::AudioMelSpectrogram reference;
  // Pre-emphasis: y[n] = x[n] - 0.97 x[n - 1], with x[-1] = 0.
  f.constant("emphasis", f32({1, 1, 2}), {-kPreemphasis, 1.0f}, Storage::inlined)
      .operation("expand_dims", {{"x", v("audio_signal")}, {"axes", ints({1})}}, {{"signal", f32({1, 1, kFlexible})}});
  conv(f, "signal", "emphasis", 1, 1, 0, 1, "emphasized", f32({1, 1, kFlexible}));

  // Framing without arithmetic: the emphasised signal, padded with 200
  // zeros in front (the 400-sample window sits 56 samples into a 512-point
  // frame of the signal padded by 256), cut into blocks of one hop; frame t
  // is blocks t and t + 1 and the first half of block t + 2, giving
  // N / 160 + 1 frames of 400 samples.
  const int lead = kWindow / 2;
  const int tail = kWindow / 2 + 3 * kHop;
  f.operation("reshape", {{"x", v("emphasized")}, {"shape", ints({-1})}}, {{"emphasized_flat", f32({kFlexible})}})
      .operation("pad",
                 {{"x", v("emphasized_flat")},
                  {"pad", ints({lead, tail})},
                  {"mode", Arg::string("constant")},
                  {"constant_val", Arg::fp32(0.0f)}},
                 {{"padded", f32({kFlexible})}})
      .operation("shape", {{"x", v("emphasized_flat")}}, {{"signal_shape", i32({1})}})
      .operation("floor_div", {{"x", v("signal_shape")}, {"y", Arg::int32(kHop)}}, {{"whole_hops", i32({1})}})
      .operation("add", {{"x", v("whole_hops")}, {"y", Arg::int32(3)}}, {{"block_count", i32({1})}})
      .operation("mul", {{"x", v("block_count")}, {"y", Arg::int32(kHop)}}, {{"blocked_length", i32({1})}})
      .operation("slice_by_size", {{"x", v("padded")}, {"begin", ints({0})}, {"size", v("blocked_length")}},
                 {{"blocked", f32({kFlexible})}})
      .operation("reshape", {{"x", v("blocked")}, {"shape", ints({-1, kHop})}}, {{"blocks", f32({kFlexible, kHop})}})
      .operation("slice_by_index",
                 {{"x", v("blocks")}, {"begin", ints({0, 0})}, {"end", ints({-2, 0})}, {"end_mask", bools({0, 1})}},
                 {{"frame_heads", f32({kFlexible, kHop})}})
      .operation("slice_by_index",
                 {{"x", v("blocks")}, {"begin", ints({1, 0})}, {"end", ints({-1, 0})}, {"end_mask", bools({0, 1})}},
                 {{"frame_middles", f32({kFlexible, kHop})}})
      .operation("slice_by_index",
                 {{"x", v("blocks")},
                  {"begin", ints({2, 0})},
                  {"end", ints({0, kWindow - 2 * kHop})},
                  {"end_mask", bools({1, 0})}},
                 {{"frame_tails", f32({kFlexible, kWindow - 2 * kHop})}})
      .operation("concat",
                 {{"values", Arg::list({v("frame_heads"), v("frame_middles"), v("frame_tails")})},
                  {"axis", Arg::int32(1)},
                  {"interleave", Arg::boolean(false)}},
                 {{"frames", f32({kFlexible, kWindow})}});

  const std::vector<float>& window = reference.getHannWindow();
  f.constant("window", f32({kWindow}), std::vector<float>(window.begin(), window.end()), Storage::blob)
      .operation("mul", {{"x", v("frames")}, {"y", v("window")}}, {{"windowed", f32({kFlexible, kWindow})}});

  // The DFT as one matrix: columns 0-256 the cosines, 257-513 the sines, of
  // bin k at frame position 56 + j.
  const int offset = (kFft - kWindow) / 2;
  std::vector<double> dft(static_cast<std::size_t>(kWindow) * 2 * kBins);
  for (int j = 0; j < kWindow; ++j) {
    for (int k = 0; k < kBins; ++k) {
      const long long turn = static_cast<long long>(k) * (offset + j) % kFft;
      const double phase = 2 * std::numbers::pi * static_cast<double>(turn) / kFft;
      dft[static_cast<std::size_t>(j) * 2 * kBins + k] = std::cos(phase);
      dft[static_cast<std::size_t>(j) * 2 * kBins + kBins + k] = -std::sin(phase);
    }
  }
  f.constant("dft", f32({kWindow, 2 * kBins}), dft, Storage::blob)
      .operation("matmul", {{"x", v("windowed")}, {"y", v("dft")}}, {{"spectrum", f32({kFlexible, 2 * kBins})}})
      .operation("square", {{"x", v("spectrum")}}, {{"squared", f32({kFlexible, 2 * kBins})}})
      .operation("slice_by_index",
                 {{"x", v("squared")}, {"begin", ints({0, 0})}, {"end", ints({0, kBins})}, {"end_mask", bools({1, 0})}},
                 {{"real_squared", f32({kFlexible, kBins})}})
      .operation("slice_by_index",
                 {{"x", v("squared")},
                  {"begin", ints({0, kBins})},
                  {"end", ints({0, 2 * kBins})},
                  {"end_mask", bools({1, 0})}},
                 {{"imaginary_squared", f32({kFlexible, kBins})}})
      .operation("add", {{"x", v("real_squared")}, {"y", v("imaginary_squared")}},
                 {{"power", f32({kFlexible, kBins})}});

  std::vector<double> filterbank;
  for (const auto& row : reference.getFilterbank()) filterbank.insert(filterbank.end(), row.begin(), row.end());
  f.constant("filterbank", f32({kMels, kBins}), filterbank, Storage::blob)
      .operation("matmul",
                 {{"x", v("filterbank")},
                  {"y", v("power")},
                  {"transpose_x", Arg::boolean(false)},
                  {"transpose_y", Arg::boolean(true)}},
                 {{"band_energies", f32({kMels, kFlexible})}})
      .operation("expand_dims", {{"x", v("band_energies")}, {"axes", ints({0})}},
                 {{"energies", f32({1, kMels, kFlexible})}})
      .operation("log", {{"x", v("energies")}, {"epsilon", Arg::fp32(kLogGuard)}},
                 {{"log_mel", f32({1, kMels, kFlexible})}});

  // Valid frames: audio_length / 160 + 1, at most the frames computed.
  sliceMiddle(f, "log_mel", 0, 1, "first_band");
  f.operation("fill_like", {{"ref_tensor", v("first_band")}, {"value", Arg::fp32(1.0f)}},
              {{"ones", f32({1, 1, kFlexible})}})
      .operation("cumsum", {{"x", v("ones")}, {"axis", Arg::int32(2)}}, {{"position", f32({1, 1, kFlexible})}})
      .operation("reduce_max", {{"x", v("position")}, {"axes", ints({0, 1, 2})}, {"keep_dims", Arg::boolean(false)}},
                 {{"frame_count", f32({})}})
      .operation("cast", {{"x", v("frame_count")}, {"dtype", Arg::string("int32")}}, {{"frame_count_int", i32({})}})
      .operation("maximum", {{"x", v("audio_length")}, {"y", Arg::int32(0)}}, {{"samples", i32({1})}})
      .operation("floor_div", {{"x", v("samples")}, {"y", Arg::int32(kHop)}}, {{"hops", i32({1})}})
      .operation("add", {{"x", v("hops")}, {"y", Arg::int32(1)}}, {{"frames_heard", i32({1})}})
      .operation("minimum", {{"x", v("frames_heard")}, {"y", v("frame_count_int")}}, {{"mel_length", i32({1})}})
      .output("mel")
      .output("mel_length");
  if (!normalize) {
    f.operation("identity", {{"x", v("log_mel")}}, {{"mel", f32({1, kMels, kFlexible})}});
    return;
  }

  // Each band normalised over the valid frames: (x - mean) / (std + 1e-5),
  // the standard deviation with n - 1 degrees of freedom (at least 1).
  f.operation("cast", {{"x", v("mel_length")}, {"dtype", Arg::string("fp32")}}, {{"valid", f32({1})}})
      .operation("less_equal", {{"x", v("position")}, {"y", v("valid")}}, {{"is_valid", boolean({1, 1, kFlexible})}})
      .operation("cast", {{"x", v("is_valid")}, {"dtype", Arg::string("fp32")}}, {{"mask", f32({1, 1, kFlexible})}})
      .operation("mul", {{"x", v("log_mel")}, {"y", v("mask")}}, {{"masked", f32({1, kMels, kFlexible})}})
      .operation("reduce_sum", {{"x", v("masked")}, {"axes", ints({2})}, {"keep_dims", Arg::boolean(true)}},
                 {{"sums", f32({1, kMels, 1})}})
      .operation("real_div", {{"x", v("sums")}, {"y", v("valid")}}, {{"mean", f32({1, kMels, 1})}})
      .operation("sub", {{"x", v("log_mel")}, {"y", v("mean")}}, {{"centred", f32({1, kMels, kFlexible})}})
      .operation("mul", {{"x", v("centred")}, {"y", v("mask")}}, {{"deviation", f32({1, kMels, kFlexible})}})
      .operation("square", {{"x", v("deviation")}}, {{"squared_deviation", f32({1, kMels, kFlexible})}})
      .operation("reduce_sum", {{"x", v("squared_deviation")}, {"axes", ints({2})}, {"keep_dims", Arg::boolean(true)}},
                 {{"square_sums", f32({1, kMels, 1})}})
      .operation("sub", {{"x", v("valid")}, {"y", Arg::fp32(1.0f)}}, {{"degrees", f32({1})}})
      .operation("maximum", {{"x", v("degrees")}, {"y", Arg::fp32(1.0f)}}, {{"divisor", f32({1})}})
      .operation("real_div", {{"x", v("square_sums")}, {"y", v("divisor")}}, {{"variance", f32({1, kMels, 1})}})
      .operation("sqrt", {{"x", v("variance")}}, {{"spread", f32({1, kMels, 1})}})
      .operation("add", {{"x", v("spread")}, {"y", Arg::fp32(kDeviationGuard)}}, {{"scale", f32({1, kMels, 1})}})
      .operation("real_div", {{"x", v("deviation")}, {"y", v("scale")}}, {{"mel", f32({1, kMels, kFlexible})}});
}

void writeEncoderFunction(FunctionWriter& f) {
  f.input("mel", f32({1, kMels, kFlexible}),
          {{1, kMels, kMaxMelFrames}, {{1, 1}, {kMels, kMels}, {1, kMaxMelFrames}}, {}})
      .input("mel_length", i32({1}));

  const int codes = test_support::audio::toneCodeCount();
  std::vector<double> bands;
  for (int c = 1; c <= codes; ++c) bands.push_back(test_support::audio::toneCodeBand(c));
  f.constant("code_bands", i32({codes}), bands, Storage::blob)
      .operation("gather", {{"x", v("mel")}, {"indices", v("code_bands")}, {"axis", Arg::int32(1)}},
                 {{"bands", f32({1, codes, kFlexible})}});

  // Encoder frame f reads mel frames 8f + 2 to 8f + 6, the ones whose
  // windows lie inside its 1280 samples.
  std::vector<double> average;
  for (int c = 0; c < codes; ++c) {
    for (int k = 0; k < kSubsampling; ++k) average.push_back(k >= 2 && k <= 6 ? 0.2 : 0.0);
  }
  f.constant("frame_average", f32({codes, 1, kSubsampling}), average, Storage::blob);
  conv(f, "bands", "frame_average", kSubsampling, 0, kSubsampling - 1, codes, "levels", f32({1, codes, kFlexible}));

  // A code is heard where its band rises above the median code band by the
  // threshold, and is the highest.
  const int upper = codes - codes / 2;
  f.operation(
      "topk",
      {{"x", v("levels")}, {"k", Arg::int32(upper)}, {"axis", Arg::int32(1)}, {"ascending", Arg::boolean(false)}},
      {{"upper_levels", f32({1, upper, kFlexible})}, {"upper_indices", i32({1, upper, kFlexible})}});
  sliceMiddle(f, "upper_levels", upper - 1, upper, "median");
  f.operation("sub", {{"x", v("levels")}, {"y", v("median")}}, {{"lift", f32({1, codes, kFlexible})}})
      .operation("reduce_max", {{"x", v("lift")}, {"axes", ints({1})}, {"keep_dims", Arg::boolean(true)}},
                 {{"best", f32({1, 1, kFlexible})}})
      .operation("equal", {{"x", v("lift")}, {"y", v("best")}}, {{"is_best", boolean({1, codes, kFlexible})}})
      .operation("greater_equal", {{"x", v("best")}, {"y", Arg::fp32(kCodeThreshold)}},
                 {{"heard", boolean({1, 1, kFlexible})}})
      .operation("less", {{"x", v("best")}, {"y", Arg::fp32(kCodeThreshold)}}, {{"quiet", boolean({1, 1, kFlexible})}})
      .operation("logical_and", {{"x", v("is_best")}, {"y", v("heard")}},
                 {{"code_hot", boolean({1, codes, kFlexible})}})
      .operation("cast", {{"x", v("quiet")}, {"dtype", Arg::string("fp32")}}, {{"quiet_unit", f32({1, 1, kFlexible})}})
      .operation("cast", {{"x", v("code_hot")}, {"dtype", Arg::string("fp32")}},
                 {{"code_units", f32({1, codes, kFlexible})}})
      .operation("concat",
                 {{"values", Arg::list({v("quiet_unit"), v("code_units")})},
                  {"axis", Arg::int32(1)},
                  {"interleave", Arg::boolean(false)}},
                 {{"classes", f32({1, codes + 1, kFlexible})}});

  std::vector<double> projection(static_cast<std::size_t>(kEncoderHidden) * (codes + 1), 0.0);
  for (int c = 0; c <= codes; ++c) projection[static_cast<std::size_t>(c) * (codes + 1) + c] = 1.0;
  sparseConstant(f, "projection", {kEncoderHidden, codes + 1}, projection);
  f.operation("matmul", {{"x", v("projection")}, {"y", v("classes")}},
              {{"encoder", f32({1, kEncoderHidden, kFlexible})}})
      .operation("add", {{"x", v("mel_length")}, {"y", Arg::int32(kSubsampling - 1)}}, {{"rounded_up", i32({1})}})
      .operation("floor_div", {{"x", v("rounded_up")}, {"y", Arg::int32(kSubsampling)}}, {{"encoder_length", i32({1})}})
      .output("encoder")
      .output("encoder_length");
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The decoder's output where the fed token's unit is active.
float activeProjection() {
  const float open = sigmoid(kGateBias);
  const float first = open * std::tanh(open * std::tanh(kCandidateGain));
  return open * std::tanh(open * std::tanh(kCandidateGain * first));
}

void writeDecoderFunction(FunctionWriter& f, const std::map<int, int>& slots) {
  f.input("targets", i32({1, 1}))
      .input("target_length", i32({1}))
      .input("h_in", f32({kLayers, 1, kProjection}))
      .input("c_in", f32({kLayers, 1, kProjection}));

  // A token used as context lights its own unit; every other token none.
  std::vector<double> embedding(static_cast<std::size_t>(kTokens) * kProjection, 0.0);
  for (const auto& [token, slot] : slots) embedding[static_cast<std::size_t>(token) * kProjection + slot] = 1.0;
  sparseConstant(f, "embedding", {kTokens, kProjection}, embedding);
  f.operation("gather", {{"x", v("embedding")}, {"indices", v("targets")}, {"axis", Arg::int32(0)}},
              {{"embedded", f32({1, 1, kProjection})}});

  // Gate order: input, forget, output, cell candidate.
  const std::int64_t gates = 4 * kProjection;
  std::vector<double> inputWeights(static_cast<std::size_t>(gates) * kProjection, 0.0);
  for (int j = 0; j < kProjection; ++j) {
    inputWeights[static_cast<std::size_t>(3 * kProjection + j) * kProjection + j] = kCandidateGain;
  }
  std::vector<double> bias(static_cast<std::size_t>(gates), 0.0);
  for (int j = 0; j < kProjection; ++j) {
    bias[static_cast<std::size_t>(j)] = kGateBias;
    bias[static_cast<std::size_t>(kProjection + j)] = -kGateBias;
    bias[static_cast<std::size_t>(2 * kProjection + j)] = kGateBias;
  }
  sparseConstant(f, "weight_ih", {gates, kProjection}, inputWeights);
  sparseConstant(f, "weight_hh", {gates, kProjection}, std::vector<double>(inputWeights.size(), 0.0));
  f.constant("lstm_bias", f32({gates}), bias, Storage::blob);

  // Both layers share the weights: each passes its input's token on.
  writePredictionLayers(f, "embedded", kLayers, kProjection,
                        [](int) { return LstmLayerWeights{"weight_ih", "weight_hh", "lstm_bias"}; });
}

// The logits that make the joint answer `decision`: the token at
// ln(probability), the rest of the probability spread over as many other
// tokens as keep each below it, everything else unreachable; the duration
// bin at 0 and the other bins unreachable.
std::vector<double> logitsFor(const ScriptedDecision& decision, int blankId) {
  std::vector<double> logits(kTokens + kDurationBins, kUnreachable);
  const double p = std::clamp(static_cast<double>(decision.probability), 1e-6, 1.0);
  logits[static_cast<std::size_t>(decision.token)] = std::log(p);
  if (const double rest = 1 - p; rest > 1e-9) {
    const int others = static_cast<int>(std::floor(rest / p)) + 1;
    const double share = std::log(rest / others);
    int placed = 0;
    // The blank first, then the lowest ids.
    if (decision.token != blankId) {
      logits[static_cast<std::size_t>(blankId)] = share;
      ++placed;
    }
    for (int t = 0; placed < others && t < kTokens; ++t) {
      if (t == decision.token || t == blankId) continue;
      logits[static_cast<std::size_t>(t)] = share;
      ++placed;
    }
  }
  logits[static_cast<std::size_t>(kTokens + decision.durationBin)] = 0;
  return logits;
}

struct JointUnit {
  int code;
  std::optional<int> context;         // the unit fires after this token only...
  std::vector<int> excludedContexts;  // ...or after none of these
  ScriptedDecision decision;
};

void writeJointFunction(FunctionWriter& f, const ParakeetScript& script, const std::map<int, int>& slots) {
  f.input("encoder_step", f32({1, kEncoderHidden, 1})).input("decoder_step", f32({1, kProjection, 1}));

  // One hidden unit per rule: a frame of code c after token t lights
  // exactly one unit, or none when no rule covers the code.
  std::map<int, std::vector<int>> contextsOf;
  for (const auto& [key, decision] : script.rulesByCodeAndContext()) contextsOf[key.first].push_back(key.second);
  std::vector<JointUnit> units;
  for (const auto& [key, decision] : script.rulesByCodeAndContext())
    units.push_back({key.first, key.second, {}, decision});
  std::set<int> codes;
  for (const auto& [code, decision] : script.rulesByCode()) codes.insert(code);
  for (const auto& [code, contexts] : contextsOf) codes.insert(code);
  for (const int code : codes) {
    const auto contexts = contextsOf.find(code);
    if (contexts == contextsOf.end() && !script.rulesByCode().contains(code)) continue;
    // Any token that is no context stands for "none of them".
    units.push_back({code, std::nullopt, contexts == contextsOf.end() ? std::vector<int>{} : contexts->second,
                     script.decide(code, -1)});
  }
  if (units.size() > static_cast<std::size_t>(kJointHidden)) {
    throw std::invalid_argument("The script has more rules than the joint has hidden units");
  }

  const std::vector<double> fallback = logitsFor(script.decide(-1, -1), script.blankId());
  std::vector<double> encoderWeights(static_cast<std::size_t>(kJointHidden) * kEncoderHidden, 0.0);
  std::vector<double> decoderWeights(static_cast<std::size_t>(kJointHidden) * kProjection, 0.0);
  std::vector<double> hiddenBias(kJointHidden, 0.0);
  std::vector<double> outputWeights(fallback.size() * kJointHidden, 0.0);
  for (std::size_t u = 0; u < units.size(); ++u) {
    const JointUnit& unit = units[u];
    encoderWeights[u * kEncoderHidden + static_cast<std::size_t>(unit.code)] = 1;
    if (unit.context) {
      decoderWeights[u * kProjection + static_cast<std::size_t>(slots.at(*unit.context))] = 1;
      hiddenBias[u] = -1;
    }
    for (const int token : unit.excludedContexts) {
      decoderWeights[u * kProjection + static_cast<std::size_t>(slots.at(token))] = -1;
    }
    const std::vector<double> logits = logitsFor(unit.decision, script.blankId());
    for (std::size_t k = 0; k < logits.size(); ++k) outputWeights[k * kJointHidden + u] = logits[k] - fallback[k];
  }

  f.operation("reshape", {{"x", v("encoder_step")}, {"shape", ints({1, kEncoderHidden})}},
              {{"encoder_frame", f32({1, kEncoderHidden})}})
      .operation("reshape", {{"x", v("decoder_step")}, {"shape", ints({1, kProjection})}},
                 {{"decoder_frame", f32({1, kProjection})}})
      .operation("greater", {{"x", v("decoder_frame")}, {"y", Arg::fp32(activeProjection() / 2)}},
                 {{"context_on", boolean({1, kProjection})}})
      .operation("cast", {{"x", v("context_on")}, {"dtype", Arg::string("fp32")}},
                 {{"context", f32({1, kProjection})}});
  sparseConstant(f, "encoder_weights", {kJointHidden, kEncoderHidden}, encoderWeights);
  sparseConstant(f, "decoder_weights", {kJointHidden, kProjection}, decoderWeights);
  sparseConstant(f, "output_weights", {kTokens + kDurationBins, kJointHidden}, outputWeights);
  f.constant("hidden_bias", f32({kJointHidden}), hiddenBias, Storage::blob)
      .constant("output_bias", f32({kTokens + kDurationBins}), fallback, Storage::blob)
      .operation("linear", {{"x", v("encoder_frame")}, {"weight", v("encoder_weights")}, {"bias", v("hidden_bias")}},
                 {{"from_encoder", f32({1, kJointHidden})}})
      .operation("linear", {{"x", v("context")}, {"weight", v("decoder_weights")}},
                 {{"from_decoder", f32({1, kJointHidden})}})
      .operation("add", {{"x", v("from_encoder")}, {"y", v("from_decoder")}}, {{"joined", f32({1, kJointHidden})}})
      .operation("relu", {{"x", v("joined")}}, {{"hidden", f32({1, kJointHidden})}})
      .operation("linear", {{"x", v("hidden")}, {"weight", v("output_weights")}, {"bias", v("output_bias")}},
                 {{"logits", f32({1, kTokens + kDurationBins})}})
      .operation("slice_by_index", {{"x", v("logits")}, {"begin", ints({0, 0})}, {"end", ints({1, kTokens})}},
                 {{"token_logits", f32({1, kTokens})}})
      .operation("slice_by_index",
                 {{"x", v("logits")}, {"begin", ints({0, kTokens})}, {"end", ints({1, kTokens + kDurationBins})}},
                 {{"duration_logits", f32({1, kDurationBins})}})
      .operation("reduce_argmax",
                 {{"x", v("token_logits")}, {"axis", Arg::int32(-1)}, {"keep_dims", Arg::boolean(true)}},
                 {{"token_index", i32({1, 1})}})
      .operation("softmax", {{"x", v("token_logits")}, {"axis", Arg::int32(-1)}},
                 {{"probabilities", f32({1, kTokens})}})
      .operation("reduce_max", {{"x", v("probabilities")}, {"axes", ints({-1})}, {"keep_dims", Arg::boolean(true)}},
                 {{"best_probability", f32({1, 1})}})
      .operation("reduce_argmax",
                 {{"x", v("duration_logits")}, {"axis", Arg::int32(-1)}, {"keep_dims", Arg::boolean(true)}},
                 {{"duration_index", i32({1, 1})}})
      .operation("reshape", {{"x", v("token_index")}, {"shape", ints({1, 1, 1})}}, {{"token_id", i32({1, 1, 1})}})
      .operation("reshape", {{"x", v("best_probability")}, {"shape", ints({1, 1, 1})}},
                 {{"token_prob", f32({1, 1, 1})}})
      .operation("reshape", {{"x", v("duration_index")}, {"shape", ints({1, 1, 1})}}, {{"duration", i32({1, 1, 1})}})
      .output("token_id")
      .output("token_prob")
      .output("duration");
}

// Context tokens of the script, each given a decoder unit.
std::map<int, int> contextSlots(const ParakeetScript& script) {
  std::map<int, int> slots;
  for (const auto& [key, decision] : script.rulesByCodeAndContext()) {
    slots.emplace(key.second, static_cast<int>(slots.size()));
  }
  return slots;
}

void checkDecision(const ScriptedDecision& decision) {
  if (decision.token < 0 || decision.token >= kTokens) {
    throw std::invalid_argument("Token " + std::to_string(decision.token) + " is outside the v2 vocabulary");
  }
  if (decision.durationBin < 0 || decision.durationBin >= kDurationBins) {
    throw std::invalid_argument("Duration bin " + std::to_string(decision.durationBin) + " is outside 0...4");
  }
}

void checkCode(int code) {
  if (code < 0 || code > test_support::audio::toneCodeCount()) {
    throw std::invalid_argument("Code " + std::to_string(code) + " is no tone code");
  }
}

}  // namespace bundle_writing

void writePredictionLayers(tml::FunctionWriter& f, const std::string& input, int layers, std::int64_t width,
                           const std::function<LstmLayerWeights(int layer)>& weights) {
  using bundle_writing::f32;
  using bundle_writing::ints;
  using bundle_writing::v;
  using tml::Arg;
  const auto w = static_cast<double>(width);
  std::string in = input;
  std::vector<Arg> hEnds, cEnds;
  for (int layer = 0; layer < layers; ++layer) {
    const std::string n = std::to_string(layer);
    for (const char* state : {"h", "c"}) {
      f.operation("slice_by_index",
                  {{"x", v(std::string(state) + "_in")},
                   {"begin", ints({static_cast<double>(layer), 0, 0})},
                   {"end", ints({static_cast<double>(layer + 1), 1, w})},
                   {"squeeze_mask", bundle_writing::bools({1, 0, 0})}},
                  {{std::string(state) + "_start_" + n, f32({1, width})}});
    }
    const LstmLayerWeights lw = weights(layer);
    f.operation("lstm",
                {{"x", v(in)},
                 {"initial_h", v("h_start_" + n)},
                 {"initial_c", v("c_start_" + n)},
                 {"weight_ih", v(lw.input)},
                 {"weight_hh", v(lw.recurrent)},
                 {"bias", v(lw.bias)},
                 {"direction", Arg::string("forward")},
                 {"output_sequence", Arg::boolean(true)},
                 {"recurrent_activation", Arg::string("sigmoid")},
                 {"cell_activation", Arg::string("tanh")},
                 {"activation", Arg::string("tanh")}},
                {{"layer_out_" + n, f32({1, 1, width})}, {"h_end_" + n, f32({1, width})}, {"c_end_" + n, f32({1, width})}});
    hEnds.push_back(v("h_end_" + n));
    cEnds.push_back(v("c_end_" + n));
    in = "layer_out_" + n;
  }
  f.operation("stack", {{"values", Arg::list(hEnds)}, {"axis", Arg::int32(0)}}, {{"h_out", f32({layers, 1, width})}})
      .operation("stack", {{"values", Arg::list(cEnds)}, {"axis", Arg::int32(0)}}, {{"c_out", f32({layers, 1, width})}})
      .operation("transpose", {{"x", v(in)}, {"perm", ints({1, 2, 0})}}, {{"decoder", f32({1, width, 1})}})
      .output("decoder")
      .output("h_out")
      .output("c_out");
}

ParakeetBundleSet::ParakeetBundleSet(ParakeetScript script, kestrelvox::TokenVocabulary vocabulary)
    : script_(std::move(script)), vocabulary_(std::move(vocabulary)) {
  if (script_.blankId() != kestrelvox::blankId(version)) {
    throw std::invalid_argument("The script's blank is not the v2 blank");
  }
  for (const auto& [code, decision] : script_.rulesByCode()) {
    bundle_writing::checkCode(code);
    bundle_writing::checkDecision(decision);
  }
  for (const auto& [key, decision] : script_.rulesByCodeAndContext()) {
    bundle_writing::checkCode(key.first);
    bundle_writing::checkDecision(decision);
    if (key.second < 0 || key.second >= bundle_writing::kTokens)
      throw std::invalid_argument("A context token is outside the vocabulary");
  }
  if (script_.fallback()) bundle_writing::checkDecision(*script_.fallback());
  if (bundle_writing::contextSlots(script_).size() > static_cast<std::size_t>(bundle_writing::kProjection)) {
    throw std::invalid_argument("The script names more context tokens than the decoder has units");
  }
}

fs::path ParakeetBundleSet::writePreprocessor(const fs::path& directory, const std::string& name, bool normalize) {
  tml::BundleWriter writer;
  bundle_writing::writePreprocessorFunction(writer.function("main"), normalize);
  return writer.write(directory, name);
}

fs::path ParakeetBundleSet::install(const fs::path& modelsRoot) const {
  const fs::path folder = modelsRoot / kestrelvox::repository(version).folderName();
  const kestrelvox::AsrModelFileNames names =
      kestrelvox::modelFileNames(version, kestrelvox::ParakeetEncoderPrecision::int8);
  writePreprocessor(folder, std::string(kestrelvox::asr_model_files::preprocessor));
  {
    tml::BundleWriter writer;
    bundle_writing::writeEncoderFunction(writer.function("main"));
    writer.write(folder, names.encoder);
  }
  const std::map<int, int> slots = bundle_writing::contextSlots(script_);
  {
    tml::BundleWriter writer;
    bundle_writing::writeDecoderFunction(writer.function("main"), slots);
    writer.write(folder, names.decoder);
  }
  {
    tml::BundleWriter writer;
    bundle_writing::writeJointFunction(writer.function("main"), script_, slots);
    writer.write(folder, names.joint);
  }
  nlohmann::json pieces = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) pieces[std::to_string(id)] = piece;
  std::ofstream(folder / names.vocabulary) << platform::sys::dumpJson(pieces);
  return folder;
}

}  // namespace test_support::parakeet
