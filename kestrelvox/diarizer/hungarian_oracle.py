"""The scipy oracle of our assignment solver and the DER speaker mapping,
run by HungarianAssignment.ScipyOracle (hungarian_assignment_test.cpp).

Random square integer cost tables and rectangular score tables; our totals
must equal those of scipy.optimize.linear_sum_assignment (maximize=True for
scores). On random segment sets the DER mapping's total shared frames must
equal the optimum.

Usage:
  hungarian_oracle.py problems        prints the problems, one a line:
      solve <n> <n*n integer costs>
      max <rows> <columns> <rows*columns scores>
      der <step> <collar> <nRef> <nHyp>, then <label start end> per segment
  hungarian_oracle.py check ANSWERS   checks the answers to the same problems,
      one line each: <n columns>; <rows columns, -1 for none>;
      <pairs> <hyp ref>...
"""

import math
import random
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def square_cases(rng):
    cases = []
    for trial in range(300):
        n = rng.randint(1, 60) if trial % 4 else rng.randint(1, 8)
        spread = rng.choice([1, 3, 1000, 10**9])
        low = -spread if trial % 3 == 0 else 0
        cases.append(np.array([[rng.randint(low, spread) for _ in range(n)] for _ in range(n)], dtype=np.int64))
    return cases


def score_cases(rng):
    cases = []
    for trial in range(300):
        rows, cols = rng.randint(1, 40), rng.randint(1, 40)
        if trial % 5 == 0:
            # Coarse scores: many ties.
            table = [[rng.randint(0, 3) / 4 for _ in range(cols)] for _ in range(rows)]
        else:
            # Steps of 0.001, well above the solver's millionths.
            table = [[rng.randint(-5000, 5000) / 1000 for _ in range(cols)] for _ in range(rows)]
        cases.append(np.array(table, dtype=np.float64))
    return cases


def segment_cases(rng):
    cases = []
    for _ in range(200):
        ref_speakers = [f"R{i}" for i in range(rng.randint(1, 5))]
        hyp_speakers = [f"H{i}" for i in range(rng.randint(1, 6))]

        def segments(speakers):
            result = []
            for _ in range(rng.randint(1, 12)):
                start = round(rng.uniform(-1, 30), 2)
                end = round(start + rng.uniform(-0.5, 6), 2)
                result.append((rng.choice(speakers), start, end))
            return result

        step = rng.choice([0.1, 0.05, 0.25])
        cases.append((step, round(rng.choice([0.0, 0.5, 0.25]), 2), segments(ref_speakers), segments(hyp_speakers)))
    return cases


def overlap_matrix(step, ref, hyp):
    """Shared frames per (hypothesis, reference) speaker, by the frame-centre rule."""
    max_end = max([0.0] + [e for _, _, e in ref + hyp])
    frames = math.ceil(max_end / step) + 1

    def activity(segments):
        labels = []
        for speaker, _, _ in segments:
            if speaker not in labels:
                labels.append(speaker)
        table = np.zeros((frames, len(labels)), dtype=np.int64)
        for speaker, start, end in segments:
            if not start < end:
                continue
            first = max(0, math.ceil(start / step - 0.5))
            last = min(frames, math.ceil(end / step - 0.5))
            if first < last:
                table[first:last, labels.index(speaker)] = 1
        return labels, table

    ref_labels, ref_table = activity(ref)
    hyp_labels, hyp_table = activity(hyp)
    return hyp_labels, ref_labels, hyp_table.T @ ref_table


def main():
    rng = random.Random(20240611)
    squares, scores, segment_sets = square_cases(rng), score_cases(rng), segment_cases(rng)

    if sys.argv[1:] == ["problems"]:
        lines = []
        for cost in squares:
            lines.append(f"solve {len(cost)} " + " ".join(str(int(c)) for c in cost.flat))
        for table in scores:
            lines.append(f"max {table.shape[0]} {table.shape[1]} " + " ".join(repr(float(s)) for s in table.flat))
        for step, collar, ref, hyp in segment_sets:
            lines.append(f"der {step!r} {collar!r} {len(ref)} {len(hyp)}")
            lines.extend(f"{s} {a!r} {b!r}" for s, a, b in ref + hyp)
        print("\n".join(lines))
        return 0

    with open(sys.argv[2]) as answers_file:
        answers = answers_file.read().splitlines()
    expected_answers = len(squares) + len(scores) + len(segment_sets)
    if len(answers) != expected_answers:
        print(f"{len(answers)} answers to {expected_answers} problems")
        return 1

    failures = []
    answer = iter(answers)
    for index, cost in enumerate(squares):
        ours = [int(x) for x in next(answer).split()]
        n = len(cost)
        rows, cols = linear_sum_assignment(cost)
        best = int(cost[rows, cols].sum())
        if sorted(ours) != list(range(n)):
            failures.append(f"solve #{index} (n={n}): not a permutation: {ours}")
        elif int(sum(cost[i, ours[i]] for i in range(n))) != best:
            failures.append(f"solve #{index} (n={n}): total differs from scipy's {best}")

    for index, table in enumerate(scores):
        ours = [int(x) for x in next(answer).split()]
        rows, cols = linear_sum_assignment(table, maximize=True)
        best = float(table[rows, cols].sum())
        taken = [c for c in ours if c >= 0]
        total = sum(table[i, c] for i, c in enumerate(ours) if c >= 0)
        if len(ours) != table.shape[0] or len(set(taken)) != len(taken) or len(taken) != min(table.shape):
            failures.append(f"max #{index} {table.shape}: not a full one-to-one assignment: {ours}")
        elif abs(total - best) > 1e-9 * max(1, len(taken)):
            failures.append(f"max #{index} {table.shape}: total {total} differs from scipy's {best}")

    for index, (step, _, ref, hyp) in enumerate(segment_sets):
        fields = next(answer).split()
        mapping = dict(zip(fields[1::2], fields[2::2]))
        hyp_labels, ref_labels, overlap = overlap_matrix(step, ref, hyp)
        rows, cols = linear_sum_assignment(overlap, maximize=True)
        best = int(overlap[rows, cols].sum())
        total = sum(int(overlap[hyp_labels.index(h), ref_labels.index(r)]) for h, r in mapping.items())
        if len(set(mapping.values())) != len(mapping):
            failures.append(f"der #{index}: mapping is not one to one: {mapping}")
        elif total != best:
            failures.append(f"der #{index}: mapped overlap {total} differs from the optimum {best}")

    for failure in failures:
        print(failure)
    checked = len(squares) + len(scores) + len(segment_sets)
    print(f"{checked - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
