#pragma once

// CBLAS entry points (cblas_sgemm, cblas_sgemv, cblas_sdot, ...) from
// OpenBLAS. Include this header rather than <cblas.h> so the choice of BLAS
// stays in one place; link `platform_dsp`.
#include <cblas.h>
