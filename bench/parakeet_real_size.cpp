#include "parakeet_real_size.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "platform/dsp/half.h"

namespace bench::parakeet {

namespace fs = std::filesystem;
namespace tml = test_support::ml;
using tml::Arg;
using tml::ElementType;

namespace {

constexpr std::int64_t kSubChannels = 256, kFeedForward = 4096, kLayers = 24,
                       kKernel = 9;

Arg ints(const std::vector<std::int64_t>& values) {
  std::vector<double> v(values.begin(), values.end());
  return Arg::tensor({ElementType::int32, {static_cast<std::int64_t>(values.size())}}, v);
}

// A scalar literal of `type` (fp32 or fp16).
std::string scalarOf(ElementType type, float v) {
  return type == ElementType::fp32 ? Arg::fp32(v).text(tml::Dialect::newer)
                                   : Arg::tensor({ElementType::fp16, {}}, {v}).text(tml::Dialect::newer);
}

// The weight file (storage version 2, the layout the bundle writer uses),
// streamed to disk: the network's weights do not fit a vector of doubles.
class WeightStream {
 public:
  WeightStream(const fs::path& file, ElementType type) : out_(file, std::ios::binary | std::ios::trunc), type_(type) {
    const std::vector<char> header(64, 0);
    out_.write(header.data(), 64);
  }

  // Appends one blob; returns its record's offset (what BLOBFILE names) and
  // records where its data starts for the peer.
  std::uint64_t add(const std::string& name, const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    const bool half = type_ == ElementType::fp16;
    std::vector<char> data(values.size() * (half ? 2 : 4));
    if (half) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = platform::dsp::floatToHalf(values[i]);
        std::memcpy(data.data() + 2 * i, &h, 2);
      }
    } else {
      std::memcpy(data.data(), values.data(), data.size());
    }
    const std::uint64_t record = offset_;
    char head[64] = {};
    const std::uint32_t sentinel = 0xDEADBEEF, code = half ? 1 : 2;
    const std::uint64_t size = data.size(), at = record + 64;
    std::memcpy(head, &sentinel, 4);
    std::memcpy(head + 4, &code, 4);
    std::memcpy(head + 8, &size, 8);
    std::memcpy(head + 16, &at, 8);
    out_.write(head, 64);
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::size_t padded = (data.size() + 63) / 64 * 64;
    const std::vector<char> zeros(padded - data.size(), 0);
    out_.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    offset_ += 64 + padded;
    ++count_;
    manifest_ += std::string(manifest_.empty() ? "" : ",\n") + " \"" + name + "\": {\"offset\": " + std::to_string(at) +
                 ", \"shape\": [";
    for (std::size_t i = 0; i < shape.size(); ++i) manifest_ += (i ? ", " : "") + std::to_string(shape[i]);
    manifest_ += "]}";
    return record;
  }

  void finish(const fs::path& manifestFile) {
    out_.seekp(0);
    const std::uint32_t version = 2;
    out_.write(reinterpret_cast<const char*>(&count_), 4);
    out_.write(reinterpret_cast<const char*>(&version), 4);
    out_.close();
    if (!out_) throw std::runtime_error("cannot write the weight file");
    std::ofstream(manifestFile) << "{\"dtype\": \"" << (type_ == ElementType::fp16 ? "fp16" : "fp32") << "\",\n"
                                << "\"blobs\": {\n" << manifest_ << "}}\n";
  }

 private:
  std::ofstream out_;
  ElementType type_;
  std::uint64_t offset_ = 64;
  std::uint32_t count_ = 0;
  std::string manifest_;
};

// Every weight of the network in a fixed order, with its shape and scale;
// the peer reads them back by name.
struct Weight {
  std::string name;
  std::vector<std::int64_t> shape;
  float scale;  // uniform in [-scale, scale); 0: the constant `fill`
  float fill = 0;
};

std::vector<Weight> weightList(const std::vector<std::int64_t>& positionFrames) {
  std::vector<Weight> w;
  auto uniform = [&](std::string name, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    w.push_back({std::move(name), std::move(shape), std::sqrt(3.0f / static_cast<float>(fanIn))});
  };
  auto constant = [&](std::string name, std::vector<std::int64_t> shape, float value) {
    w.push_back({std::move(name), std::move(shape), 0.0f, value});
  };
  auto small = [&](std::string name, std::vector<std::int64_t> shape) {
    w.push_back({std::move(name), std::move(shape), 0.02f});
  };
  uniform("sub_conv0_w", {kSubChannels, 1, 3, 3}, 9);
  small("sub_conv0_b", {kSubChannels});
  for (const char* s : {"sub_1", "sub_2"}) {
    const std::string p = s;
    uniform(p + "_dw_w", {kSubChannels, 1, 3, 3}, 9);
    small(p + "_dw_b", {kSubChannels});
    uniform(p + "_pw_w", {kSubChannels, kSubChannels, 1, 1}, kSubChannels);
    small(p + "_pw_b", {kSubChannels});
  }
  uniform("sub_out_w", {kModel, kSubChannels * 16}, kSubChannels * 16);
  small("sub_out_b", {kModel});
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = std::string("l") + std::to_string(l) + "_";
    for (const char* norm : {"ff1_ln", "att_ln", "conv_ln", "ff2_ln", "out_ln"}) {
      constant(p + norm + "_g", {kModel}, 1.0f);
      constant(p + norm + "_b", {kModel}, 0.0f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      uniform(p + ff + "_w1", {kFeedForward, kModel}, kModel);
      small(p + ff + "_b1", {kFeedForward});
      uniform(p + ff + "_w2", {kModel, kFeedForward}, kFeedForward);
      small(p + ff + "_b2", {kModel});
    }
    for (const char* q : {"q", "k", "v", "o"}) {
      uniform(p + "att_w" + q, {kModel, kModel}, kModel);
      small(p + "att_b" + q, {kModel});
    }
    uniform(p + "att_wpos", {kModel, kModel}, kModel);
    small(p + "att_pos_u", {kHeads, kHeadSize});
    small(p + "att_pos_v", {kHeads, kHeadSize});
    uniform(p + "conv_pw1_w", {2 * kModel, kModel, 1}, kModel);
    small(p + "conv_pw1_b", {2 * kModel});
    uniform(p + "conv_dw_w", {kModel, 1, kKernel}, kKernel);
    small(p + "conv_dw_b", {kModel});
    small(p + "conv_bn_mean", {kModel});
    constant(p + "conv_bn_var", {kModel}, 1.0f);
    constant(p + "conv_bn_g", {kModel}, 1.0f);
    constant(p + "conv_bn_b", {kModel}, 0.0f);
    uniform(p + "conv_pw2_w", {kModel, kModel, 1}, kModel);
    small(p + "conv_pw2_b", {kModel});
  }
  for (const std::int64_t frames : positionFrames) w.push_back({std::string("pos_") + std::to_string(frames), {1, 2 * frames - 1, kModel}, -1.0f});
  return w;
}

// The relative positional encoding of `frames` frames: positions T-1 down to
// -(T-1), sines on even channels and cosines on odd ones.
std::vector<float> positions(std::int64_t frames) {
  std::vector<float> pe(static_cast<std::size_t>((2 * frames - 1) * kModel));
  for (std::int64_t r = 0; r < 2 * frames - 1; ++r) {
    const double pos = static_cast<double>(frames - 1 - r);
    for (std::int64_t i = 0; i < kModel / 2; ++i) {
      const double angle = pos * std::exp(-static_cast<double>(2 * i) * std::log(10000.0) / kModel);
      pe[static_cast<std::size_t>(r * kModel + 2 * i)] = static_cast<float>(std::sin(angle));
      pe[static_cast<std::size_t>(r * kModel + 2 * i + 1)] = static_cast<float>(std::cos(angle));
    }
  }
  return pe;
}

}  // namespace

BlobRefs ensureEncoderWeights(const fs::path& folder, ElementType type) {
  std::vector<std::int64_t> positionFrames;
  for (const std::int64_t s : kPositionSeconds) positionFrames.push_back(encoderFrames(s * kFramesPerSecond));
  const fs::path file = folder / "weight.bin", manifest = folder / "manifest.json", done = folder / "complete";
  BlobRefs refs;
  std::uint64_t offset = 64;
  const std::size_t element = type == ElementType::fp16 ? 2 : 4;
  const auto list = weightList(positionFrames);
  for (const auto& w : list) {
    std::size_t n = 1;
    for (auto d : w.shape) n *= static_cast<std::size_t>(d);
    refs[w.name] = {w.shape, offset};
    offset += 64 + (n * element + 63) / 64 * 64;
  }
  if (fs::exists(done)) return refs;
  fs::create_directories(folder);
  std::cerr << "writing " << file << "\n";
  WeightStream stream(file, type);
  std::uint64_t seed = 1;
  for (const auto& w : list) {
    std::size_t n = 1;
    for (auto d : w.shape) n *= static_cast<std::size_t>(d);
    std::vector<float> values(n, w.fill);
    if (w.scale < 0) {
      values = positions(w.shape[1] / 2 + 1);
    } else if (w.scale > 0) {
      Random r(seed);
      for (auto& v : values) v = r.next(w.scale);
    }
    ++seed;
    if (stream.add(w.name, w.shape, values) != refs[w.name].record) throw std::logic_error("weight offsets disagree");
  }
  stream.finish(manifest);
  std::ofstream(done) << "ok\n";
  return refs;
}

namespace {

// The encoder's program for `melFrames` input frames; weights and activations
// of one type (fp16 for the bundle with fp16 weights, as the hub's carry: its
// input and output stay fp32 through casts).
class EncoderProgram {
 public:
  EncoderProgram(tml::FunctionWriter& f, const BlobRefs& refs, ElementType type)
      : f_(f), refs_(refs), weights_(type), t_(type) {}

  std::string build(std::int64_t melFrames) {
    const std::int64_t t1 = halved(melFrames), t2 = halved(t1), t3 = halved(t2);
    frames_ = t3;
    std::string x = "mel";
    if (t_ != ElementType::fp32) x = op("cast", {{"x", Arg::value(x)}, {"dtype", Arg::string("fp16")}}, "mel_h", {1, kMels, melFrames});
    // [1, 128, T] -> [1, 1, T, 128]: time and frequency as the image.
    x = op("transpose", {{"x", Arg::value(x)}, {"perm", ints({0, 2, 1})}}, "mel_t", {1, melFrames, kMels});
    x = op("expand_dims", {{"x", Arg::value(x)}, {"axes", ints({1})}}, "mel_img", {1, 1, melFrames, kMels});
    x = conv2d("sub0", x, "sub_conv0", 1, {1, kSubChannels, t1, kMels / 2}, true);
    x = conv2d("sub1_dw", x, "sub_1_dw", kSubChannels, {1, kSubChannels, t2, kMels / 4}, false);
    x = conv2d("sub1_pw", x, "sub_1_pw", 1, {1, kSubChannels, t2, kMels / 4}, true);
    x = conv2d("sub2_dw", x, "sub_2_dw", kSubChannels, {1, kSubChannels, t3, kMels / 8}, false);
    x = conv2d("sub2_pw", x, "sub_2_pw", 1, {1, kSubChannels, t3, kMels / 8}, true);
    x = op("transpose", {{"x", Arg::value(x)}, {"perm", ints({0, 2, 1, 3})}}, "sub_t", {1, t3, kSubChannels, kMels / 8});
    x = op("reshape", {{"x", Arg::value(x)}, {"shape", ints({1, t3, kSubChannels * kMels / 8})}}, "sub_flat",
           {1, t3, kSubChannels * kMels / 8});
    x = linear("sub_out", x, "sub_out_w", "sub_out_b", kModel);
    const std::string pos = weight(std::string("pos_") + std::to_string(t3));
    for (int l = 0; l < kLayers; ++l) x = layer(l, x, pos);
    if (t_ != ElementType::fp32) x = op("cast", {{"x", Arg::value(x)}, {"dtype", Arg::string("fp32")}}, "encoded_f", seq(kModel), ElementType::fp32);
    return x;
  }

 private:
  tml::TensorSpec spec(std::vector<std::int64_t> shape) const { return {t_, std::move(shape)}; }
  std::vector<std::int64_t> seq(std::int64_t width) const { return {1, frames_, width}; }

  std::string op(const std::string& type, const tml::Named& args, const std::string& out, std::vector<std::int64_t> shape,
                 std::optional<ElementType> outType = std::nullopt) {
    f_.operation(type, args, {{out, {outType.value_or(t_), std::move(shape)}}});
    return out;
  }

  // A const reading the named blob of the streamed weight file.
  std::string weight(const std::string& name) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    const BlobRef& ref = refs_.at(name);
    const tml::TensorSpec stored{weights_, ref.shape};
    const std::string literal = stored.text() + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                std::to_string(ref.record) + ")))";
    f_.operation("const", {}, {{name, stored}}, {{"val", Arg::literal(literal)}});
    made_[name] = name;
    return name;
  }

  std::string scalar(float v) const { return scalarOf(t_, v); }

  std::string conv2d(const std::string& out, const std::string& x, const std::string& w, std::int64_t groups,
                     std::vector<std::int64_t> shape, bool relu) {
    const bool pointwise = w.ends_with("_pw");
    tml::Named args{{"x", Arg::value(x)}, {"weight", Arg::value(weight(w + "_w"))}, {"bias", Arg::value(weight(w + "_b"))}};
    if (!pointwise) {
      args.push_back({"strides", ints({2, 2})});
      args.push_back({"pad_type", Arg::string("custom")});
      args.push_back({"pad", ints({1, 1, 1, 1})});
    }
    args.push_back({"groups", Arg::int32(static_cast<std::int32_t>(groups))});
    const std::string c = op("conv", args, out, shape);
    return relu ? op("relu", {{"x", Arg::value(c)}}, out + "_relu", shape) : c;
  }

  std::string linear(const std::string& out, const std::string& x, const std::string& w, const std::string& b,
                     std::int64_t width) {
    tml::Named args{{"x", Arg::value(x)}, {"weight", Arg::value(weight(w))}};
    if (!b.empty()) args.push_back({"bias", Arg::value(weight(b))});
    return op("linear", args, out, seq(width));
  }

  std::string norm(const std::string& out, const std::string& x, const std::string& p) {
    return op("layer_norm",
              {{"x", Arg::value(x)}, {"axes", ints({-1})}, {"gamma", Arg::value(weight(p + "_g"))},
               {"beta", Arg::value(weight(p + "_b"))}, {"epsilon", Arg::literal(scalar(1e-5f))}},
              out, seq(kModel));
  }

  std::string add(const std::string& out, const std::string& a, const std::string& b, std::vector<std::int64_t> shape) {
    return op("add", {{"x", Arg::value(a)}, {"y", Arg::value(b)}}, out, std::move(shape));
  }

  std::string feedForward(const std::string& p, const std::string& x) {
    const std::string a = norm(p + "_ln", x, p + "_ln");
    const std::string h = linear(p + "_h", a, p + "_w1", p + "_b1", kFeedForward);
    const std::string s = op("silu", {{"x", Arg::value(h)}}, p + "_s", seq(kFeedForward));
    const std::string o = linear(p + "_o", s, p + "_w2", p + "_b2", kModel);
    const std::string half = op("mul", {{"x", Arg::value(o)}, {"y", Arg::literal(scalar(0.5f))}}, p + "_half", seq(kModel));
    return add(p + "_res", x, half, seq(kModel));
  }

  std::string attention(const std::string& p, const std::string& x, const std::string& pos) {
    const std::int64_t t = frames_, width = 2 * t - 1;
    const std::string a = norm(p + "_ln", x, p + "_ln");
    const std::string q = linear(p + "_q", a, p + "_wq", p + "_bq", kModel);
    const std::string k = linear(p + "_k", a, p + "_wk", p + "_bk", kModel);
    const std::string v = linear(p + "_v", a, p + "_wv", p + "_bv", kModel);
    const std::string pp = op("linear", {{"x", Arg::value(pos)}, {"weight", Arg::value(weight(p + "_wpos"))}}, p + "_p",
                              {1, width, kModel});
    const std::string merged =
        writeRelativeAttention(f_, t_, p, {q, k, v, pp, weight(p + "_pos_u"), weight(p + "_pos_v")}, t);
    return add(p + "_res", x, linear(p + "_out", merged, p + "_wo", p + "_bo", kModel), seq(kModel));
  }

  std::string convolution(const std::string& p, const std::string& x) {
    const std::int64_t t = frames_;
    const std::string a = norm(p + "_ln", x, p + "_ln");
    const std::string tr = op("transpose", {{"x", Arg::value(a)}, {"perm", ints({0, 2, 1})}}, p + "_t", {1, kModel, t});
    const std::string pw1 = op("conv", {{"x", Arg::value(tr)}, {"weight", Arg::value(weight(p + "_pw1_w"))},
                                        {"bias", Arg::value(weight(p + "_pw1_b"))}},
                               p + "_pw1", {1, 2 * kModel, t});
    f_.operation("split", {{"x", Arg::value(pw1)}, {"num_splits", Arg::int32(2)}, {"axis", Arg::int32(1)}},
                 {{p + "_ga", spec({1, kModel, t})}, {p + "_gb", spec({1, kModel, t})}});
    const std::string gate = op("sigmoid", {{"x", Arg::value(p + "_gb")}}, p + "_gate", {1, kModel, t});
    const std::string glu = op("mul", {{"x", Arg::value(p + "_ga")}, {"y", Arg::value(gate)}}, p + "_glu", {1, kModel, t});
    const std::string dw = op("conv",
                              {{"x", Arg::value(glu)}, {"weight", Arg::value(weight(p + "_dw_w"))},
                               {"bias", Arg::value(weight(p + "_dw_b"))}, {"pad_type", Arg::string("same")},
                               {"groups", Arg::int32(static_cast<std::int32_t>(kModel))}},
                              p + "_dw", {1, kModel, t});
    const std::string bn = op("batch_norm",
                              {{"x", Arg::value(dw)}, {"mean", Arg::value(weight(p + "_bn_mean"))},
                               {"variance", Arg::value(weight(p + "_bn_var"))}, {"gamma", Arg::value(weight(p + "_bn_g"))},
                               {"beta", Arg::value(weight(p + "_bn_b"))}, {"epsilon", Arg::literal(scalar(1e-5f))}},
                              p + "_bn", {1, kModel, t});
    const std::string act = op("silu", {{"x", Arg::value(bn)}}, p + "_act", {1, kModel, t});
    const std::string pw2 = op("conv", {{"x", Arg::value(act)}, {"weight", Arg::value(weight(p + "_pw2_w"))},
                                        {"bias", Arg::value(weight(p + "_pw2_b"))}},
                               p + "_pw2", {1, kModel, t});
    const std::string back = op("transpose", {{"x", Arg::value(pw2)}, {"perm", ints({0, 2, 1})}}, p + "_back", seq(kModel));
    return add(p + "_res", x, back, seq(kModel));
  }

  std::string layer(int l, std::string x, const std::string& pos) {
    const std::string p = std::string("l") + std::to_string(l);
    x = feedForward(p + "_ff1", x);
    x = attention(p + "_att", x, pos);
    x = convolution(p + "_conv", x);
    x = feedForward(p + "_ff2", x);
    return norm(p + "_out", x, p + "_out_ln");
  }

  tml::FunctionWriter& f_;
  const BlobRefs& refs_;
  ElementType weights_, t_;
  std::int64_t frames_ = 0;
  std::map<std::string, std::string> made_;
};

}  // namespace

std::string writeRelativeAttention(tml::FunctionWriter& f, ElementType type, const std::string& p,
                                   const RelativeAttentionValues& in, std::int64_t t) {
  const std::int64_t width = 2 * t - 1;
  auto op = [&](const std::string& kind, const tml::Named& args, const std::string& out, std::vector<std::int64_t> shape) {
    f.operation(kind, args, {{out, {type, std::move(shape)}}});
    return out;
  };
  // [1, T, 1024] -> [1, 8, T, 128]
  auto heads = [&](const std::string& out, const std::string& x, std::int64_t frames) {
    const std::string s = op("reshape", {{"x", Arg::value(x)}, {"shape", ints({1, frames, kHeads, kHeadSize})}}, out + "4",
                             {1, frames, kHeads, kHeadSize});
    return op("transpose", {{"x", Arg::value(s)}, {"perm", ints({0, 2, 1, 3})}}, out, {1, kHeads, frames, kHeadSize});
  };
  auto add = [&](const std::string& out, const std::string& a, const std::string& b, std::vector<std::int64_t> shape) {
    return op("add", {{"x", Arg::value(a)}, {"y", Arg::value(b)}}, out, std::move(shape));
  };
  auto matmul = [&](const std::string& out, const std::string& l, const std::string& r, bool transposeY,
                    std::vector<std::int64_t> shape) {
    return op("matmul",
              {{"x", Arg::value(l)}, {"y", Arg::value(r)}, {"transpose_x", Arg::boolean(false)},
               {"transpose_y", Arg::boolean(transposeY)}},
              out, std::move(shape));
  };
  const std::string k = heads(p + "_kh", in.keys, t);
  const std::string v = heads(p + "_vh", in.values, t);
  const std::string q4 = op("reshape", {{"x", Arg::value(in.queries)}, {"shape", ints({1, t, kHeads, kHeadSize})}}, p + "_q4",
                            {1, t, kHeads, kHeadSize});
  const std::string qu = op("transpose",
                            {{"x", Arg::value(add(p + "_qu4", q4, in.biasU, {1, t, kHeads, kHeadSize}))},
                             {"perm", ints({0, 2, 1, 3})}},
                            p + "_qu", {1, kHeads, t, kHeadSize});
  const std::string qv = op("transpose",
                            {{"x", Arg::value(add(p + "_qv4", q4, in.biasV, {1, t, kHeads, kHeadSize}))},
                             {"perm", ints({0, 2, 1, 3})}},
                            p + "_qv", {1, kHeads, t, kHeadSize});
  const std::string ph = heads(p + "_ph", in.positions, width);
  const std::string ac = matmul(p + "_ac", qu, k, true, {1, kHeads, t, t});
  const std::string bd = matmul(p + "_bd", qv, ph, true, {1, kHeads, t, width});
  // The relative shift: one zero column in front, read as [2T, T], the
  // first row dropped, read back as [T, 2T - 1], the first T columns kept.
  const std::string padded = op("pad", {{"x", Arg::value(bd)}, {"pad", ints({0, 0, 0, 0, 0, 0, 1, 0})}, {"mode", Arg::string("constant")},
                                        {"constant_val", Arg::literal(scalarOf(type, 0.0f))}},
                                p + "_bdpad", {1, kHeads, t, width + 1});
  const std::string tall = op("reshape", {{"x", Arg::value(padded)}, {"shape", ints({1, kHeads, width + 1, t})}}, p + "_bdtall",
                              {1, kHeads, width + 1, t});
  const std::string dropped = op("slice_by_index",
                                 {{"x", Arg::value(tall)}, {"begin", ints({0, 0, 1, 0})}, {"end", ints({1, kHeads, width + 1, t})}},
                                 p + "_bddrop", {1, kHeads, width, t});
  const std::string wide = op("reshape", {{"x", Arg::value(dropped)}, {"shape", ints({1, kHeads, t, width})}}, p + "_bdwide",
                              {1, kHeads, t, width});
  const std::string shifted = op("slice_by_index",
                                 {{"x", Arg::value(wide)}, {"begin", ints({0, 0, 0, 0})}, {"end", ints({1, kHeads, t, t})}},
                                 p + "_bdshift", {1, kHeads, t, t});
  const std::string sum = add(p + "_scores", ac, shifted, {1, kHeads, t, t});
  const std::string scaled =
      op("mul", {{"x", Arg::value(sum)}, {"y", Arg::literal(scalarOf(type, 1.0f / std::sqrt(static_cast<float>(kHeadSize))))}},
         p + "_scaled", {1, kHeads, t, t});
  const std::string weights = op("softmax", {{"x", Arg::value(scaled)}, {"axis", Arg::int32(-1)}}, p + "_weights", {1, kHeads, t, t});
  const std::string context = matmul(p + "_context", weights, v, false, {1, kHeads, t, kHeadSize});
  const std::string back = op("transpose", {{"x", Arg::value(context)}, {"perm", ints({0, 2, 1, 3})}}, p + "_back",
                              {1, t, kHeads, kHeadSize});
  return op("reshape", {{"x", Arg::value(back)}, {"shape", ints({1, t, kModel})}}, p + "_merged", {1, t, kModel});
}

std::string writeEncoder(tml::FunctionWriter& f, const BlobRefs& refs, ElementType type, std::int64_t melFrames) {
  EncoderProgram program(f, refs, type);
  return program.build(melFrames);
}

void linkWeights(const fs::path& weightFile, const fs::path& bundle) {
  fs::create_directories(bundle / "weights");
  fs::remove(bundle / "weights" / "weight.bin");
  fs::create_hard_link(weightFile, bundle / "weights" / "weight.bin");
}

std::vector<std::int64_t> numberList(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::int64_t value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + comma;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) throw std::invalid_argument("not a list of numbers: " + text);
    out.push_back(value);
    at = comma + 1;
  }
  return out;
}

}  // namespace bench::parakeet
