#!/usr/bin/python3
"""Builds the Mandarin front end's test tables from Debian data.

  make_tables.py <output folder> <phrases.txt>

Writes, in the engine's own formats:
  pinyin_single.bin   every character with a kMandarin reading in Unihan
                      (package unicode-data): kMandarin first, then the other
                      readings of kTGHZ2013 and kXHC1983 in file order, once each;
  pinyin_phrases.bin  the checked-in word list;
  jieba_hmm_start.bin, jieba_hmm_trans.bin, jieba_hmm_emit.bin
                      the word segmenter's tables from python3-jieba's finalseg
                      probabilities; entries they lack, and their -3.14e100
                      (beyond single precision), as -3.14e38;
  segment_cuts.tsv    a fixed list of sentences and the words
                      jieba.finalseg.cut makes of them ("/" between words).
"""

import ast
import bz2
import os
import re
import struct
import sys

UNIHAN = "/usr/share/unicode/Unihan_Readings.txt.bz2"
FINALSEG = "/usr/lib/python3/dist-packages/jieba/finalseg"
STATES = "BMES"  # begin, middle, end, single: the engine's index order
FLOOR = -3.14e38

# Ordinary sentences whose characters are all in the emission table.
SENTENCES = [
    "南京市长江大桥",
    "我们今天去公园散步",
    "他在北京大学学习经济",
    "这个问题非常复杂需要时间",
    "明天的天气应该很好",
    "我喜欢听音乐和看电影",
    "中国人民银行发布了新的政策",
    "老师正在给学生上课",
    "我们一起去吃饭吧",
    "这家公司的产品质量很高",
    "小明的爸爸是一名医生",
    "城市的交通越来越拥挤",
    "他们正在讨论明年的计划",
    "孩子们在操场上踢足球",
    "图书馆里有很多新书",
]


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reading_bytes(readings):
    out = bytearray([len(readings)])
    for r in readings:
        b = r.encode("utf-8")
        out.append(len(b))
        out += b
    return bytes(out)


def singles():
    readings = {}
    for line in bz2.open(UNIHAN, "rt", encoding="utf-8"):
        if line.startswith("#") or not line.strip():
            continue
        code, field, value = line.rstrip("\n").split("\t")
        if field not in ("kMandarin", "kTGHZ2013", "kXHC1983"):
            continue
        scalar = int(code[2:], 16)
        if field == "kMandarin":
            found = value.split()
        else:
            found = []
            for item in value.split():
                found += item.split(":", 1)[1].split(",")
        entry = readings.setdefault(scalar, {"mandarin": [], "other": []})
        entry["mandarin" if field == "kMandarin" else "other"] += found
    out = bytearray()
    for scalar in sorted(readings):
        entry = readings[scalar]
        if not entry["mandarin"]:
            continue
        ordered = []
        for r in entry["mandarin"] + entry["other"]:
            if r not in ordered:
                ordered.append(r)
        out += struct.pack("<I", scalar) + reading_bytes(ordered)
    return bytes(out)


def phrases(path):
    out = bytearray()
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        word, pinyin = line.split("\t")
        key = word.encode("utf-8")
        out += struct.pack("<H", len(key)) + key + reading_bytes(pinyin.split())
    return bytes(out)


def probabilities(name):
    with open(os.path.join(FINALSEG, name), encoding="utf-8") as f:
        text = f.read()
    return ast.literal_eval(text[text.index("P=") + 2:])


def value(v):
    return FLOOR if v < FLOOR else v


def hmm():
    start = probabilities("prob_start.py")
    trans = probabilities("prob_trans.py")
    emit = probabilities("prob_emit.py")
    start_bytes = b"".join(struct.pack("<f", value(start.get(s, FLOOR))) for s in STATES)
    trans_bytes = b"".join(
        struct.pack("<f", value(trans.get(a, {}).get(b, FLOOR))) for a in STATES for b in STATES)
    chars = sorted(set().union(*(emit[s].keys() for s in STATES)))
    emit_bytes = bytearray()
    for c in chars:
        emit_bytes += struct.pack("<I", ord(c))
        for s in STATES:
            emit_bytes += struct.pack("<f", value(emit[s].get(c, FLOOR)))
    return start_bytes, trans_bytes, bytes(emit_bytes), set(chars)


def cuts(known):
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    import jieba.finalseg
    lines = []
    for sentence in SENTENCES:
        missing = [c for c in sentence if c not in known]
        if missing:
            raise SystemExit("sentence %s has characters outside the table: %s" % (sentence, missing))
        lines.append(sentence + "\t" + "/".join(jieba.finalseg.cut(sentence)) + "\n")
    return "".join(lines).encode("utf-8")


def main():
    folder, phrase_list = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    write(folder, "pinyin_single.bin", singles())
    write(folder, "pinyin_phrases.bin", phrases(phrase_list))
    start, trans, emit, known = hmm()
    write(folder, "jieba_hmm_start.bin", start)
    write(folder, "jieba_hmm_trans.bin", trans)
    write(folder, "jieba_hmm_emit.bin", emit)
    write(folder, "segment_cuts.tsv", cuts(known))


if __name__ == "__main__":
    main()
