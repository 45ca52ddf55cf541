#!/usr/bin/env python3
"""Reference triangle lists for NVN primitive modes Vulkan cannot draw.

Reads cases from standard input, one per line:
    mode type first idx0 idx1 ...   (type 0/1/2 with indices, -1 without)
and prints one line per case: the expanded indices separated by spaces
(an empty line when nothing is drawn). Modes: 6 fan, 7 quads, 9 polygon.
A fan and a polygon both turn around their first vertex; quads are split
along the a-c diagonal and a trailing incomplete quad is dropped.
"""
import sys


def source(words, count):
    mode, typ, first = int(words[0]), int(words[1]), int(words[2])
    if typ < 0:
        return mode, [first + i for i in range(count)]
    width = {0: 0xFF, 1: 0xFFFF, 2: 0xFFFFFFFF}[typ]
    return mode, [int(w) & width for w in words[3:]]


def expand(mode, v):
    out = []
    if mode == 7:
        for q in range(len(v) // 4):
            a, b, c, d = v[4 * q:4 * q + 4]
            out += [a, b, c, a, c, d]
    elif mode in (6, 9):
        for k in range(1, len(v) - 1):
            out += [v[0], v[k], v[k + 1]]
    return out


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    count = int(words[3]) if int(words[1]) < 0 else len(words) - 3
    mode, v = source(words if int(words[1]) >= 0 else words[:3], count)
    print(" ".join(str(x) for x in expand(mode, v)))
