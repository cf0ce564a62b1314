"""The scipy oracle of the window stitcher's slot mapping, run by
SortformerSpeakerStitcher.ScipyOracle (sortformer_speaker_stitcher_test.cpp).

For random shared frames of two windows (four slots), the agreement matrix
A[i][j] = sum over frames of global[t][i] * window[t][j] has a best one-to-one
assignment; the total agreement of our mapping must equal that of
scipy.optimize.linear_sum_assignment(maximize=True). Cases whose best and
second-best assignments lie too close to tell apart in 32-bit sums are
skipped, so the optimum is unique.

Usage:
  sortformer_stitcher_oracle.py problems       prints the problems, one a line:
      align <frames> <slots> <frames*slots global values> <frames*slots window values>
  sortformer_stitcher_oracle.py check ANSWERS  checks the answers to the same
      problems, one line each: the global slot of each window slot.
"""

import itertools
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment

SLOTS = 4


def cases():
    """(global, window, agreement) of every case, the same on every call."""
    rng = np.random.default_rng(11)
    result = []
    while len(result) < 300:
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
        result.append((global_, window, agreement))
    return result


def main():
    all_cases = cases()
    if sys.argv[1:] == ["problems"]:
        for global_, window, _ in all_cases:
            values = " ".join(repr(float(v)) for v in np.concatenate([global_.ravel(), window.ravel()]))
            print(f"align {global_.shape[0]} {SLOTS} {values}")
        return 0

    with open(sys.argv[2]) as answers:
        lines = answers.read().splitlines()
    if len(lines) != len(all_cases):
        print(f"{len(lines)} answers to {len(all_cases)} problems")
        return 1
    failures = 0
    for index, ((_, _, agreement), line) in enumerate(zip(all_cases, lines)):
        mapping = [int(v) for v in line.split()]
        if sorted(mapping) != list(range(SLOTS)):
            failures += 1
            print(f"case {index}: not a permutation of the slots: {line}")
            continue
        # Window slot j goes to global slot mapping[j].
        ours = sum(agreement[mapping[j], j] for j in range(SLOTS))
        rows, cols = linear_sum_assignment(agreement, maximize=True)
        best = agreement[rows, cols].sum()
        if abs(ours - best) > 1e-6 * max(1.0, best):
            failures += 1
            print(f"case {index}: ours {ours} against scipy's {best}")
    print(f"{len(all_cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
