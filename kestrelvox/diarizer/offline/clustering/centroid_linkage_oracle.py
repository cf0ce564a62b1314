"""The scipy oracle of the centroid-linkage tree and the AHC cut, run by
CentroidLinkage.ScipyOracle (centroid_linkage_test.cpp).

Random unit rows in general position must give exactly scipy's
linkage(X, method="centroid") rows (node numbers and sizes equal, heights
within 1e-9). The AHC ids are compared as partitions with
fcluster(Z, t, criterion="monocrit", monocrit=Z[:, 2]), which like ours
decides on each node's own height. Data with ties (repeated points) are
compared by partition only.

Usage:
  centroid_linkage_oracle.py problems FOLDER   writes the cases into FOLDER:
      cases.txt, whose first line holds the thresholds of the cut and each
      further line a case's file name; each case file holds n, d (unsigned
      64-bit) and n x d doubles, little-endian.
  centroid_linkage_oracle.py check FOLDER      checks the answer beside each
      case file (its name + ".out"): the status and the linkage matrix on one
      line, then the AHC ids of the rows at each threshold, a line each.
"""

import os
import random
import struct
import sys

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage

THRESHOLDS = [0.0, 0.3, 0.6, 1.0, 1.5]


def cases():
    """(name, rows, exact) of every case, the same on every call."""
    rng = np.random.default_rng(17)
    py = random.Random(17)
    result = []
    for trial in range(60):
        n = py.choice([2, 3, 5, 20, 75, 150, 300])
        d = py.choice([2, 3, 8, 16, 64, 128, 256])
        result.append((f"random n={n} d={d}", unit_rows(rng, n, d), True))
    for trial in range(20):
        # Repeated points: merges at distance 0 and equal candidates.
        n, d = py.randint(4, 60), py.choice([2, 4, 16])
        base = unit_rows(rng, py.randint(1, 5), d)
        result.append((f"ties n={n} d={d}", base[rng.integers(0, base.shape[0], n)], False))
    return result


def unit_rows(rng, n, d):
    x = rng.standard_normal((n, d))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def partition(labels):
    groups = {}
    for i, label in enumerate(labels):
        groups.setdefault(label, []).append(i)
    return sorted(groups.values())


def read_answer(path):
    with open(path) as answer:
        out = answer.read().splitlines()
    head = out[0].split()
    status = int(head[0])
    z = np.array([float(v) for v in head[1:]]).reshape(-1, 4)
    ids = [[int(v) for v in line.split()] for line in out[1:]]
    return status, z, ids


def check(path, x, exact, failures, name):
    status, z, ids = read_answer(path)
    if status != 0:
        failures.append(f"{name}: status {status}")
        return
    normalized = x / np.linalg.norm(x, axis=1, keepdims=True)
    reference = linkage(normalized, method="centroid")
    if exact:
        ours = linkage(x, method="centroid")
        if not (np.array_equal(z[:, [0, 1, 3]], ours[:, [0, 1, 3]]) and np.allclose(z[:, 2], ours[:, 2], rtol=0,
                                                                                     atol=1e-9)):
            bad = np.nonzero(np.any(np.abs(z - ours) > 1e-9, axis=1))[0]
            failures.append(f"{name}: linkage rows differ from scipy, first at {bad[:3]}")
            return
    if len(ids) != len(THRESHOLDS):
        failures.append(f"{name}: {len(ids)} cuts for {len(THRESHOLDS)} thresholds")
        return
    for t, labels in zip(THRESHOLDS, ids):
        if not exact and t == 0.0:
            # Centroids of repeated points are recomputed from the data and
            # may round a hair away from the points (scipy updates distances
            # instead), so a cut at exactly 0 is not comparable.
            continue
        expected = fcluster(reference, t, criterion="monocrit", monocrit=reference[:, 2])
        if partition(labels) != partition(expected):
            failures.append(f"{name}: partition at threshold {t} differs")


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    all_cases = cases()
    if mode == "problems":
        names = []
        for index, (_, x, _) in enumerate(all_cases):
            name = f"case-{index}.bin"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(struct.pack("<QQ", x.shape[0], x.shape[1]))
                f.write(np.ascontiguousarray(x, dtype="<f8").tobytes())
            names.append(name)
        with open(os.path.join(folder, "cases.txt"), "w") as manifest:
            manifest.write(" ".join(repr(t) for t in THRESHOLDS) + "\n" + "\n".join(names) + "\n")
        return 0

    failures = []
    for index, (name, x, exact) in enumerate(all_cases):
        check(os.path.join(folder, f"case-{index}.bin.out"), x, exact, failures, name)
    for failure in failures:
        print(failure)
    print(f"{len(all_cases) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
