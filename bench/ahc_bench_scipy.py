"""scipy's centroid linkage and monocrit cut on the rows ahc_bench wrote.

The file holds n and d (uint64) and n*d float64 values. The rows are
L2-normalised as AHCClustering does, then linkage(method="centroid") and
fcluster(criterion="monocrit") run `repeats` times. Prints the minimum and
median seconds, the peak resident memory in MB and the cluster count.
"""

import resource
import statistics
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage


def main():
    raw = np.fromfile(sys.argv[1], dtype=np.uint64, count=2)
    n, d = int(raw[0]), int(raw[1])
    x = np.fromfile(sys.argv[1], dtype=np.float64, offset=16).reshape(n, d)
    repeats, threshold = int(sys.argv[2]), float(sys.argv[3])
    times = []
    labels = None
    for _ in range(repeats):
        start = time.perf_counter()
        norms = np.linalg.norm(x, axis=1, keepdims=True)
        normalized = x / np.where(norms > 0, norms, 1)
        z = linkage(normalized, method="centroid")
        labels = fcluster(z, threshold, criterion="monocrit", monocrit=z[:, 2])
        times.append(time.perf_counter() - start)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1000.0
    print(min(times), statistics.median(times), peak_mb, len(set(labels.tolist())))


if __name__ == "__main__":
    main()
