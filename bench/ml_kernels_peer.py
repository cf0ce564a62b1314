#!/usr/bin/python3
"""Times the model kernels against PyTorch on the same shapes and threads.

Runs build-bench/bench/ml_kernels_bench (or the path given) and then PyTorch
(python3-torch from Debian) in the same run, and prints per kernel and thread
count the minimum and median time of each, GFLOP/s and the ratios of our
minimum and median to PyTorch's.

PyTorch's rows of each thread count run in a child process whose
OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are that count
before torch is imported, and which calls torch.set_num_threads with it: a
"1 thread" row is then single-threaded all the way down to its BLAS.

    /usr/bin/python3 bench/ml_kernels_peer.py [path/to/ml_kernels_bench] [repetitions]
"""
import json
import os
import statistics
import subprocess
import sys
import time

CHILD = len(sys.argv) > 1 and sys.argv[1] == "--torch-child"
BENCH = sys.argv[1] if len(sys.argv) > 1 and not CHILD else "build-bench/bench/ml_kernels_bench"
REPS = int(sys.argv[2]) if len(sys.argv) > 2 and not CHILD else 10
CORES = len(os.sched_getaffinity(0))


def ours():
    out = subprocess.run([BENCH, f"--benchmark_repetitions={REPS}", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=false"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    flops = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, threads = b["run_name"].split("/")[0], int(b["run_name"].split("threads:")[1].split("/")[0])
        runs.setdefault((name, threads), []).append(b["real_time"] * 1e-6 if b["time_unit"] == "us"
                                                    else b["real_time"] * 1e-9)
        flops[name] = b["FLOP"]
    return runs, flops


def time_torch(fn, reps):
    for _ in range(3):
        fn()
    samples = []
    for _ in range(reps):
        # Enough calls per sample to last about 20 ms.
        start = time.perf_counter()
        fn()
        once = time.perf_counter() - start
        n = max(1, int(0.02 / max(once, 1e-7)))
        start = time.perf_counter()
        for _ in range(n):
            fn()
        samples.append((time.perf_counter() - start) / n)
    return samples


def torch_cases():
    import torch
    import torch.nn.functional as F

    g = torch.Generator().manual_seed(1)
    x = torch.randn(1, 512, 1000, generator=g)
    wd = torch.randn(512, 1, 31, generator=g) * 0.05
    wp = torch.randn(512, 512, 1, generator=g) * 0.05
    b = torch.randn(512, generator=g)
    mel = torch.randn(1, 1, 1500, 128, generator=g)
    ws = torch.randn(256, 1, 3, 3, generator=g) * 0.3
    bs = torch.randn(256, generator=g)
    a = torch.randn(1024, 1024, generator=g)
    m = torch.randn(1024, 1024, generator=g)
    lstm = torch.nn.LSTM(640, 640)
    step = torch.randn(1, 1, 640, generator=g)
    state = (torch.randn(1, 1, 640, generator=g), torch.randn(1, 1, 640, generator=g))
    q, k, v = (torch.randn(8, 250, 64, generator=g) for _ in range(3))
    # The Parakeet encoder's attention with relative positions on 15 s of
    # audio: 188 frames, 8 heads of 128, positions 187 .. -187.
    frames, heads, size = 188, 8, 128
    rq, rk, rv = (torch.randn(1, frames, heads * size, generator=g) for _ in range(3))
    rp = torch.randn(1, 2 * frames - 1, heads * size, generator=g)
    bias_u, bias_v = (torch.randn(heads, size, generator=g) * 0.02 for _ in range(2))

    def attention():
        s = torch.matmul(q, k.transpose(-1, -2)) * 0.125
        return torch.matmul(torch.softmax(s, dim=-1), v)

    def split(x):
        return x.view(1, -1, heads, size).transpose(1, 2)

    def relative_attention():
        q4 = rq.view(1, frames, heads, size)
        ac = torch.matmul((q4 + bias_u).transpose(1, 2), split(rk).transpose(-1, -2))
        bd = torch.matmul((q4 + bias_v).transpose(1, 2), split(rp).transpose(-1, -2))
        # The relative shift: a zero column in front, read as [2T, T], the
        # first row dropped, read back as [T, 2T - 1], the first T kept.
        width = bd.shape[-1]
        bd = F.pad(bd, (1, 0)).view(1, heads, width + 1, frames)[:, :, 1:].reshape(1, heads, frames, width)
        s = (ac + bd[..., :frames]) * size ** -0.5
        context = torch.matmul(torch.softmax(s, dim=-1), split(rv))
        return context.transpose(1, 2).reshape(1, frames, heads * size)

    return {
        "Conv1dDepthwise512k31": lambda: F.conv1d(x, wd, b, padding=15, groups=512),
        "Conv1dPointwise512": lambda: F.conv1d(x, wp, b),
        "Conv2dSubsampling256": lambda: F.relu(F.conv2d(mel, ws, bs, stride=2, padding=1)),
        "Matmul1024": lambda: torch.matmul(a, m),
        "LstmStep640": lambda: lstm(step, state),
        "Attention8x64x250": attention,
        "RelativeAttention8x128x188": relative_attention,
    }


def torch_child(threads, reps, names):
    """Runs in a child whose thread variables were set before this import."""
    import torch

    torch.set_num_threads(threads)
    cases = torch_cases()
    with torch.no_grad():
        json.dump({name: time_torch(cases[name], reps) for name in names}, sys.stdout)


def torch_rows(threads, names):
    env = dict(os.environ)
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--torch-child", str(threads), str(REPS)] + names,
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    runs, flops = ours()
    order = ["Conv1dDepthwise512k31", "Conv1dPointwise512", "Conv2dSubsampling256", "Matmul1024", "LstmStep640", "Attention8x64x250",
             "RelativeAttention8x128x188"]
    peers = {}
    for threads in sorted({t for _, t in runs}):
        names = [n for n in order if (n, threads) in runs]
        for name, samples in torch_rows(threads, names).items():
            peers[(name, threads)] = samples
    print(f"{'kernel':26} {'thr':>3} {'ours min':>10} {'ours med':>10} {'torch min':>10} "
          f"{'torch med':>10} {'GFLOP/s':>8} {'torch GF/s':>10} {'min ratio':>9} {'ratio':>6}")
    for (name, threads), samples in sorted(runs.items(), key=lambda kv: (order.index(kv[0][0]), kv[0][1])):
        peer = peers[(name, threads)]
        om, omed = min(samples), statistics.median(samples)
        tm, tmed = min(peer), statistics.median(peer)
        print(f"{name:26} {threads:>3} {om * 1e6:>8.0f}us {omed * 1e6:>8.0f}us {tm * 1e6:>8.0f}us "
              f"{tmed * 1e6:>8.0f}us {flops[name] / omed * 1e-9:>8.1f} "
              f"{flops[name] / tmed * 1e-9:>10.1f} {om / tm:>9.2f} {omed / tmed:>6.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--torch-child":
        torch_child(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    else:
        main()
