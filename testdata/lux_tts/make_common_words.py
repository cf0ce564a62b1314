#!/usr/bin/python3
"""Writes common_words.txt beside this script: common English words, one a
line, for the test that compares the LuxTTS lexicon with espeak-ng.

Run with Debian's interpreter; reads Debian's WordNet (wordnet-base) and CMU
pronouncing dictionary for Festival (festlex-cmu):
    /usr/bin/python3 testdata/lux_tts/make_common_words.py

The words: the function words and frequent inflected forms written below
(WordNet lists neither), then WordNet's lemmas by how often its
sense-tagged texts use them, most often first, until 1,200 words; only
words of lower-case letters that the dictionary holds.
"""
import collections
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
WORDNET = "/usr/share/wordnet/cntlist.rev"
DICTIONARY = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"
TOTAL = 1200

WRITTEN = """
a an the this that these those some any no every each all both either neither
i me my mine myself you your yours yourself he him his himself she her hers
herself it its itself we us our ours ourselves they them their theirs themselves
who whom whose which what where when why how whether than then there here
and or but nor so yet if because although though unless while since until
of to in on at by for with from into onto upon about above below under over
after before between through during without within against among around
is am are was were be been being has have had having do does did doing done
will would shall should can could may might must
not never also always often just only still very too quite rather again
says said makes made takes took taken gives gave given knows knew known
goes went gone comes came sees saw seen gets got uses used using reads read
leads led lives lived thinks thought tells told becomes became leaves left
feels felt brings brought begins began begun keeps kept holds held stands stood
hears heard lets meant sets met runs ran pays paid sits sat speaks spoke
lies lay understands understood writes wrote written grows grew drew broke
chose fell forgot found lost wore won sold sent built spent caught taught
""".split()


def main():
    known = set()
    with open(DICTIONARY, encoding="latin-1") as dictionary:
        for line in dictionary:
            match = re.match(r'\("([a-z]+)" ', line)
            if match:
                known.add(match.group(1))
    counts = collections.Counter()
    with open(WORDNET) as tagged:
        for line in tagged:
            key, _, count = line.split()
            lemma = key.split("%")[0]
            if re.fullmatch(r"[a-z]+", lemma):
                counts[lemma] += int(count)
    words = []
    for word in WRITTEN + [lemma for lemma, _ in counts.most_common()]:
        if word in known and word not in words:
            words.append(word)
        if len(words) == TOTAL:
            break
    with open(os.path.join(HERE, "common_words.txt"), "w") as out:
        out.write("\n".join(words) + "\n")
    print(len(words), "words")


if __name__ == "__main__":
    main()
