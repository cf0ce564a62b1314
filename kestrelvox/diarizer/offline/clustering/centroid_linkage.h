#pragma once

#include <stdint.h>

// The complete agglomerative tree of n points in d dimensions under centroid
// linkage, as an (n - 1) x 4 linkage matrix, behind a C interface.
//
// `data`: n rows of d values, row-major, only read. `out`: `outLength`
// values; row k (values 4k ... 4k+3) is merge k, which makes node n + k: the
// smaller merged node number, the larger one, the distance between their
// centroids and the number of points in the new cluster. Rows are in merge
// order (centroid linkage can merge later at a smaller distance).
//
// Status: 0 done (nothing written for n < 2); 1 a null pointer or d = 0;
// 2 sizes beyond this routine (n >= 2^30, d >= 2^31 or (n - 1) * d >= 2^32);
// 3 `outLength` below 4(n - 1); 4 out of memory; 5 a distance that is NaN
// (or another standard exception); 255 any other exception. The output is
// written only on success.
#ifdef __cplusplus
extern "C" {
#endif

uint32_t kv_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d, double* out, uint64_t outLength);

#ifdef __cplusplus
}
#endif
