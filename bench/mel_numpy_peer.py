"""Peer of the mel spectrogram benchmark: the same features with numpy/scipy.

Pre-emphasis, centre padding, Hann window, real FFT of nFFT points, power,
the engine's own filter bank (read from a file) as one matrix product, and
the additive log floor, computed in float32 over blocks of 128 frames.
The window sits at the start of the FFT frame instead of its centre: a
circular shift, which leaves the power spectrum unchanged. Every buffer is
made once and reused by every call, as a caller computing chunk after chunk
would: touching fresh memory is what costs most otherwise.

Usage: mel_numpy_peer.py AUDIO.f32 BANK.f32 WINDOW.f32 N_MELS N_FFT HOP WIN
                         PREEMPH FLOOR REPETITIONS CALLS OUT.f32
Prints one line per repetition: the mean seconds of one call over CALLS
calls; writes the features of the last call (frames x n_mels) to OUT.f32.
"""
import ctypes
import sys
import time

import numpy as np
import scipy.fft


def blas_core():
    try:
        lib = ctypes.CDLL("libblas.so.3")
        lib.openblas_get_corename.restype = ctypes.c_char_p
        return lib.openblas_get_corename().decode()
    except (OSError, AttributeError):
        return "unknown"


def main():
    (audio_path, bank_path, window_path, n_mels, n_fft, hop, win, preemph, floor, repetitions, calls,
     out_path) = sys.argv[1:]
    n_mels, n_fft, hop, win = int(n_mels), int(n_fft), int(hop), int(win)
    preemph, floor = np.float32(preemph), np.float32(floor)
    audio = np.fromfile(audio_path, dtype=np.float32)
    bank_t = np.ascontiguousarray(np.fromfile(bank_path, dtype=np.float32).reshape(n_mels, n_fft // 2 + 1).T)
    window = np.fromfile(window_path, dtype=np.float32)
    pad = n_fft // 2
    offset = (n_fft - win) // 2
    block = 128

    n = len(audio)
    frames = (n + 2 * pad - win) // hop + 1
    padded = np.zeros(n + 2 * pad, dtype=np.float32)
    view = np.lib.stride_tricks.sliding_window_view(padded[offset:], win)[::hop][:frames]
    out = np.empty((frames, n_mels), dtype=np.float32)
    windowed = np.empty((block, win), dtype=np.float32)
    power = np.empty((block, n_fft // 2 + 1), dtype=np.float32)
    imag_sq = np.empty_like(power)
    energies = np.empty((block, n_mels), dtype=np.float32)

    def mel():
        padded[pad] = audio[0]
        np.multiply(audio[:-1], -preemph, out=padded[pad + 1:pad + n])
        padded[pad + 1:pad + n] += audio[1:]
        for start in range(0, frames, block):
            rows = min(block, frames - start)
            np.multiply(view[start:start + rows], window, out=windowed[:rows])
            spectrum = scipy.fft.rfft(windowed[:rows], n=n_fft, axis=1)
            np.multiply(spectrum.real, spectrum.real, out=power[:rows])
            np.multiply(spectrum.imag, spectrum.imag, out=imag_sq[:rows])
            power[:rows] += imag_sq[:rows]
            np.matmul(power[:rows], bank_t, out=energies[:rows])
            energies[:rows] += floor
            np.log(energies[:rows], out=out[start:start + rows])
        return out

    print("blas " + blas_core(), flush=True)
    result = mel()  # first touch of the buffers, as a caller's first chunk
    for _ in range(int(repetitions)):
        begin = time.perf_counter()
        for _ in range(int(calls)):
            result = mel()
        print(repr((time.perf_counter() - begin) / int(calls)), flush=True)
    result.tofile(out_path)


if __name__ == "__main__":
    main()
