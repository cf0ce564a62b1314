"""scipy's linear_sum_assignment on the tables hungarian_bench wrote.

The file holds, per table, three int64 values (n, calls, 0) and n*n int64
costs. Prints one line per size: n, min and median milliseconds per call,
then the least total of each table.
"""

import statistics
import sys
import time

import numpy as np
from scipy.optimize import linear_sum_assignment


def main():
    raw = np.fromfile(sys.argv[1], dtype=np.int64)
    at = 0
    by_size = {}
    order = []
    while at < len(raw):
        n, calls = int(raw[at]), int(raw[at + 1])
        at += 3
        table = raw[at:at + n * n].reshape(n, n)
        at += n * n
        times = []
        for _ in range(calls):
            start = time.perf_counter_ns()
            rows, cols = linear_sum_assignment(table)
            times.append((time.perf_counter_ns() - start) / 1e6)
        if n not in by_size:
            by_size[n] = ([], [])
            order.append(n)
        by_size[n][0].extend(times)
        by_size[n][1].append(int(table[rows, cols].sum()))
    for n in order:
        times, totals = by_size[n]
        print(n, f"{min(times):.6f}", f"{statistics.median(times):.6f}", " ".join(map(str, totals)))


if __name__ == "__main__":
    main()
