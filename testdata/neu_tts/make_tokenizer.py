#!/usr/bin/python3
"""Writes the small byte-level BPE tokenizer the NeuTTS tests read
(tokenizer.json beside this file): the layout of a real model's file with a
vocabulary small enough to follow by hand.

- model.vocab: the 256 byte symbols (each byte as the printable character
  that byte-level BPE maps it to) with ids 0 to 255 in byte order, then one
  token per merge, ids 256 to 262;
- model.merges: seven merges, two of them written as two-element arrays,
  the other spelling a file may use, so that the reader meets both;
- added_tokens: the prompt's special tokens at ids 300 to 309, then the
  speech tokens <|speech_0|> to <|speech_255|> at ids 310 to 565 (ids 263 to
  299 are unused). A model's file holds the speech tokens of all 65536 codes;
  256 of them serve the tests' speaker references and keep the file small;
- pre_tokenizer: the split pattern and byte-level step of the downloaded file.

    /usr/bin/python3 testdata/neu_tts/make_tokenizer.py > testdata/neu_tts/tokenizer.json
"""
import json
import sys


def byte_symbols():
    """The byte-level BPE alphabet: printable bytes stand for themselves, every
    other byte for the next unused code point from 256 up."""
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
                 + list(range(ord("®"), ord("ÿ") + 1)))
    symbols = {}
    extra = 0
    for b in range(256):
        if b in printable:
            symbols[b] = chr(b)
        else:
            symbols[b] = chr(256 + extra)
            extra += 1
    return [symbols[b] for b in range(256)]


MERGES = [("h", "e"), ("l", "l"), ("he", "ll"), ("Ġ", "w"), ("o", "r"), ("Ġw", "or"), ("a", "a")]
# Merges written as arrays rather than "left right" strings.
ARRAY_MERGES = {1, 3}
SPECIAL = ["<|TEXT_PROMPT_START|>", "<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>",
           "<|SPEECH_GENERATION_END|>", "<|ANGRY|>", "<|DISGUSTED|>", "<|FEARFUL|>", "<|HAPPY|>",
           "<|SAD|>", "<|SURPRISED|>"] + [f"<|speech_{code}|>" for code in range(256)]
FIRST_SPECIAL_ID = 300
SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
         r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def main():
    vocab = {symbol: i for i, symbol in enumerate(byte_symbols())}
    for left, right in MERGES:
        vocab[left + right] = len(vocab)
    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": FIRST_SPECIAL_ID + i, "content": text, "special": True}
                         for i, text in enumerate(SPECIAL)],
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": SPLIT}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
            ],
        },
        "model": {
            "type": "BPE",
            "vocab": vocab,
            "merges": [[left, right] if i in ARRAY_MERGES else f"{left} {right}"
                       for i, (left, right) in enumerate(MERGES)],
        },
    }
    sys.stdout.write(json.dumps(tokenizer, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
