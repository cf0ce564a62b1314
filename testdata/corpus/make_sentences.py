#!/usr/bin/python3
"""Writes sentences.txt: 420 lower-case sentences built from fixed phrase lists
with a seeded generator, for the tokenizer and language-model fixtures.

    /usr/bin/python3 make_sentences.py > sentences.txt
"""
import random

SUBJECTS = [
    "the quiet river", "a small bird", "my neighbour", "the old teacher", "our team",
    "the morning train", "every student", "the tired engineer", "her younger brother",
    "the mountain village", "a curious child", "the orchestra", "the night watchman",
    "this café", "the naïve reporter", "the harbour master", "two friends",
    "the weather station", "a wandering musician", "the library",
]
VERBS = [
    "carried", "painted", "remembered", "discovered", "followed", "measured", "borrowed",
    "celebrated", "explained", "questioned", "gathered", "whispered about", "repaired",
    "recorded", "described", "imagined", "noticed", "delivered", "organised", "photographed",
]
OBJECTS = [
    "the broken lantern", "a handful of seeds", "the winter festival", "several heavy boxes",
    "the forgotten letter", "a bright yellow kite", "the wooden bridge", "an unusual recipe",
    "the evening news", "thirty paper cranes", "the distant lighthouse", "a silver bicycle",
    "the garden fence", "fresh bread and honey", "the kitchen clock", "a stack of maps",
    "the frozen lake", "the market square", "a crowded bus", "the purple umbrella",
]
ENDINGS = [
    "before sunrise", "after the storm", "without a word", "near the station",
    "during the holidays", "with great care", "on a cold tuesday", "beside the fountain",
    "under the stars", "in early spring", "for the third time", "across the valley",
    "at the last minute", "while everyone slept", "because it mattered",
]


def main():
    generator = random.Random(7)
    for _ in range(420):
        sentence = " ".join([generator.choice(SUBJECTS), generator.choice(VERBS), generator.choice(OBJECTS)])
        if generator.random() < 0.7:
            sentence += " " + generator.choice(ENDINGS)
        print(sentence)


main()
