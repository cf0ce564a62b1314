#pragma once

#include <cstdint>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::kernels {

enum class MaskKind {
  none,
  boolean,   // nonzero bytes take part, zero bytes are left out
  additive,  // added to the scores before the softmax
};

// The optional attention mask; its shape broadcasts against [*B, L, S].
struct AttentionMask {
  MaskKind kind = MaskKind::none;
  const void* data = nullptr;  // const uint8_t* for boolean, const float* for additive
  Shape shape;
};

// softmax(Q K^T / sqrt(E) + mask) V.
// query [*B, L, E], key [*B, S, E], value [*B, S, Ev], out [*B, L, Ev]; the
// batch dimensions of the three agree. A query row whose every key is masked
// out gives zeros rather than the NaN of a softmax over nothing, so padding
// rows cannot poison later layers.
std::size_t attentionWorkspaceSize(Shape query, Shape key, Shape value,
                                   ThreadPool& pool = ThreadPool::shared());
void scaledDotProductAttention(const float* query, Shape queryShape, const float* key,
                               Shape keyShape, const float* value, Shape valueShape,
                               const AttentionMask& mask, float* out, Workspace workspace,
                               ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
