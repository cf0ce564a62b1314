#!/usr/bin/python3
"""Reference log-mel features of the Cohere front end, step by step in numpy.

Independent of the C++ code: the transform is numpy's rfft in double
precision, the filter bank and the normalisation are written out from the
front end's definition.

Usage: cohere_mel_oracle.py JOBS.json

JOBS.json holds {"config": {...}, "jobs": [{"input", "output", "preemph"}],
"repeat": n}. "config" has the fields sampleRate, winLength, hopLength,
nMels, fMin, fMax, magPower, logZeroGuard and cmvnEpsilon. Each input is raw
little-endian float32 mono samples. Each output is written as three
little-endian int64 (nMels, frames, validFrames) followed by the nMels x
frames float32 matrix, row by row. With "repeat" above 0 every job is also
timed that many times (the features plus fitting them to 3500 frames) and one
line "ms_per_call=<milliseconds>" per job is printed.
"""

import json
import sys
import time

import numpy as np

TWO_PI = np.float32(6.283185)  # bit pattern 0x40C90FDA


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    safe = np.maximum(f, 1e-30)
    return np.where(f >= 1000.0, 15.0 + np.log(safe / 1000.0) / 0.068751775, f / 66.666664)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * 0.068751775), m * 66.666664)


def fft_size(win_length):
    n = 1
    while n < win_length:
        n *= 2
    return n


def padded_window(win_length, n_fft):
    length = max(win_length, 0)
    if length >= 2:
        i = np.arange(length, dtype=np.float32)
        window = np.float32(0.5) * (np.float32(1.0) - np.cos(TWO_PI * i / np.float32(length - 1)))
    else:
        window = np.zeros(length, dtype=np.float32)
    if length >= n_fft:
        return window.astype(np.float64)
    padded = np.zeros(n_fft, dtype=np.float64)
    offset = (n_fft - length) // 2
    padded[offset:offset + length] = window
    return padded


def slaney_filter(sample_rate, n_fft, n_mels, f_min, f_max):
    bins = n_fft // 2 + 1
    freqs = sample_rate * np.arange(bins, dtype=np.float64) / n_fft
    mel_min, mel_max = hz_to_mel(f_min), hz_to_mel(f_max)
    points = mel_to_hz(mel_min + np.arange(n_mels + 2) * (mel_max - mel_min) / (n_mels + 1))
    bank = np.zeros((n_mels, bins), dtype=np.float64)
    for j in range(n_mels):
        lower, centre, upper = points[j], points[j + 1], points[j + 2]
        inside = (freqs >= lower) & (freqs <= upper)
        rising = (freqs - lower) / max(centre - lower, 1e-10)
        falling = (upper - freqs) / max(upper - centre, 1e-10)
        bank[j] = np.where(inside, np.where(freqs <= centre, rising, falling), 0.0)
        bank[j] *= 2.0 / max(upper - lower, 1e-10)
    return bank


class Front:
    def __init__(self, config):
        self.c = config
        self.n_fft = fft_size(config["winLength"])
        self.window = padded_window(config["winLength"], self.n_fft)
        self.bank = slaney_filter(config["sampleRate"], self.n_fft, config["nMels"], config["fMin"], config["fMax"])

    def features(self, x, preemph):
        c, n_fft = self.c, self.n_fft
        hop = c["hopLength"]
        n = len(x)
        y = x.astype(np.float32)
        if preemph != 0 and n >= 2:
            y = np.concatenate([x[:1], x[1:] - np.float32(preemph) * x[:-1]]).astype(np.float32)
        padded = np.pad(y.astype(np.float64), n_fft // 2)
        frames = (len(padded) - n_fft) // hop + 1
        starts = hop * np.arange(frames)[:, None] + np.arange(n_fft)[None, :]
        spectrum = np.abs(np.fft.rfft(padded[starts] * self.window, axis=1)) ** c["magPower"]
        logmel = np.log(c["logZeroGuard"] + self.bank @ spectrum.T)
        valid = n // hop
        if valid > 1:
            part = logmel[:, :valid]
            mean = part.mean(axis=1, keepdims=True)
            std = part.std(axis=1, ddof=1, keepdims=True)
            std[~np.isfinite(std)] = 0.0
            logmel[:, :valid] = (part - mean) / (std + c["cmvnEpsilon"])
        logmel[:, valid:] = 0.0
        return logmel.astype(np.float32), valid


def fit(mel, fixed):
    frames = mel.shape[1]
    if frames >= fixed:
        return mel[:, :fixed]
    return np.pad(mel, ((0, 0), (0, fixed - frames)))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    front = Front(spec["config"])
    repeat = int(spec.get("repeat", 0))
    for job in spec["jobs"]:
        x = np.fromfile(job["input"], dtype="<f4")
        mel, valid = front.features(x, job["preemph"])
        with open(job["output"], "wb") as out:
            np.array([mel.shape[0], mel.shape[1], valid], dtype="<i8").tofile(out)
            mel.astype("<f4").tofile(out)
        if repeat > 0:
            start = time.perf_counter()
            for _ in range(repeat):
                fit(front.features(x, job["preemph"])[0], 3500)
            elapsed = (time.perf_counter() - start) / repeat
            print("ms_per_call=%r" % (elapsed * 1000.0))


if __name__ == "__main__":
    main()
