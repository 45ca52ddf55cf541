#!/usr/bin/env python3
"""Reads cache/spirv.pack and cache/spirv.idx as their format says, apart
from the runtime's own code (a record is magic, length, key, the words and
their 8-byte content hash), and compares the usable entries with the keys it
computes for the given GLSL files.

usage: shaders_pack_check.py CACHE_DIR API_VERSION [--subset] FILE...
  API_VERSION  the route's Vulkan version as a number (e.g. 4206592 for 1.3)
  --subset     the usable keys need only be some of the files' keys (after a
               run was killed); otherwise exactly all of them, each once.
Prints one line per finding; exit status 0 when the files are as expected."""
import os
import struct
import sys

MASK = (1 << 64) - 1
STAGES = {".vert": 0, ".frag": 1, ".geom": 2, ".comp": 3}


def spirv_key(text, stage, api, opt=False):
    k = ((0xCBF29CE484222325 ^ stage) + 3) & MASK
    k ^= 0x6F7074696D697A65 if opt else 0
    k ^= 0x544B323530000001
    k ^= (api << 17) & MASK
    for b in text:
        if b == 0:
            break
        k ^= b
        k = (k * 0x100000001B3) & MASK
    return k


def content_hash(words):
    """The runtime's word mix over pairs of words, seeded with the count."""
    h = 0xCBF29CE484222325 ^ len(words)
    i = 0
    while i + 2 <= len(words):
        h ^= words[i] | (words[i + 1] << 32)
        h = (h * 0x9E3779B97F4A7C15) & MASK
        h ^= h >> 29
        i += 2
    if i < len(words):
        for b in range(4):
            h = ((h ^ ((words[i] >> (8 * b)) & 0xFF)) * 0x100000001B3) & MASK
    return h


def module_ok(words, max_version):
    if len(words) < 5 or words[0] != 0x07230203:
        return "magic"
    if words[1] <= 0xFFFF or words[1] > max_version:
        return "version"
    if words[3] == 0 or words[4] != 0:
        return "bound or schema"
    i = 5
    while i < len(words):
        wc = words[i] >> 16
        if wc == 0:
            return "word count 0 at %d" % i
        i += wc
    return None if i == len(words) else "last instruction runs past the end"


def main(argv):
    subset = "--subset" in argv
    args = [a for a in argv if a != "--subset"]
    cache, api, files = args[0], int(args[1]), args[2:]
    max_version = 0x10500 if api < ((1 << 22) | (3 << 12)) else 0x10600
    want = {}
    for f in files:
        with open(f, "rb") as fh:
            want[spirv_key(fh.read(), STAGES[os.path.splitext(f)[1]], api)] = f
    with open(os.path.join(cache, "spirv.pack"), "rb") as fh:
        pack = fh.read()
    with open(os.path.join(cache, "spirv.idx"), "rb") as fh:
        idx = fh.read()
    found = {}
    problems = []
    valid = 0
    for pos in range(0, len(idx) // 24 * 24, 24):
        key, off, length, check = struct.unpack_from("<QQII", idx, pos)
        if key == 0 or check != (length ^ (key & 0xFFFFFFFF) ^ ((off // 8) & 0xFFFFFFFF) ^ 0x5453):
            print("entry %d: not whole (skipped)" % (pos // 24))
            continue
        if off < 16 or length % 4 or length < 20 or off + length + 8 > len(pack):
            print("entry %d: outside the pack (skipped)" % (pos // 24))
            continue
        magic, hlen, hkey = struct.unpack_from("<IIQ", pack, off - 16)
        if magic != 0x56505354 or hlen != length or hkey != key:
            print("entry %d: record header does not match (skipped)" % (pos // 24))
            continue
        words = list(struct.unpack_from("<%dI" % (length // 4), pack, off))
        if struct.unpack_from("<Q", pack, off + length)[0] != content_hash(words):
            print("entry %d: content hash does not match (skipped)" % (pos // 24))
            continue
        bad = module_ok(words, max_version)
        if bad:
            print("entry %d: module %s (skipped)" % (pos // 24, bad))
            continue
        valid += 1
        if key in found:
            problems.append("key %016x stored twice (entries %d and %d)" % (key, found[key], pos // 24))
        found[key] = pos // 24
        if key not in want:
            problems.append("key %016x matches no file" % key)
    if not subset:
        for key, f in want.items():
            if key not in found:
                problems.append("no entry for %s (%016x)" % (f, key))
    for p in problems:
        print("PROBLEM: " + p)
    print("valid %d keys %d files %d" % (valid, len(found), len(want)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
