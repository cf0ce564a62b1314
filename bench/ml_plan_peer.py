#!/usr/bin/python3
"""Times the Parakeet-shaped networks of ml_plan_bench against PyTorch.

Runs build-bench/bench/ml_plan_bench (or the path given) pinned to 1 core and
to every core, and the same networks in PyTorch (python3-torch from Debian,
eager, inference mode) with the same cores and thread counts, in one run.
Prints the minimum and median of each and the ratio of our median to
PyTorch's (goals: encoder at most 1.0; decoder step at most 1/3).

    /usr/bin/python3 bench/ml_plan_peer.py [--quick] [path/to/ml_plan_bench] [repetitions]

--quick (same shapes and cases) takes 3 repetitions unless given and short
timing loops on both sides, so the whole comparison takes minutes; the full
run times each case longer for steadier figures. On a machine busy with other
work the all-core PyTorch figures stretch far beyond that (its OpenMP threads
wait for each other at every operation), so compare on a quiet machine; the
load average is printed at the start and the end.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import torch
import torch.nn.functional as F

QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if a not in ("--quick", "--torch")]
BENCH = ARGS[0] if ARGS else "build-bench/bench/ml_plan_bench"
REPS = int(ARGS[1]) if len(ARGS) > 1 else (3 if QUICK else 5)
# Seconds each timing loop of PyTorch runs for, and its warm-up calls.
LOOP, WARMUP = (0.05, 1) if QUICK else (0.2, 2)
CORES = sorted(os.sched_getaffinity(0))

FRAMES, MODEL, FF, HEADS, LAYERS, KERNEL = 188, 512, 2048, 8, 17, 9
HIDDEN, VOCAB, DURATIONS = 640, 1025, 5


def ours(cores):
    command = ["taskset", "-c", ",".join(map(str, cores)), BENCH, f"--benchmark_repetitions={REPS}",
               "--benchmark_format=json", "--benchmark_report_aggregates_only=false"] + (["--quick"] if QUICK else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    runs, counters = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        runs.setdefault(name, []).append(b["real_time"] * scale)
        if "peak_call_MB" in b:
            counters.setdefault(name, []).append((b["peak_call_MB"], b["resident_MB"]))
    return runs, counters


def time_torch(fn, reps):
    for _ in range(WARMUP):
        fn()
    samples = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        once = time.perf_counter() - start
        if once >= LOOP:
            # A call as long as the loop is a sample by itself.
            samples.append(once)
            continue
        n = max(1, int(LOOP / max(once, 1e-7)))
        start = time.perf_counter()
        for _ in range(n):
            fn()
        samples.append((time.perf_counter() - start) / n)
    return samples


def torch_cases():
    g = torch.Generator().manual_seed(1)

    def r(*shape, scale=0.04):
        return (torch.rand(*shape, generator=g) * 2 - 1) * scale

    ff = [(r(FF, MODEL), r(FF, scale=0.01), r(MODEL, FF, scale=0.02), r(MODEL, scale=0.01)) for _ in range(2)]
    att = {p: (r(MODEL, MODEL), r(MODEL, scale=0.01)) for p in "qkvo"}
    pw1, pw1b = r(2 * MODEL, MODEL, 1), r(2 * MODEL, scale=0.01)
    dw, dwb = r(MODEL, 1, KERNEL, scale=0.3), r(MODEL, scale=0.01)
    pw2, pw2b = r(MODEL, MODEL, 1), r(MODEL, scale=0.01)
    mean, var = r(MODEL, scale=0.1), torch.ones(MODEL)
    ones, zeros = torch.ones(MODEL), torch.zeros(MODEL)
    features = r(1, FRAMES, MODEL, scale=1.0)
    dh = MODEL // HEADS

    def feed_forward(x, w):
        a = F.layer_norm(x, (MODEL,), ones, zeros)
        return x + 0.5 * F.linear(F.silu(F.linear(a, w[0], w[1])), w[2], w[3])

    def attention(x):
        a = F.layer_norm(x, (MODEL,), ones, zeros)
        q, k, v = (F.linear(a, *att[p]).reshape(1, FRAMES, HEADS, dh).transpose(1, 2) for p in "qkv")
        weights = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) * 0.125, dim=-1)
        context = torch.matmul(weights, v).transpose(1, 2).reshape(1, FRAMES, MODEL)
        return x + F.linear(context, *att["o"])

    def convolution(x):
        a = F.layer_norm(x, (MODEL,), ones, zeros).transpose(1, 2)
        h = F.glu(F.conv1d(a, pw1, pw1b), dim=1)
        h = F.conv1d(h, dw, dwb, padding=KERNEL // 2, groups=MODEL)
        h = F.silu(F.batch_norm(h, mean, var, ones, zeros, training=False))
        return x + F.conv1d(h, pw2, pw2b).transpose(1, 2)

    def encoder():
        x = features
        for _ in range(LAYERS):
            x = feed_forward(x, ff[0])
            x = attention(x)
            x = convolution(x)
            x = feed_forward(x, ff[1])
            x = F.layer_norm(x, (MODEL,), ones, zeros)
        return x

    embedding = r(VOCAB, HIDDEN, scale=0.1)
    lstm = torch.nn.LSTM(HIDDEN, HIDDEN)
    h0, c0 = r(1, 1, HIDDEN, scale=1.0), r(1, 1, HIDDEN, scale=1.0)
    token = torch.tensor([[17]])
    joint_w, joint_b = r(VOCAB + DURATIONS, HIDDEN), r(VOCAB + DURATIONS, scale=0.01)
    encoder_step = r(1, HIDDEN, scale=1.0)

    def decoder_step():
        out, _ = lstm(F.embedding(token, embedding).transpose(0, 1), (h0, c0))
        logits = F.linear(torch.relu(encoder_step + out.reshape(1, HIDDEN)), joint_w, joint_b)
        return logits.split([VOCAB, DURATIONS], dim=1)

    tiny_x, tiny_y = r(1, 4), r(1, 4)
    return {"BM_Encoder15s": encoder, "BM_DecoderStep": decoder_step, "BM_TinyPrediction": lambda: tiny_x * tiny_y}


def torch_worker():
    """Times every case in this process (started with the thread settings)."""
    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    cases = torch_cases()
    with torch.inference_mode():
        print(json.dumps({name: time_torch(fn, REPS) for name, fn in cases.items()}))


def torch_run(cores):
    # PyTorch's BLAS starts its own threads: the environment fixes their count
    # before it loads.
    env = dict(os.environ, OMP_NUM_THREADS=str(len(cores)), OPENBLAS_NUM_THREADS=str(len(cores)),
               MKL_NUM_THREADS=str(len(cores)))
    command = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, __file__, BENCH, str(REPS)] + \
        (["--quick"] if QUICK else []) + ["--torch"]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout)


def main():
    began = time.monotonic()
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'case':18} {'thr':>3} {'ours min':>11} {'ours med':>11} {'torch min':>11} {'torch med':>11} "
          f"{'ratio':>6}")
    for cores in ([CORES[0]], CORES):
        runs, counters = ours(cores)
        peers = torch_run(cores)
        for name, samples in runs.items():
            peer = peers[name]
            om, omed, tm, tmed = min(samples), statistics.median(samples), min(peer), statistics.median(peer)
            print(f"{name:18} {len(cores):>3} {om * 1e6:>9.1f}us {omed * 1e6:>9.1f}us {tm * 1e6:>9.1f}us "
                  f"{tmed * 1e6:>9.1f}us {omed / tmed:>6.2f}")
            if name in counters:
                peak = statistics.median(c[0] for c in counters[name])
                resident = statistics.median(c[1] for c in counters[name])
                print(f"{'':18} peak memory added by one call: {peak:.1f} MB (resident after it: {resident:.1f} MB)")
        sys.stdout.flush()
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"the comparison took {time.monotonic() - began:.0f} s")


if __name__ == "__main__":
    if sys.argv[-1] == "--torch":
        torch_worker()
    else:
        main()
