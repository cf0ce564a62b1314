#pragma once

#include <cstdint>
#include <optional>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Recurrent layers over x [S, B, I] (time first). Hidden states are
// [B, D * H] with D = 2 for bidirectional: forward units first, then
// backward. The output is [S, B, D * H] with output_sequence (the backward
// half at time t is its state after reading x[t..S-1]), else [1, B, D * H]
// holding the final states.
namespace platform::ml::kernels {

enum class Direction { forward, reverse, bidirectional };

// Activations the recurrent layers accept, with their parameters:
// scaledTanh alpha * tanh(beta * x); sigmoidHard min(max(alpha * x + beta, 0), 1);
// linear alpha * x + beta.
struct RecurrentActivation {
  enum class Kind { sigmoid, tanh, relu, scaledTanh, sigmoidHard, linear };
  Kind kind = Kind::sigmoid;
  float alpha = 1.0f;
  float beta = 0.0f;
};
// The kind with its usual parameters (sigmoidHard 0.2, 0.5; scaledTanh 1, 1; linear 1, 0).
RecurrentActivation makeRecurrentActivation(RecurrentActivation::Kind kind);

// One direction's weights. Gate order in the stacked matrices: input,
// forget, output, cell candidate.
struct LstmWeights {
  const float* inputWeights = nullptr;   // [4H, I]
  const float* hiddenWeights = nullptr;  // [4H, H]
  const float* bias = nullptr;           // [4H] (input and hidden biases summed) or null
  const float* peephole = nullptr;       // [3H]: input, forget, output; or null
};

struct LstmParams {
  Direction direction = Direction::forward;
  bool outputSequence = false;
  RecurrentActivation recurrentActivation = makeRecurrentActivation(RecurrentActivation::Kind::sigmoid);
  RecurrentActivation cellActivation = makeRecurrentActivation(RecurrentActivation::Kind::tanh);
  RecurrentActivation activation = makeRecurrentActivation(RecurrentActivation::Kind::tanh);
  // The cell state is clipped to [-clip, clip] after each update.
  std::optional<float> clip;
};

// i = ra(Wi x + Ri h + pi . c + bi), f = ra(Wf x + Rf h + pf . c + bf),
// z = ca(Wz x + Rz h + bz), c' = f . c + i . z, o = ra(Wo x + Ro h + po . c' + bo),
// h' = o . act(c'). initialH / initialC may be null (zeros); `backward` is
// used for bidirectional only. finalH and finalC are [B, D * H].
std::size_t lstmWorkspaceSize(Shape x, std::int64_t hiddenSize,
                              ThreadPool& pool = ThreadPool::shared());
void lstm(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
          const float* initialC, const LstmWeights& forward, const LstmWeights& backward,
          const LstmParams& params, float* output, float* finalH, float* finalC,
          Workspace workspace, ThreadPool& pool = ThreadPool::shared());

// Gate order: update (z), reset (r), output candidate (o).
struct GruWeights {
  const float* inputWeights = nullptr;   // [3H, I]
  const float* hiddenWeights = nullptr;  // [3H, H]
  const float* bias = nullptr;           // [3H] or null
  const float* inputBias = nullptr;      // [3H] or null: added to the input product
};

struct GruParams {
  Direction direction = Direction::forward;
  bool outputSequence = false;
  RecurrentActivation recurrentActivation = makeRecurrentActivation(RecurrentActivation::Kind::sigmoid);
  RecurrentActivation activation = makeRecurrentActivation(RecurrentActivation::Kind::tanh);
  // false: o = act(Wo x + ib_o + r . (Ro h) + b_o)
  // true:  o = act(Wo x + ib_o + r . (Ro h + b_o))   (PyTorch's GRU)
  bool resetAfter = false;
};

// z = ra(Wz x + ib_z + Rz h + b_z), r = ra(Wr x + ib_r + Rr h + b_r), o as
// above, h' = (1 - z) . o + z . h.
std::size_t gruWorkspaceSize(Shape x, std::int64_t hiddenSize,
                             ThreadPool& pool = ThreadPool::shared());
void gru(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
         const GruWeights& forward, const GruWeights& backward, const GruParams& params,
         float* output, float* finalH, Workspace workspace,
         ThreadPool& pool = ThreadPool::shared());

struct RnnWeights {
  const float* inputWeights = nullptr;   // [H, I]
  const float* hiddenWeights = nullptr;  // [H, H]
  const float* bias = nullptr;           // [H] or null
};

struct RnnParams {
  Direction direction = Direction::forward;
  bool outputSequence = false;
  RecurrentActivation activation = makeRecurrentActivation(RecurrentActivation::Kind::tanh);
};

// h' = act(W x + R h + b).
std::size_t rnnWorkspaceSize(Shape x, std::int64_t hiddenSize,
                             ThreadPool& pool = ThreadPool::shared());
void rnn(const float* x, Shape xShape, std::int64_t hiddenSize, const float* initialH,
         const RnnWeights& forward, const RnnWeights& backward, const RnnParams& params,
         float* output, float* finalH, Workspace workspace,
         ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
