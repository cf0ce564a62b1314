"""Checks the window stitcher's slot mapping against scipy.

For random shared frames of two windows (four slots), the agreement matrix
A[i][j] = sum over frames of global[t][i] * window[t][j] has a best one-to-one
assignment; the total agreement of the mapping the driver returns must equal
that of scipy.optimize.linear_sum_assignment(maximize=True). Cases whose best
and second-best assignments lie too close to tell apart in 32-bit sums are
skipped, so the optimum is unique.

Usage: sortformer_stitcher_oracle_test.py <path to sortformer_stitcher_oracle_driver>
"""

import itertools
import subprocess
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment

SLOTS = 4


def main():
    driver = sys.argv[1]
    rng = np.random.default_rng(11)
    cases = []
    while len(cases) < 300:
        frames = int(rng.integers(1, 120))
        global_ = rng.random((frames, SLOTS)).astype(np.float32)
        window = rng.random((frames, SLOTS)).astype(np.float32)
        # Sparse activity, as speech is, and some slots silent throughout.
        global_[rng.random((frames, SLOTS)) < 0.5] = 0
        window[rng.random((frames, SLOTS)) < 0.5] = 0
        agreement = global_.astype(np.float64).T @ window.astype(np.float64)
        totals = sorted(sum(agreement[i, p[i]] for i in range(SLOTS)) for p in itertools.permutations(range(SLOTS)))
        if totals[-1] - totals[-2] < 1e-3 * max(1.0, totals[-1]):
            continue
        cases.append((global_, window, agreement))

    text = []
    for global_, window, _ in cases:
        values = " ".join(repr(float(v)) for v in np.concatenate([global_.ravel(), window.ravel()]))
        text.append(f"align {global_.shape[0]} {SLOTS} {values}")
    result = subprocess.run([driver], input="\n".join(text) + "\n", capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    assert len(lines) == len(cases), result.stderr
    failures = 0
    for index, ((_, _, agreement), line) in enumerate(zip(cases, lines)):
        mapping = [int(v) for v in line.split()]
        assert sorted(mapping) == list(range(SLOTS)), line
        # Window slot j goes to global slot mapping[j].
        ours = sum(agreement[mapping[j], j] for j in range(SLOTS))
        rows, cols = linear_sum_assignment(agreement, maximize=True)
        best = agreement[rows, cols].sum()
        if abs(ours - best) > 1e-6 * max(1.0, best):
            failures += 1
            print(f"case {index}: ours {ours} against scipy's {best}")
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
