#include "platform/ml/kernels/recurrent.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

using Kind = RecurrentActivation::Kind;

RecurrentActivation makeRecurrentActivation(Kind kind) {
  switch (kind) {
    case Kind::sigmoidHard:
      return {kind, 0.2f, 0.5f};
    case Kind::scaledTanh:
      return {kind, 1.0f, 1.0f};
    case Kind::linear:
      return {kind, 1.0f, 0.0f};
    default:
      return {kind, 1.0f, 0.0f};
  }
}

namespace {

using detail::sz;

KV_MULTIVERSION
void activateInPlace(const RecurrentActivation& a, float* v, std::size_t n) {
  using namespace detail;
  const float alpha = a.alpha, beta = a.beta;
  switch (a.kind) {
    case Kind::sigmoid:
      for (std::size_t i = 0; i < n; ++i) v[i] = sigmoidApprox(v[i]);
      break;
    case Kind::tanh:
      for (std::size_t i = 0; i < n; ++i) v[i] = tanhApprox(v[i]);
      break;
    case Kind::relu:
      for (std::size_t i = 0; i < n; ++i) v[i] = reluKeepingNaN(v[i]);
      break;
    case Kind::scaledTanh:
      for (std::size_t i = 0; i < n; ++i) v[i] = alpha * tanhApprox(beta * v[i]);
      break;
    case Kind::sigmoidHard:
      for (std::size_t i = 0; i < n; ++i) {
        const float t = alpha * v[i] + beta;
        v[i] = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
      }
      break;
    case Kind::linear:
      for (std::size_t i = 0; i < n; ++i) v[i] = alpha * v[i] + beta;
      break;
  }
}

struct SequenceLayout {
  std::size_t steps = 0, batch = 0, input = 0, hidden = 0, directions = 1;
  std::size_t gates = 1;

  // Input projections of every step, the recurrent product of one step,
  // the hidden and cell states and one temporary row block.
  std::size_t workspace() const {
    const std::size_t gh = gates * hidden;
    return steps * batch * gh + batch * gh + 3 * batch * hidden;
  }
};

SequenceLayout sequenceLayout(const char* op, Shape x, std::int64_t hiddenSize, std::size_t gates,
                              Direction direction) {
  if (x.size() != 3)
    throw KernelError(std::string(op) + ": input [sequence, batch, features] expected, got " +
                      shapeText(x));
  elementCount(x, op);
  if (hiddenSize < 1 || hiddenSize > (std::int64_t{1} << 28))
    throw KernelError(std::string(op) + ": invalid hidden size " + std::to_string(hiddenSize));
  SequenceLayout l;
  l.steps = sz(x[0]);
  l.batch = sz(x[1]);
  l.input = sz(x[2]);
  l.hidden = sz(hiddenSize);
  l.gates = gates;
  l.directions = direction == Direction::bidirectional ? 2 : 1;
  const std::int64_t dims[] = {x[0], x[1], hiddenSize * static_cast<std::int64_t>(gates)};
  elementCount(dims, op);
  return l;
}

struct DirectionWeights {
  const float* inputWeights;
  const float* hiddenWeights;
  const float* projectionBias;  // added to the input projections
};

// Runs every direction: the input projections of all steps as one product,
// then per step the recurrent product and `cell(t, projectedRow,
// recurrentRow, h, c)` on each batch row.
template <typename Cell>
void runSequence(const char* op, const SequenceLayout& l, Direction direction,
                 bool outputSequence, const float* x, const float* initialH, const float* initialC,
                 const DirectionWeights (&weights)[2], float* output, float* finalH, float* finalC,
                 Workspace workspace, ThreadPool& pool, Cell cell) {
  if (workspace.size < l.workspace() || (l.workspace() && !workspace.data))
    throw KernelError(std::string(op) + ": workspace of " + std::to_string(l.workspace()) +
                      " floats needed, " + std::to_string(workspace.size) + " given");
  for (int d = 0; d < static_cast<int>(l.directions); ++d)
    if (!weights[d].inputWeights || !weights[d].hiddenWeights)
      throw KernelError(std::string(op) + ": missing weights");
  const std::size_t gh = l.gates * l.hidden, h = l.hidden, b = l.batch;
  const std::size_t width = l.directions * h;  // of states and outputs
  float* projected = workspace.data;
  float* recurrent = projected + l.steps * b * gh;
  float* state = recurrent + b * gh;
  float* cellState = state + b * h;
  float* scratch = cellState + b * h;

  for (std::size_t d = 0; d < l.directions; ++d) {
    const bool reverse = direction == Direction::reverse || d == 1;
    const DirectionWeights& w = weights[d];
    detail::gemm(false, true, l.steps * b, gh, l.input, x, std::max<std::size_t>(l.input, 1),
                 w.inputWeights, std::max<std::size_t>(l.input, 1), projected, gh,
                 {nullptr, w.projectionBias, Activation::none}, pool);
    for (std::size_t bi = 0; bi < b; ++bi) {
      if (initialH)
        std::memcpy(state + bi * h, initialH + bi * width + d * h, h * sizeof(float));
      else
        std::fill(state + bi * h, state + (bi + 1) * h, 0.0f);
      if (initialC)
        std::memcpy(cellState + bi * h, initialC + bi * width + d * h, h * sizeof(float));
      else
        std::fill(cellState + bi * h, cellState + (bi + 1) * h, 0.0f);
    }
    for (std::size_t step = 0; step < l.steps; ++step) {
      const std::size_t t = reverse ? l.steps - 1 - step : step;
      detail::gemm(false, true, b, gh, h, state, h, w.hiddenWeights, h, recurrent, gh, {}, pool);
      for (std::size_t bi = 0; bi < b; ++bi) {
        cell(d, projected + (t * b + bi) * gh, recurrent + bi * gh, state + bi * h,
             cellState + bi * h, scratch + bi * h);
        if (outputSequence)
          std::memcpy(output + (t * b + bi) * width + d * h, state + bi * h, h * sizeof(float));
      }
    }
    for (std::size_t bi = 0; bi < b; ++bi) {
      if (finalH) std::memcpy(finalH + bi * width + d * h, state + bi * h, h * sizeof(float));
      if (finalC) std::memcpy(finalC + bi * width + d * h, cellState + bi * h, h * sizeof(float));
      if (!outputSequence && output)
        std::memcpy(output + bi * width + d * h, state + bi * h, h * sizeof(float));
    }
  }
}

KV_MULTIVERSION
void addInto(float* __restrict y, const float* __restrict x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

KV_MULTIVERSION
void multiplyAddInto(float* __restrict y, const float* __restrict a, const float* __restrict b,
                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a[i] * b[i];
}

// The LSTM cell on hidden units [j0, j1): `gates` holds the four summed
// pre-activations (input, forget, output, candidate; H each), `c` the cell
// state updated in place, `hOut` receives the new hidden state; `tmp` is H
// floats of scratch.
void lstmCellRange(const LstmParams& params, const float* peephole, float* gates, std::size_t h,
                   std::size_t j0, std::size_t j1, float* c, float* hOut, float* tmp) {
  const std::size_t n = j1 - j0;
  float* gi = gates + j0;
  float* gf = gates + h + j0;
  float* go = gates + 2 * h + j0;
  float* gz = gates + 3 * h + j0;
  c += j0;
  hOut += j0;
  tmp += j0;
  if (peephole) {
    multiplyAddInto(gi, peephole + j0, c, n);
    multiplyAddInto(gf, peephole + h + j0, c, n);
  }
  activateInPlace(params.recurrentActivation, gi, n);
  activateInPlace(params.recurrentActivation, gf, n);
  activateInPlace(params.cellActivation, gz, n);
  for (std::size_t j = 0; j < n; ++j) c[j] = gf[j] * c[j] + gi[j] * gz[j];
  if (params.clip) {
    const float limit = *params.clip;
    for (std::size_t j = 0; j < n; ++j) c[j] = std::clamp(c[j], -limit, limit);
  }
  if (peephole) multiplyAddInto(go, peephole + 2 * h + j0, c, n);
  activateInPlace(params.recurrentActivation, go, n);
  std::memcpy(tmp, c, n * sizeof(float));
  activateInPlace(params.activation, tmp, n);
  for (std::size_t j = 0; j < n; ++j) hOut[j] = go[j] * tmp[j];
}

// Multiply-adds worth one more task in a single step.
constexpr std::size_t kStepWorkPerTask = 1 << 15;

// A sequence of one step for one batch row, as a transducer's predictor runs
// it per decoded token: one pool call in which each task takes a range of
// hidden units, computes their four gate rows from both matrices and then
// their cell, instead of two products and a serial cell between them.
void lstmSingleStep(const SequenceLayout& l, const LstmParams& params, const float* x,
                    const float* initialH, const float* initialC, const LstmWeights* (&weights)[2],
                    float* output, float* finalH, float* finalC, Workspace workspace,
                    ThreadPool& pool) {
  const std::size_t h = l.hidden, gh = 4 * h;
  float* projected = workspace.data;
  float* gates = projected + gh;
  float* state = gates + gh;
  float* cellState = state + h;
  float* next = cellState + h;
  float* tmp = projected;  // the projection of a unit is read before tmp is written there
  const std::size_t work = gh * (l.input + h);
  const std::size_t tasks = std::clamp<std::size_t>(work / kStepWorkPerTask, 1,
                                                    std::min<std::size_t>(pool.concurrency(), (h + 7) / 8));
  auto edge = [&](std::size_t i) { return std::min(h, (h * i / tasks + 7) / 8 * 8); };
  for (std::size_t d = 0; d < l.directions; ++d) {
    const LstmWeights& w = *weights[d];
    if (initialH)
      std::memcpy(state, initialH + d * h, h * sizeof(float));
    else
      std::fill(state, state + h, 0.0f);
    if (initialC)
      std::memcpy(cellState, initialC + d * h, h * sizeof(float));
    else
      std::fill(cellState, cellState + h, 0.0f);
    auto run = [&](std::size_t t0, std::size_t t1, unsigned) {
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t j0 = t == 0 ? 0 : edge(t), j1 = t + 1 == tasks ? h : edge(t + 1);
        if (j0 >= j1) continue;
        const std::size_t n = j1 - j0;
        for (std::size_t g = 0; g < 4; ++g) {
          const std::size_t row = g * h + j0;
          // The same sums, in the same order, as the whole-sequence path.
          detail::gemmSerial(false, true, 1, n, l.input, x, std::max<std::size_t>(l.input, 1),
                             w.inputWeights + row * l.input, std::max<std::size_t>(l.input, 1),
                             projected + row, n, {nullptr, w.bias ? w.bias + row : nullptr, Activation::none});
          detail::gemmSerial(false, true, 1, n, h, state, h, w.hiddenWeights + row * h, h,
                             gates + row, n, {});
          addInto(gates + row, projected + row, n);
        }
        lstmCellRange(params, w.peephole, gates, h, j0, j1, cellState, next, tmp);
      }
    };
    if (tasks == 1)
      run(0, 1, 0);
    else
      pool.parallelFor(tasks, 1, run);
    if (finalH) std::memcpy(finalH + d * h, next, h * sizeof(float));
    if (finalC) std::memcpy(finalC + d * h, cellState, h * sizeof(float));
    if (output) std::memcpy(output + d * h, next, h * sizeof(float));
  }
}

}  // namespace

std::size_t lstmWorkspaceSize(Shape x, std::int64_t hiddenSize, ThreadPool&) {
  return sequenceLayout("lstm", x, hiddenSize, 4, Direction::forward).workspace();
}

void lstm(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
          const float* initialC, const LstmWeights& forward, const LstmWeights& backward,
          const LstmParams& params, float* output, float* finalH, float* finalC,
          Workspace workspace, ThreadPool& pool) {
  const SequenceLayout l = sequenceLayout("lstm", xShape, hiddenSize, 4, params.direction);
  const DirectionWeights weights[2] = {
      {forward.inputWeights, forward.hiddenWeights, forward.bias},
      {backward.inputWeights, backward.hiddenWeights, backward.bias}};
  const LstmWeights* perDirection[2] = {&forward, &backward};
  const std::size_t h = l.hidden;
  if (l.steps == 1 && l.batch == 1 && workspace.size >= l.workspace() && workspace.data &&
      forward.inputWeights && forward.hiddenWeights &&
      (l.directions == 1 || (backward.inputWeights && backward.hiddenWeights))) {
    lstmSingleStep(l, params, x, initialH, initialC, perDirection, output, finalH, finalC,
                   workspace, pool);
    return;
  }
  runSequence("lstm", l, params.direction, params.outputSequence, x, initialH, initialC, weights,
              output, finalH, finalC, workspace, pool,
              [&](std::size_t d, const float* projected, float* gates, float* state, float* c,
                  float* scratch) {
                addInto(gates, projected, 4 * h);
                lstmCellRange(params, perDirection[d]->peephole, gates, h, 0, h, c, state, scratch);
              });
}

std::size_t gruWorkspaceSize(Shape x, std::int64_t hiddenSize, ThreadPool&) {
  return sequenceLayout("gru", x, hiddenSize, 3, Direction::forward).workspace();
}

void gru(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
         const GruWeights& forward, const GruWeights& backward, const GruParams& params,
         float* output, float* finalH, Workspace workspace, ThreadPool& pool) {
  const SequenceLayout l = sequenceLayout("gru", xShape, hiddenSize, 3, params.direction);
  const DirectionWeights weights[2] = {
      {forward.inputWeights, forward.hiddenWeights, forward.inputBias},
      {backward.inputWeights, backward.hiddenWeights, backward.inputBias}};
  const GruWeights* perDirection[2] = {&forward, &backward};
  const std::size_t h = l.hidden;
  runSequence("gru", l, params.direction, params.outputSequence, x, initialH, nullptr, weights,
              output, finalH, nullptr, workspace, pool,
              [&](std::size_t d, const float* projected, float* gates, float* state, float*,
                  float*) {
                const float* bias = perDirection[d]->bias;
                float* z = gates;
                float* r = gates + h;
                float* o = gates + 2 * h;
                addInto(gates, projected, 2 * h);
                if (bias) addInto(gates, bias, 2 * h);
                activateInPlace(params.recurrentActivation, gates, 2 * h);
                const float* xo = projected + 2 * h;
                const float* bo = bias ? bias + 2 * h : nullptr;
                if (params.resetAfter)
                  for (std::size_t j = 0; j < h; ++j)
                    o[j] = xo[j] + r[j] * (o[j] + (bo ? bo[j] : 0.0f));
                else
                  for (std::size_t j = 0; j < h; ++j)
                    o[j] = xo[j] + r[j] * o[j] + (bo ? bo[j] : 0.0f);
                activateInPlace(params.activation, o, h);
                for (std::size_t j = 0; j < h; ++j)
                  state[j] = (1.0f - z[j]) * o[j] + z[j] * state[j];
              });
}

std::size_t rnnWorkspaceSize(Shape x, std::int64_t hiddenSize, ThreadPool&) {
  return sequenceLayout("rnn", x, hiddenSize, 1, Direction::forward).workspace();
}

void rnn(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
         const RnnWeights& forward, const RnnWeights& backward, const RnnParams& params,
         float* output, float* finalH, Workspace workspace, ThreadPool& pool) {
  const SequenceLayout l = sequenceLayout("rnn", xShape, hiddenSize, 1, params.direction);
  const DirectionWeights weights[2] = {
      {forward.inputWeights, forward.hiddenWeights, forward.bias},
      {backward.inputWeights, backward.hiddenWeights, backward.bias}};
  const std::size_t h = l.hidden;
  runSequence("rnn", l, params.direction, params.outputSequence, x, initialH, nullptr, weights,
              output, finalH, nullptr, workspace, pool,
              [&](std::size_t, const float* projected, float* gates, float* state, float*,
                  float*) {
                addInto(gates, projected, h);
                activateInPlace(params.activation, gates, h);
                std::memcpy(state, gates, h * sizeof(float));
              });
}

}  // namespace platform::ml::kernels
