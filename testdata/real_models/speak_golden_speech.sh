#!/bin/sh
# Speaks the speech of the real voice-activity network's goldens
# (golden_speech.s16, read by gen_goldens.mjs and the tests): espeak-ng's
# default voice saying "seven quick voices spoke clearly" (22,050 Hz),
# brought to 16 kHz mono signed 16-bit little-endian samples by sox, its first
# 16384 samples (four 4096-sample chunks).
#
# sox dithers by default when it writes 16-bit samples after resampling, and
# its dither is random on every run; here it is off (-D), so the output is
# the same on every run. The committed file came from the same commands
# with the dither on (Debian 12: espeak-ng 1.51, sox 14.4.2): this script's
# output differs from it by one step in 5320 of the 16384 samples and by no
# more anywhere, where another dithered run differs from it in about 7300
# samples by up to two steps.
#
#   testdata/real_models/speak_golden_speech.sh OUT.s16
set -eu
out="$1"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
espeak-ng -w "$folder/spoken.wav" "seven quick voices spoke clearly"
sox -D "$folder/spoken.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$folder/speech.s16"
head -c 32768 "$folder/speech.s16" > "$out"
