#!/usr/bin/python3
"""Writes the golden log-mel features of the speech synthesizers' prompt
front ends (LuxTTS and StyleTTS2) into mel_goldens.json beside this script.

Run with Debian's interpreter and numpy (python3-numpy):
    /usr/bin/python3 testdata/tts_mel/gen_goldens.py
The output is committed; the tests need no Python.

Independent of the C++ code: the windows and the HTK filter banks are
written out from their definitions in double precision and the transforms
are numpy's rfft. The input of every case is made by test_signal(), which
the tests repeat: a linear congruential sequence whose samples are
multiples of 2^-23, exact in single precision in both languages.

Output: {"<case>": {"samples": n, "frames": f, "bands": b, "mel": [...]}},
the features frame-major for LuxTTS (band m of frame t at t * b + m) and
band-major for StyleTTS2 (at m * f + t), as the extractors give them.
"""
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def test_signal(count):
    state = 1
    samples = []
    for _ in range(count):
        state = (state * 1103515245 + 12345) % (1 << 31)
        samples.append((state >> 8) / float(1 << 23) - 0.5)
    return np.array(samples, dtype=np.float64)


def mirrored(x, pad):
    """x with `pad` mirrored samples on each side, the edge samples not
    repeated and the indices clamped into a signal shorter than the pad."""
    n = len(x)
    left = [x[min(pad - i, n - 1)] for i in range(pad)]
    right = [x[max(n - 2 - i, 0)] for i in range(pad)]
    return np.concatenate([left, x, right])


def periodic_hann(length):
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(length) / length)


def htk_bank(n_mels, n_fft, sample_rate, f_min, f_max):
    """Triangles equally spaced on the HTK mel scale, each peaking at 1."""
    def mel(hz):
        return 2595.0 * np.log10(1.0 + hz / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    points = hz(np.linspace(mel(f_min), mel(f_max), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    bank = np.zeros((n_mels, len(freqs)))
    for m in range(n_mels):
        lower, centre, upper = points[m], points[m + 1], points[m + 2]
        rising = (freqs - lower) / (centre - lower)
        falling = (upper - freqs) / (upper - centre)
        bank[m] = np.maximum(0.0, np.minimum(rising, falling))
    return bank


def lux_tts(x):
    """24 kHz, 1024-point frames every 256 samples centred by mirroring,
    periodic Hann, magnitudes, 100 HTK bands from 0 to 12 kHz, floor 1e-7,
    natural logarithm."""
    n_fft, hop = 1024, 256
    padded = mirrored(x, n_fft // 2)
    frames = (len(x) + hop // 2) // hop
    window = periodic_hann(n_fft)
    bank = htk_bank(100, n_fft, 24000.0, 0.0, 12000.0)
    rows = []
    for t in range(frames):
        spectrum = np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * window))
        rows.append(np.log(np.maximum(bank @ spectrum, 1e-7)))
    return np.array(rows)  # frames x bands


def style_tts2(x):
    """2048-point frames every 300 samples after mirroring by 1024, a
    periodic Hann window of 1200 in the middle of each frame, powers, 80 HTK
    bands laid out for 16 kHz (0 to 8 kHz), (ln(1e-5 + s) + 4) / 4."""
    n_fft, win, hop = 2048, 1200, 300
    padded = mirrored(x, n_fft // 2)
    frames = (len(padded) - n_fft) // hop + 1
    window = np.zeros(n_fft)
    offset = (n_fft - win) // 2
    window[offset:offset + win] = periodic_hann(win)
    bank = htk_bank(80, n_fft, 16000.0, 0.0, 8000.0)
    columns = []
    for t in range(frames):
        power = np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * window)) ** 2
        columns.append((np.log(1e-5 + bank @ power) + 4.0) / 4.0)
    return np.array(columns).T  # bands x frames


def main():
    goldens = {}
    # A signal shorter than the padding (indices clamped on both sides) and
    # one whose last frame reaches into the right padding.
    for samples in (300, 1500):
        features = lux_tts(test_signal(samples))
        goldens["lux_tts_%d" % samples] = {"samples": samples, "frames": features.shape[0],
                                           "bands": features.shape[1],
                                           "mel": [float("%.9g" % v) for v in features.reshape(-1)]}
    for samples in (900,):
        features = style_tts2(test_signal(samples))
        goldens["style_tts2_%d" % samples] = {"samples": samples, "frames": features.shape[1],
                                              "bands": features.shape[0],
                                              "mel": [float("%.9g" % v) for v in features.reshape(-1)]}
    path = os.path.join(HERE, "mel_goldens.json")
    with open(path, "w") as out:
        json.dump(goldens, out, separators=(",", ":"))
        out.write("\n")
    print(path, {name: len(g["mel"]) for name, g in goldens.items()})


if __name__ == "__main__":
    main()
