#!/usr/bin/python3
"""Times python3-jieba on the texts mandarin_g2p_bench writes.

  mandarin_g2p_bench_jieba.py <text file> <repeats>

Prints two lines, "cut <min s> <median s>" (jieba.cut with the HMM) and
"finalseg <min s> <median s>" (jieba.finalseg.cut), both over the text.
"""
import statistics
import sys
import time

import jieba
import jieba.finalseg

jieba.setLogLevel(60)


def timed(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    repeats = int(sys.argv[2])
    jieba.initialize()
    list(jieba.cut(text, HMM=True))
    list(jieba.finalseg.cut(text))
    print("cut %.9f %.9f" % timed(lambda: list(jieba.cut(text, HMM=True)), repeats))
    print("finalseg %.9f %.9f" % timed(lambda: list(jieba.finalseg.cut(text)), repeats))


if __name__ == "__main__":
    main()
