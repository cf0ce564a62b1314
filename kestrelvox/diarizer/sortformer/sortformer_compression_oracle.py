"""The numpy oracle of the speaker-cache compression, a model of its rule, run
by SortformerStateUpdater.NumpyOracle (sortformer_state_updater_test.cpp).

Random cache predictions, with whole rows and single values repeated to force
ties; the source frame and the disabled flag of every new cache row must equal
the model's. Both compute the frame scores in 32-bit floats; cases whose
distinct scores lie too close for two logarithm implementations to agree on
their order are skipped.

Usage:
  sortformer_compression_oracle.py problems       prints the problems, one a line:
      select <spkcacheLen> <silence rows per speaker> <frames> <frames*4 float bit patterns>
  sortformer_compression_oracle.py check ANSWERS  checks the answers to the same
      problems, two lines each: the source frame of every new cache row, then
      1 for a disabled row, else 0.
"""

import ctypes
import sys

import numpy as np

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.log1pf.restype = ctypes.c_float
_libm.log1pf.argtypes = [ctypes.c_float]
logf = np.vectorize(lambda x: _libm.logf(float(x)), otypes=[np.float32])
log1pf = np.vectorize(lambda x: _libm.log1pf(float(x)), otypes=[np.float32])

S = 4
F32 = np.float32
LN2 = F32(0.6931472)
LN4 = F32(1.3862944)
T = F32(0.25)
LATEST = F32(0.05)
MAX_INDEX = 99999


def budget_count(rate, budget):
    return int(np.trunc(F32(rate) * F32(budget)))


def scores_of(preds):
    a = logf(np.clip(preds, T, np.finfo(F32).max))
    c = log1pf(-np.clip(preds, F32(0), F32(1) - T))
    sum_c = ((c[:, 0] + c[:, 1]) + c[:, 2]) + c[:, 3]
    return (((a - c) + LN2) + sum_c[:, None]).astype(F32)


def boost_top_k(scores, k, bonus):
    for s in range(S):
        frames = [f for f in range(scores.shape[0]) if scores[f, s] != -np.inf]
        frames.sort(key=lambda f: (-scores[f, s], f))
        for f in frames[:k]:
            scores[f, s] = F32(scores[f, s] + bonus)


def select(preds, spkcache_len, silence):
    """Returns the source frame and the disabled flag of every new cache row."""
    n = preds.shape[0]
    per_speaker = F32(spkcache_len // S - silence)
    strong = budget_count(0.75, per_speaker)
    weak = budget_count(1.5, per_speaker)
    min_positive = budget_count(0.5, per_speaker)
    scores = scores_of(preds)
    positive = ((preds > 0.5) & (scores > 0)).sum(axis=0)
    for f in range(n):
        for s in range(S):
            if not preds[f, s] > 0.5:
                scores[f, s] = -np.inf
            elif not scores[f, s] > 0 and positive[s] >= min_positive:
                scores[f, s] = -np.inf
    scores[spkcache_len:n] = scores[spkcache_len:n] + LATEST
    if n >= 1:
        if strong >= 1:
            boost_top_k(scores, min(strong, n), LN4)
        if weak >= 1:
            boost_top_k(scores, min(weak, n), LN2)
    frames = n + silence
    full = np.concatenate([scores, np.full((silence, S), np.inf, dtype=F32)])
    flat = [(full[i % frames, i // frames], i) for i in range(frames * S)]
    flat.sort(key=lambda e: (-e[0], e[1]))
    k = spkcache_len
    entries = [MAX_INDEX] * k
    for slot, (score, index) in enumerate(flat[: min(k, frames * S)]):
        entries[slot] = MAX_INDEX if score == -np.inf else index
    entries.sort()
    sources, disabled = [], []
    for e in entries:
        frame = e % frames
        if e == MAX_INDEX or frame >= n:
            sources.append(0)
            disabled.append(1)
        else:
            sources.append(frame)
            disabled.append(0)
    return sources, disabled


def random_case(rng, spkcache_len, silence, frames):
    levels = np.array([0.02, 0.1, 0.3, 0.5, 0.55, 0.7, 0.9, 0.97], dtype=F32)
    preds = rng.choice(levels, size=(frames, S)).astype(F32)
    # Mostly one speaker at a time, as speech is.
    quiet = rng.random((frames, S)) < 0.55
    preds[quiet] = F32(0.02)
    noisy = rng.random((frames, S)) < 0.2
    preds[noisy] = rng.random(int(noisy.sum())).astype(F32)
    for _ in range(frames // 5):
        preds[rng.integers(frames)] = preds[rng.integers(frames)]
    return preds


def cases():
    """(spkcache_len, silence, preds) of every case, the same on every call."""
    rng = np.random.default_rng(7)
    result = []
    for spkcache_len, silence, period in ((188, 3, 31), (24, 1, 12)):
        for made in range(25):
            frames = spkcache_len + int(rng.integers(1, period + 1))
            if made % 5 == 0:
                frames = int(rng.integers(1, spkcache_len + period))
            result.append((spkcache_len, silence, random_case(rng, spkcache_len, silence, frames)))
    return result


def main():
    all_cases = cases()
    if sys.argv[1:] == ["problems"]:
        for spkcache_len, silence, preds in all_cases:
            bits = " ".join(str(b) for b in preds.reshape(-1).view(np.uint32))
            print(f"select {spkcache_len} {silence} {preds.shape[0]} {bits}")
        return 0

    with open(sys.argv[2]) as answers:
        lines = answers.read().splitlines()
    if len(lines) != 2 * len(all_cases):
        print(f"{len(lines)} answer lines to {len(all_cases)} problems of two lines each")
        return 1
    failures = 0
    for index, (spkcache_len, silence, preds) in enumerate(all_cases):
        sources, disabled = select(preds, spkcache_len, silence)
        got_sources = [int(v) for v in lines[2 * index].split()]
        got_disabled = [int(v) for v in lines[2 * index + 1].split()]
        if got_sources != sources or got_disabled != disabled:
            failures += 1
            print(f"case {index} (cache {spkcache_len}, {preds.shape[0]} frames) differs:")
            print("  ours  ", got_sources, got_disabled)
            print("  numpy ", sources, disabled)
    print(f"{len(all_cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
