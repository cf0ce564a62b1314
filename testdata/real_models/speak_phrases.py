#!/usr/bin/python3
"""Speaks a recording of separated phrases for the voice-activity tests, with
its truth: each phrase spoken by espeak-ng, brought to 16 kHz mono by sox,
trimmed to where its sound starts and ends, and laid after a pause of 1.5 to
4 s (the recording starts with a pause too and ends with one).

Usage: speak_phrases.py OUT.wav OUT.json
OUT.json: {"sample_rate": 16000, "phrases": [{"text", "start", "end"}]} with
start and end in samples.
"""

import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
PHRASES = [
    "the morning train was late again",
    "please send the report before noon",
    "seven blue birds sat on the fence",
    "turn left at the second light",
    "we should meet near the old bridge",
    "the coffee machine is broken",
    "remember to water the plants",
    "her sister plays the violin",
    "bring a warm coat tomorrow",
    "the meeting moved to thursday",
    "a quiet street after the rain",
    "he fixed the bicycle himself",
    "our flight leaves at six",
    "the library closes early today",
    "write the numbers on the board",
    "this soup needs more salt",
    "call me when you arrive",
]
PAUSES = [1.5, 2.0, 2.5, 3.0, 3.5, 4.0]
# Where a phrase's sound starts and ends: the first and last sample above
# this level.
SOUND_LEVEL = 0.02


def speak(text, folder):
    raw = os.path.join(folder, "raw.wav")
    pcm = os.path.join(folder, "phrase.raw")
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", pcm], check=True)
    samples = np.fromfile(pcm, dtype="<i2").astype(np.float32) / 32768
    loud = np.nonzero(np.abs(samples) > SOUND_LEVEL)[0]
    return samples[loud[0] : loud[-1] + 1]


def main():
    wav_path, json_path = sys.argv[1], sys.argv[2]
    parts = []
    phrases = []
    at = 0
    with tempfile.TemporaryDirectory() as folder:
        for i, text in enumerate(PHRASES):
            pause = np.zeros(int(PAUSES[i % len(PAUSES)] * RATE), dtype=np.float32)
            parts.append(pause)
            at += len(pause)
            spoken = speak(text, folder)
            parts.append(spoken)
            phrases.append({"text": text, "start": at, "end": at + len(spoken)})
            at += len(spoken)
    parts.append(np.zeros(int(2.0 * RATE), dtype=np.float32))
    audio = np.concatenate(parts)
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(audio * 32768), -32768, 32767).astype("<i2").tobytes())
    with open(json_path, "w") as f:
        json.dump({"sample_rate": RATE, "phrases": phrases}, f, indent=1)


if __name__ == "__main__":
    main()
