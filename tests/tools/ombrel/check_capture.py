#!/usr/bin/env python3
"""Checks a capture folder apart from the tool's own code: every dump that
trace.txt names hashes to its name, and (optionally) the colour upload holds
the generated noise. Usage: check_capture.py <folder> [<width> <height>]"""
import os
import re
import struct
import sys

START = 0x14650FB0739D0383
PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def dump_hash(data):
    h = START
    for b in data:
        h = ((h ^ b) * PRIME) & MASK
    return h


def half_trunc(f):
    bits = struct.unpack('<I', struct.pack('<f', f))[0]
    sign = (bits >> 16) & 0x8000
    if (bits >> 23) & 0xFF <= 112:
        return sign
    return sign | (((bits >> 13) + 0x4000) & 0x7FFF)


def colour_bytes(width, height):
    state = 12345
    out = bytearray()
    for _ in range(width * height):
        px = []
        for _ in range(3):
            state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
            u = struct.unpack('<f', struct.pack('<f', (state >> 8) * 2.0 ** -24))[0]
            v = struct.unpack('<f', struct.pack('<f', 1.5 * u))[0]
            px.append(half_trunc(v))
        px.append(0x3C00)
        out += struct.pack('<4H', *px)
    return bytes(out)


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, 'trace.txt'), 'rb') as f:
        text = f.read().decode('ascii')
    names = set(re.findall(r' data=(data_[0-9a-f]{16}\.bin)', text))
    names |= {'cs_%s.dxil' % h for h in re.findall(r'^PSO \S+ cs=([0-9a-f]{16})', text, re.M)}
    names |= {'root_%s.bin' % h for h in re.findall(r'^ROOTSIG \S+ ([0-9a-f]{16})$', text, re.M)}
    bad = 0
    for name in sorted(names):
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read()
        want = int(name.split('_')[1].split('.')[0], 16)
        if dump_hash(data) != want:
            print('hash mismatch: %s' % name)
            bad += 1
    if len(sys.argv) > 3:
        w, h = int(sys.argv[2]), int(sys.argv[3])
        m = re.search(r'^COPYTEXTURE .* footprint offset 0 %dx%d format 10 pitch (\d+) data=(\S+)$' % (w, h),
                      text, re.M)
        if not m:
            print('no colour upload of %dx%d' % (w, h))
            return 1
        pitch = int(m.group(1))
        with open(os.path.join(folder, m.group(2)), 'rb') as f:
            data = f.read()
        want = colour_bytes(w, h)
        rows = b''.join(data[y * pitch:y * pitch + w * 8] for y in range(h))
        if rows != want:
            print('colour upload differs from the generated noise')
            bad += 1
    print('checked %d dumps' % len(names))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
