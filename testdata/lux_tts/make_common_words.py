#!/usr/bin/python3
"""Writes common_words.txt beside this script: the 2,000 most frequent words
of spoken American English, one a line, for the tests that measure the
LuxTTS lexicon (how many words it spells letter by letter, how many it reads
as espeak-ng does).

Run with Debian's interpreter; reads the frequency list of television and
film scripts that Debian's python3-zxcvbn ships (installed by scripts/setup):
    /usr/bin/python3 testdata/lux_tts/make_common_words.py

The words are taken as the list ranks them, most frequent first, inflected
forms, contractions and names included, whether or not any dictionary holds
them: the list is a measure of the lexicon, not a sample of it.
"""
import os
import re

from zxcvbn.frequency_lists import FREQUENCY_LISTS

HERE = os.path.dirname(os.path.abspath(__file__))
TOTAL = 2000


def main():
    words = []
    for word in FREQUENCY_LISTS["us_tv_and_film"]:
        # Every entry is lower-case letters with apostrophes; anything else
        # would mean another list than the one described above.
        if not re.fullmatch(r"[a-z]+(?:'[a-z]+)*", word):
            raise SystemExit(f"unexpected entry {word!r} in the frequency list")
        if word not in words:
            words.append(word)
        if len(words) == TOTAL:
            break
    with open(os.path.join(HERE, "common_words.txt"), "w") as out:
        out.write("\n".join(words) + "\n")
    print(len(words), "words")


if __name__ == "__main__":
    main()
