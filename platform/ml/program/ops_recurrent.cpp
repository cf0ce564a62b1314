// Recurrent layers (lstm, gru, rnn) over [sequence, batch, input], bound to
// the kernels of recurrent.cpp.
#include <utility>
#include <vector>

#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/program/layer_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

k::RecurrentActivation recurrentActivation(const Prep& prep, int parameter, const char* fallback) {
  const std::string name = upper(prep.stringParam(parameter, fallback));
  using Kind = k::RecurrentActivation::Kind;
  if (name == "SIGMOID") return k::makeRecurrentActivation(Kind::sigmoid);
  if (name == "TANH") return k::makeRecurrentActivation(Kind::tanh);
  if (name == "RELU") return k::makeRecurrentActivation(Kind::relu);
  if (name == "SCALED_TANH") return k::makeRecurrentActivation(Kind::scaledTanh);
  if (name == "SIGMOID_HARD") return k::makeRecurrentActivation(Kind::sigmoidHard);
  if (name == "LINEAR") return k::makeRecurrentActivation(Kind::linear);
  prep.unsupported("activation '" + name + "'");
}

k::Direction direction(const Prep& prep, int parameter) {
  const std::string name = prep.stringParam(parameter, "forward");
  if (name == "forward") return k::Direction::forward;
  if (name == "reverse") return k::Direction::reverse;
  if (name == "bidirectional") return k::Direction::bidirectional;
  prep.unsupported("direction '" + name + "'");
}

struct RecurrentParams {
  Widened widened;
  k::LstmParams lstm;
  k::GruParams gru;
  k::RnnParams rnn;
};

// The recurrent outputs: the sequence (or last step) and the final states.
std::vector<std::int64_t> sequenceShape(const Dims& x, std::int64_t hidden, bool bidirectional, bool sequence) {
  if (x.size() != 3) throw KernelFault("x must be [sequence, batch, input], got " + dimsText(x));
  return {sequence ? x[0] : 1, x[1], hidden * (bidirectional ? 2 : 1)};
}

std::int64_t hiddenSize(const Floats& hiddenWeights) {
  if (hiddenWeights.shape().size() != 2) throw KernelFault("weight_hh must be a matrix");
  return hiddenWeights.shape()[1];
}

// One direction's parameters, by index.
struct DirectionParameters {
  int inputWeights = 0, hiddenWeights = 0;
  // Vectors the kernels read whole (biases, peephole weights), each with its
  // values per hidden unit.
  std::vector<std::pair<int, std::int64_t>> vectors;
};

// What the recurrent kernels read of each direction's weights, with
// `gates` gates stacked per hidden unit, H the units of the first
// direction's weight_hh [gates * H, H] and I the features of x [S, B, I]:
// weight_ih [gates * H, I], weight_hh [gates * H, H], and each vector its
// values per unit times H.
void checkRecurrentShapes(const ParameterShapes& shapes, std::int64_t gates,
                          std::initializer_list<DirectionParameters> directions) {
  const int first = directions.begin()->hiddenWeights;
  const auto hiddenWeights = shapes.shape(first);
  if (!hiddenWeights) return;  // known only at run time
  if (hiddenWeights->size() != 2) shapes.fail(first, *hiddenWeights, dimsOf({-1, -1}));
  const std::int64_t hidden = (*hiddenWeights)[1];
  // The kernels refuse a hidden size outside this range themselves.
  if (hidden < 1 || hidden > (std::int64_t{1} << 28)) return;
  const auto x = shapes.shape(0);
  const std::int64_t features = x && x->size() == 3 ? (*x)[2] : -1;
  for (const DirectionParameters& d : directions) {
    shapes.require(d.hiddenWeights, dimsOf({gates * hidden, hidden}));
    shapes.require(d.inputWeights, dimsOf({gates * hidden, features}));
    for (const auto& [parameter, perUnit] : d.vectors) shapes.requireCount(parameter, perUnit * hidden);
  }
}

void checkLstmShapes(const ParameterShapes& shapes, const k::LstmParams& params) {
  const DirectionParameters forward{3, 4, {{5, 4}, {6, 3}}}, backward{7, 8, {{9, 4}, {10, 3}}};
  if (params.direction == k::Direction::bidirectional) {
    checkRecurrentShapes(shapes, 4, {forward, backward});
  } else {
    checkRecurrentShapes(shapes, 4, {forward});
  }
}

void checkGruShapes(const ParameterShapes& shapes) { checkRecurrentShapes(shapes, 3, {{2, 3, {{4, 3}, {10, 3}}}}); }

void checkRnnShapes(const ParameterShapes& shapes) { checkRecurrentShapes(shapes, 1, {{2, 3, {{4, 1}}}}); }

void runLstm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), c0(step, frame, w, 2), wi(step, frame, w, 3),
      wh(step, frame, w, 4), b(step, frame, w, 5), peephole(step, frame, w, 6), wiBack(step, frame, w, 7),
      whBack(step, frame, w, 8), bBack(step, frame, w, 9), peepholeBack(step, frame, w, 10);
  checkLstmShapes(ParameterShapes(step, frame), p.lstm);
  const std::int64_t hidden = hiddenSize(wh);
  const bool both = p.lstm.direction == k::Direction::bidirectional;
  if (both && (!wiBack.present() || !whBack.present())) throw KernelFault("bidirectional without backward weights");
  const auto batchStates = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden * (both ? 2 : 1)};
  for (const Floats* s : {&h0, &c0}) {
    if (s->present() && checkedCount(s->shape().span()) != batchStates[0] * batchStates[1]) {
      throw KernelFault("an initial state of shape " + dimsText(s->shape()));
    }
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, both, p.lstm.outputSequence));
  FloatResult finalH(step, frame, 1, batchStates);
  FloatResult finalC(step, frame, 2, batchStates);
  std::vector<float> workspace(k::lstmWorkspaceSize(x.span(), hidden));
  k::lstm(x.data(), x.span(), hidden, h0.data(), c0.data(), {wi.data(), wh.data(), b.data(), peephole.data()},
          {wiBack.data(), whBack.data(), bBack.data(), peepholeBack.data()}, p.lstm, out.data(), finalH.data(),
          finalC.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
  finalC.finish();
}

void prepareLstm(Prep& prep) {
  for (const int q : {0, 1, 2, 3, 4}) prep.require(q);
  prep.requireOutputs(3, 3);
  requireFloats(prep, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto& p = prep.make<RecurrentParams>();
  p.lstm.direction = direction(prep, 11);
  p.lstm.outputSequence = prep.boolParam(12, false);
  p.lstm.recurrentActivation = recurrentActivation(prep, 13, "sigmoid");
  p.lstm.cellActivation = recurrentActivation(prep, 14, "tanh");
  p.lstm.activation = recurrentActivation(prep, 15, "tanh");
  if (prep.has(16)) p.lstm.clip = static_cast<float>(prep.floatParam(16, 0));
  checkLstmShapes(ParameterShapes(prep), p.lstm);
  widenConstants(prep, p.widened, {3, 4, 5, 6, 7, 8, 9, 10});
  prep.kernel = &runLstm;
}

void runGru(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), wi(step, frame, w, 2), wh(step, frame, w, 3),
      b(step, frame, w, 4), inputBias(step, frame, w, 10);
  checkGruShapes(ParameterShapes(step, frame));
  const std::int64_t hidden = hiddenSize(wh);
  if (p.gru.direction == k::Direction::bidirectional) throw KernelFault("a bidirectional gru");
  const auto states = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden};
  if (h0.present() && checkedCount(h0.shape().span()) != states[0] * states[1]) {
    throw KernelFault("an initial state of shape " + dimsText(h0.shape()));
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, false, p.gru.outputSequence));
  FloatResult finalH(step, frame, 1, states);
  std::vector<float> workspace(k::gruWorkspaceSize(x.span(), hidden));
  k::gru(x.data(), x.span(), hidden, h0.data(), {wi.data(), wh.data(), b.data(), inputBias.data()}, {}, p.gru,
         out.data(), finalH.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
}

void prepareGru(Prep& prep) {
  for (const int q : {0, 1, 2, 3}) prep.require(q);
  prep.requireOutputs(2, 2);
  requireFloats(prep, {0, 1, 2, 3, 4, 10});
  auto& p = prep.make<RecurrentParams>();
  p.gru.direction = direction(prep, 5);
  if (p.gru.direction == k::Direction::bidirectional) prep.unsupported("direction 'bidirectional'");
  p.gru.outputSequence = prep.boolParam(6, false);
  p.gru.recurrentActivation = recurrentActivation(prep, 7, "sigmoid");
  p.gru.activation = recurrentActivation(prep, 8, "tanh");
  p.gru.resetAfter = prep.boolParam(9, false);
  checkGruShapes(ParameterShapes(prep));
  widenConstants(prep, p.widened, {2, 3, 4, 10});
  prep.kernel = &runGru;
}

void runRnn(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), wi(step, frame, w, 2), wh(step, frame, w, 3),
      b(step, frame, w, 4);
  checkRnnShapes(ParameterShapes(step, frame));
  const std::int64_t hidden = hiddenSize(wh);
  if (p.rnn.direction == k::Direction::bidirectional) throw KernelFault("a bidirectional rnn");
  const auto states = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden};
  if (h0.present() && checkedCount(h0.shape().span()) != states[0] * states[1]) {
    throw KernelFault("an initial state of shape " + dimsText(h0.shape()));
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, false, p.rnn.outputSequence));
  FloatResult finalH(step, frame, 1, states);
  std::vector<float> workspace(k::rnnWorkspaceSize(x.span(), hidden));
  k::rnn(x.data(), x.span(), hidden, h0.data(), {wi.data(), wh.data(), b.data()}, {}, p.rnn, out.data(),
         finalH.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
}

void prepareRnn(Prep& prep) {
  for (const int q : {0, 1, 2, 3}) prep.require(q);
  prep.requireOutputs(2, 2);
  requireFloats(prep, {0, 1, 2, 3, 4});
  auto& p = prep.make<RecurrentParams>();
  p.rnn.direction = direction(prep, 5);
  if (p.rnn.direction == k::Direction::bidirectional) prep.unsupported("direction 'bidirectional'");
  p.rnn.outputSequence = prep.boolParam(6, false);
  p.rnn.activation = recurrentActivation(prep, 7, "tanh");
  checkRnnShapes(ParameterShapes(prep));
  widenConstants(prep, p.widened, {2, 3, 4});
  prep.kernel = &runRnn;
}

}  // namespace

void addRecurrentOperations(std::vector<OpDef>& defs) {
  defs.push_back({"lstm",
                  {"x", "initial_h", "initial_c", "weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back",
                   "weight_hh_back", "bias_back", "peephole_back", "direction", "output_sequence",
                   "recurrent_activation", "cell_activation", "activation", "clip"},
                  &prepareLstm});
  defs.push_back({"gru",
                  {"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence",
                   "recurrent_activation", "activation", "reset_after", "input_bias"},
                  &prepareGru});
  defs.push_back({"rnn",
                  {"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence", "activation"},
                  &prepareRnn});
}

}  // namespace platform::ml::program
