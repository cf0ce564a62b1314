#!/usr/bin/python3
"""Times the real-size Parakeet encoder: our model runtime (parakeet_encoder_bench)
against the same network in PyTorch (python3-torch from Debian, installed by
hand; CI never runs either), built from the same weight file, in one run.

For each thread count (1, 2, 4 and all cores, or --threads) both sides run
pinned with taskset to that many cores; PyTorch runs in a child process whose
OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are that count
before torch is imported, and which calls torch.set_num_threads with it; our
runtime's pool takes its size from the cores it may use. Before any time
counts, each length's output of our fp32 bundle is compared with PyTorch's
(the largest difference relative to the largest magnitude; they must agree
to 1e-3). Prints per dtype, length and thread count: our median, PyTorch's
median, their ratio, the real-time factor of each (audio seconds per
second), the median processor time of a prediction on each side (summed
over threads: on a busy machine the steadier measure of the work), the
peak resident memory a prediction adds on each side and our
bundle's load time. fp16 rows run the bundle with fp16 weights against
PyTorch's fp32 network (CPU PyTorch has no fp16 matrix products).

    /usr/bin/python3 bench/parakeet_encoder_peer.py [--bench build-bench/bench/parakeet_encoder_bench]
        [--seconds 15,60,240] [--threads 1,2,4,8] [--dtype fp32,fp16] [--repetitions 3]

The weights (2.4 GB in fp32, 1.2 GB in fp16) are written on the first run
into $XDG_CACHE_HOME/kestrelvox-bench/parakeet-encoder and reused.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                     "kestrelvox-bench", "parakeet-encoder")
LAYERS, MODEL, HEADS = 24, 1024, 8


def peak_reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def resident(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return 0.0


def torch_network(folder):
    import numpy as np
    import torch
    import torch.nn.functional as F

    manifest = json.load(open(os.path.join(folder, "manifest.json")))
    stored = np.float16 if manifest["dtype"] == "fp16" else np.float32
    raw = np.memmap(os.path.join(folder, "weight.bin"), dtype=np.uint8, mode="r")
    w = {}
    for name, blob in manifest["blobs"].items():
        count = math.prod(blob["shape"])
        values = np.frombuffer(raw, dtype=stored, count=count, offset=blob["offset"]).astype(np.float32)
        w[name] = torch.from_numpy(values.reshape(blob["shape"]))

    def norm(x, p):
        return F.layer_norm(x, (MODEL,), w[p + "_g"], w[p + "_b"], 1e-5)

    def feed_forward(x, p):
        h = F.silu(F.linear(norm(x, p + "_ln"), w[p + "_w1"], w[p + "_b1"]))
        return x + 0.5 * F.linear(h, w[p + "_w2"], w[p + "_b2"])

    def rel_shift(x):
        b, h, q, width = x.shape
        x = F.pad(x, (1, 0)).view(b, h, width + 1, q)
        return x[:, :, 1:].reshape(b, h, q, width)[..., :q]

    def attention(x, p, pos):
        t = x.shape[1]
        a = norm(x, p + "_ln")
        q = F.linear(a, w[p + "_wq"], w[p + "_bq"]).view(1, t, HEADS, -1)
        k = F.linear(a, w[p + "_wk"], w[p + "_bk"]).view(1, t, HEADS, -1).transpose(1, 2)
        v = F.linear(a, w[p + "_wv"], w[p + "_bv"]).view(1, t, HEADS, -1).transpose(1, 2)
        qu = (q + w[p + "_pos_u"]).transpose(1, 2)
        qv = (q + w[p + "_pos_v"]).transpose(1, 2)
        pp = F.linear(pos, w[p + "_wpos"]).view(1, -1, HEADS, MODEL // HEADS).transpose(1, 2)
        scores = (torch.matmul(qu, k.transpose(-1, -2)) + rel_shift(torch.matmul(qv, pp.transpose(-1, -2))))
        weights = torch.softmax(scores / math.sqrt(MODEL // HEADS), dim=-1)
        context = torch.matmul(weights, v).transpose(1, 2).reshape(1, t, MODEL)
        return x + F.linear(context, w[p + "_wo"], w[p + "_bo"])

    def convolution(x, p):
        a = norm(x, p + "_ln").transpose(1, 2)
        a = F.glu(F.conv1d(a, w[p + "_pw1_w"], w[p + "_pw1_b"]), dim=1)
        a = F.conv1d(a, w[p + "_dw_w"], w[p + "_dw_b"], padding=4, groups=MODEL)
        a = F.batch_norm(a, w[p + "_bn_mean"], w[p + "_bn_var"], w[p + "_bn_g"], w[p + "_bn_b"], False, 0.0, 1e-5)
        a = F.conv1d(F.silu(a), w[p + "_pw2_w"], w[p + "_pw2_b"])
        return x + a.transpose(1, 2)

    def forward(mel):
        x = mel.transpose(1, 2).unsqueeze(1)
        x = F.relu(F.conv2d(x, w["sub_conv0_w"], w["sub_conv0_b"], stride=2, padding=1))
        for s in ("sub_1", "sub_2"):
            x = F.conv2d(x, w[s + "_dw_w"], w[s + "_dw_b"], stride=2, padding=1, groups=x.shape[1])
            x = F.relu(F.conv2d(x, w[s + "_pw_w"], w[s + "_pw_b"]))
        _, c, t, f = x.shape
        x = F.linear(x.transpose(1, 2).reshape(1, t, c * f), w["sub_out_w"], w["sub_out_b"])
        pos = w[f"pos_{t}"]
        for l in range(LAYERS):
            p = f"l{l}"
            x = feed_forward(x, p + "_ff1")
            x = attention(x, p + "_att", pos)
            x = convolution(x, p + "_conv")
            x = feed_forward(x, p + "_ff2")
            x = norm(x, p + "_out_ln")
        return x

    return forward


def torch_child(threads, seconds, repetitions, compare):
    """Runs in a child whose thread variables were set before this import."""
    import numpy as np
    import torch

    torch.set_num_threads(threads)
    folder = os.path.join(CACHE, "fp32")
    forward = torch_network(folder)
    results = {}
    with torch.inference_mode():
        for s in seconds:
            mel = torch.from_numpy(np.fromfile(os.path.join(folder, f"input{s}.f32"), dtype=np.float32).reshape(1, 128, -1))
            out = forward(mel)
            row = {}
            for dtype in compare:
                ours = np.fromfile(os.path.join(CACHE, dtype, f"output{s}.f32"), dtype=np.float32)
                reference = out.numpy().ravel()
                row[f"error_{dtype}"] = float(np.abs(ours - reference).max() / np.abs(reference).max())
            peak_reset()
            before = resident("VmRSS")
            times, processor = [], []
            for _ in range(repetitions):
                start, cpu_start = time.perf_counter(), time.process_time()
                forward(mel)
                times.append(time.perf_counter() - start)
                processor.append(time.process_time() - cpu_start)
            row["peak_prediction_MB"] = resident("VmHWM") - before
            row["times"] = sorted(times)
            row["cpu"] = sorted(processor)
            results[str(s)] = row
    json.dump(results, sys.stdout)


def pinned(cores, command, env=None):
    return subprocess.run(["taskset", "-c", ",".join(map(str, cores))] + command, check=True, capture_output=True,
                          text=True, env=env).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build-bench/bench/parakeet_encoder_bench")
    parser.add_argument("--seconds", default="15,60,240")
    parser.add_argument("--threads", default=None)
    parser.add_argument("--dtype", default="fp32,fp16")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    counts = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, 2, 4, len(cores)})
    counts = [c for c in counts if c <= len(cores)]
    seconds = [int(s) for s in args.seconds.split(",")]
    dtypes = args.dtype.split(",")
    print(f"load average at start: {os.getloadavg()}", flush=True)
    # The weights and bundles, and each length's output for the comparison.
    for dtype in dtypes:
        subprocess.run([args.bench, "--dtype", dtype, "--seconds", args.seconds, "--repetitions", "1", "--dump"],
                       check=True, stdout=subprocess.DEVNULL)
    print(f"{'dtype':>5} {'sec':>4} {'thr':>3} {'ours':>9} {'torch':>9} {'ratio':>6} {'rtf ours':>8} {'rtf torch':>9} "
          f"{'cpu ours':>9} {'cpu torch':>9} {'MB ours':>8} {'MB torch':>8} {'load':>7} {'error':>8}", flush=True)
    for threads in counts:
        use = cores[:threads]
        env = dict(os.environ)
        for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[variable] = str(threads)
        peer = json.loads(pinned(use, [sys.executable, __file__, "--torch-child", str(threads), args.seconds,
                                       str(args.repetitions), ",".join(dtypes)], env))
        for dtype in dtypes:
            out = pinned(use, [args.bench, "--dtype", dtype, "--seconds", args.seconds, "--repetitions",
                               str(args.repetitions)])
            for line in out.strip().splitlines():
                ours = json.loads(line)
                s = str(ours["seconds"])
                theirs = peer[s]
                tmed = theirs["times"][len(theirs["times"]) // 2]
                error = theirs[f"error_{dtype}"]
                flag = "" if dtype != "fp32" or error <= 1e-3 else "  DISAGREE"
                print(f"{dtype:>5} {s:>4} {threads:>3} {ours['median_s']:>8.3f}s {tmed:>8.3f}s "
                      f"{ours['median_s'] / tmed:>6.2f} {ours['rtf']:>8.1f} {int(s) / tmed:>9.1f} "
                      f"{ours['cpu_s']:>8.3f}s {theirs['cpu'][len(theirs['cpu']) // 2]:>8.3f}s "
                      f"{ours['peak_prediction_MB']:>8.0f} {theirs['peak_prediction_MB']:>8.0f} "
                      f"{ours['load_s']:>6.2f}s {error:>8.1e}{flag}", flush=True)
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--torch-child":
        torch_child(int(sys.argv[2]), [int(s) for s in sys.argv[3].split(",")], int(sys.argv[4]),
                    sys.argv[5].split(","))
    else:
        main()
