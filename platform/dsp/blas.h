#pragma once

// CBLAS entry points (cblas_sgemm, cblas_sgemv, cblas_sdot, ...) from
// OpenBLAS. Include this header rather than <cblas.h> so the choice of BLAS
// stays in one place; link `platform_dsp`.
#include <cblas.h>

#include <cstdint>
#include <limits>

namespace platform::dsp {

// CBLAS takes counts and strides as int: a 64-bit array stride or size must
// pass this before it is handed over.
constexpr bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Configures BLAS once for the process: one thread per call. Parallel work is
// split by the callers (the model kernels' pool), so BLAS's own spinning
// threads never compete with ours. Idempotent and thread-safe; call it before
// the first BLAS call of a component.
void initBlas();

}  // namespace platform::dsp
