"""Checks the centroid-linkage tree and the AHC cut against scipy.

Random unit rows in general position must give exactly scipy's
linkage(X, method="centroid") rows (node numbers and sizes equal, heights
within 1e-9). The AHC ids are compared as partitions with
fcluster(Z, t, criterion="monocrit", monocrit=Z[:, 2]), which like ours
decides on each node's own height. Data with ties (repeated points) are
compared by partition only.

Usage: centroid_linkage_oracle_test.py <path to centroid_linkage_oracle_driver>
"""

import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage

THRESHOLDS = [0.0, 0.3, 0.6, 1.0, 1.5]


def run(driver, data):
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<QQ", data.shape[0], data.shape[1]))
        f.write(np.ascontiguousarray(data, dtype="<f8").tobytes())
        name = f.name
    try:
        out = subprocess.run([driver, name] + [repr(t) for t in THRESHOLDS], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    finally:
        os.unlink(name)
    head = out[0].split()
    status = int(head[0])
    z = np.array([float(v) for v in head[1:]]).reshape(-1, 4)
    ids = [[int(v) for v in line.split()] for line in out[1:]]
    return status, z, ids


def partition(labels):
    groups = {}
    for i, label in enumerate(labels):
        groups.setdefault(label, []).append(i)
    return sorted(groups.values())


def unit_rows(rng, n, d):
    x = rng.standard_normal((n, d))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def check(driver, x, exact, failures, name):
    status, z, ids = run(driver, x)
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
    driver = sys.argv[1]
    rng = np.random.default_rng(17)
    py = random.Random(17)
    failures = []
    cases = 0
    for trial in range(60):
        n = py.choice([2, 3, 5, 20, 75, 150, 300])
        d = py.choice([2, 3, 8, 16, 64, 128, 256])
        check(driver, unit_rows(rng, n, d), True, failures, f"random n={n} d={d}")
        cases += 1
    for trial in range(20):
        # Repeated points: merges at distance 0 and equal candidates.
        n, d = py.randint(4, 60), py.choice([2, 4, 16])
        base = unit_rows(rng, py.randint(1, 5), d)
        x = base[rng.integers(0, base.shape[0], n)]
        check(driver, x, False, failures, f"ties n={n} d={d}")
        cases += 1
    for failure in failures:
        print(failure)
    print(f"{cases - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
