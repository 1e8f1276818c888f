"""Writes a target's seeds, one file per (name, bytes), into the directory
given as the first argument, or into fuzz/corpus/CORPUS beside this file."""
import os
import sys


def write(corpus, seeds):
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", corpus)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)
