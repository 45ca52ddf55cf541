#!/usr/bin/env python3
"""The precompile scan written again from its description, and RomFS trees
that try its corners.

  precompile_ref.py make <folder> <seed> <shader dir>
      writes <folder>/romfs: shader containers ("HCPS") in files of the five
      kinds, in zlib chunks ("xbc1"), beside dot-files, foreign extensions and
      a folder link back up the tree; the shader code comes from the .bin
      files of <shader dir> (vs_*.bin vertex, fs_*.bin fragment) with tails
      of their own, so that each copy hashes differently
  precompile_ref.py scan <romfs>
      prints what a scan finds: "S <code hash> <stage>" per distinct shader,
      "P <vertex hash> <fragment hash or 0>" per program, "B <code hash>
      <integer bits> <1 when named>" per shader, "C <control sections>"
"""
import os
import random
import struct
import sys
import zlib

FNV_BASIS, FNV_PRIME, G = 0xCBF29CE484222325, 0x100000001B3, 0x9E3779B97F4A7C15
M64 = (1 << 64) - 1
KINDS = (".wishp", ".wimdo", ".wismt", ".wismda", ".wiefb")


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def inside(at, n, size):
    return 0 <= at <= size and n <= size - at


# ---- the scan ----

def hashed_bytes(size1, size2):
    total = size1 + size2
    return total // 8 * 8 if 48 <= total <= 0x400000 else 2048


def code_hash(code, at, n):
    h = FNV_BASIS
    for i in range(n // 8):
        h = ((h ^ struct.unpack_from("<Q", code, at + 8 * i)[0]) * FNV_PRIME) & M64
    return h


class Tables:
    def __init__(self):
        self.shaders = {}      # hash -> [stage, bits, named]
        self.order = []
        self.programs = []
        self.keys = set()
        self.control = 0

    def shader(self, h, stage, named, bits):
        if h not in self.shaders:
            self.shaders[h] = [stage, 0, False]
            self.order.append(h)
        if named:
            self.shaders[h][1] |= bits
            self.shaders[h][2] = True

    def program(self, vs, fs):
        key = ((fs if fs is not None else 21845) ^ (vs * G)) & M64
        if key not in self.keys:
            self.keys.add(key)
            self.programs.append((vs, fs if fs is not None else 0))


def cstr(rec, off, limit):
    if off >= len(rec):
        return None
    end = rec.find(b"\0", off, off + limit)
    return rec[off:end if end >= 0 else min(len(rec), off + limit)]


def record_names(rec):
    """Vertex and fragment bits of a program record; None on a bounds failure."""
    h = len(rec)
    vbits = fbits = 0
    count, table = u32(rec, 80), u32(rec, 84)
    if count > 32 or not inside(table, count * 8, h):
        return None
    for i in range(count):
        name = cstr(rec, u32(rec, table + 8 * i), 2)
        if name is None:
            return None
        loc = u32(rec, table + 8 * i + 4)
        if loc <= 31 and len(name) == 2 and name[0:1] == b"n" and 65 <= name[1] <= 90:
            vbits |= 1 << loc
    count, table = struct.unpack_from("<H", rec, 56)[0], u32(rec, 60)
    if count > 32 or not inside(table, count * 12, h):
        return None
    for i in range(count):
        e = table + 12 * i
        name = cstr(rec, u32(rec, e), 64)
        if name is None:
            return None
        unit, sampler = rec[e + 8], rec[e + 9]
        if sampler and unit <= 31 and len(name) >= 7 and name.endswith(b"Stencil") and not name.endswith(b"ExpStencil"):
            fbits |= 1 << unit
    return vbits, fbits


def names_of(c):
    found = []
    table, count, base = u32(c, 8), u32(c, 12), u32(c, 24)
    for i in range(count):
        e = table + 8 * i
        if not inside(e, 4, len(c)):
            return found
        d = base + u32(c, e)
        if not inside(d, 48, len(c)) or c[d:d + 4] != b"SLCT":
            return found
        subs, st, running = u32(c, d + 16), u32(c, d + 20), u32(c, d + 40)
        if not inside(d + st, subs * 8, len(c)):
            return found
        for j in range(subs):
            off, h = u32(c, d + st + 8 * j), u32(c, d + st + 8 * j + 4)
            if h < 88 or not inside(d + off, h, len(c)):
                return found
            rec = c[d + off:d + off + h]
            t, o = u32(rec, 24), u32(rec, 28)
            if o == 0 or not inside(t, o * 20, h):
                return found
            last = t + (o - 1) * 20
            vsize, fsize = u32(rec, last + 12), u32(rec, last + 16)
            bits = record_names(rec)
            if bits is None:
                return found
            if len(found) < 4095:
                found.append((running & 0xFFFFFFFF, bits[0]))
            if fsize and len(found) < 4095:
                found.append(((running + vsize) & 0xFFFFFFFF, bits[1]))
            running += vsize + fsize
    return found


def container(t, c):
    names = names_of(c)
    code_off, code_size, ctrl_off, ctrl_size = u32(c, 32), u32(c, 36), u32(c, 40), u32(c, 44)
    if not inside(code_off, code_size, len(c)) or not inside(ctrl_off, ctrl_size, len(c)) or ctrl_size < 1808:
        return
    code, ctrl = c[code_off:code_off + code_size], c[ctrl_off:ctrl_off + ctrl_size]
    pos, at, waiting = 0, 0, None
    while pos + 1812 <= len(ctrl):
        if u32(ctrl, pos) != 0x98761234:
            pos += 4
            continue
        t.control += 1
        length = u32(ctrl, pos + 1796)
        if length == 0 or length > 4194304:
            break
        kind = None
        if length >= 52 and inside(at, length, len(code)) and u32(code, at) == 0x12345678:
            stage = (u32(code, at + 48) >> 10) & 15
            size1, size2 = u32(ctrl, pos + 1792), u32(ctrl, pos + 1788)
            copy = max(size1 if size1 else 0x10000, length)
            hashed = hashed_bytes(size1, size2)
            if stage in (1, 5) and inside(at, copy, len(code)) and inside(at, hashed, len(code)):
                h = code_hash(code, at, hashed)
                kind = 0 if stage == 1 else 1
                hits = [b for p, b in names if p == pos]
                bits = 0
                for b in hits:
                    bits |= b
                t.shader(h, kind, bool(hits), bits)
        if kind == 0:
            if waiting is not None:
                t.program(waiting, None)
            waiting = h
        elif kind == 1 and waiting is not None:
            t.program(waiting, h)
            waiting = None
        at = (at + length + 255) // 256 * 256
        pos += 1792
    if waiting is not None:
        t.program(waiting, None)


def area(t, b):
    for at in range(0, len(b) - 47, 4):
        if b[at:at + 4] == b"HCPS":
            container(t, b[at:])


def scan_bytes(t, b):
    area(t, b)
    at = 0
    while at + 48 <= len(b):
        if b[at:at + 4] != b"xbc1":
            at += 4
            continue
        size, zsize = u32(b, at + 8), u32(b, at + 12)
        if size == 0 or size > (1 << 30) or not inside(at + 48, zsize, len(b)):
            at += 4
            continue
        try:
            d = zlib.decompressobj()
            inner = d.decompress(b[at + 48:at + 48 + zsize], size)
            ok = d.eof and not d.unconsumed_tail
        except zlib.error:
            ok = False
        if ok:
            area(t, inner)
        at = (at + 48 + zsize + 3) & ~3


def files_of(root):
    out = []
    for d, dirs, files in os.walk(root, followlinks=False):
        dirs[:] = [x for x in dirs if not x.startswith(".") and not os.path.islink(os.path.join(d, x))]
        for f in files:
            p = os.path.join(d, f)
            if not f.startswith(".") and f.endswith(KINDS) and not os.path.islink(p):
                out.append(p)
    return sorted(out, key=lambda p: (0 if "/grauvel/" in p else 1 if p.endswith(".wishp") else 2, p))


def scan(root):
    t = Tables()
    for p in files_of(root):
        with open(p, "rb") as f:
            data = f.read()
        if data:
            scan_bytes(t, data)
    for h in t.order:
        print("S %016x %d" % (h, t.shaders[h][0]))
    for vs, fs in t.programs:
        print("P %016x %016x" % (vs, fs))
    for h in t.order:
        print("B %016x %x %d" % (h, t.shaders[h][1], 1 if t.shaders[h][2] else 0))
    print("C %d" % t.control)


# ---- trees ----

class Writer:
    def __init__(self, rng, shaders):
        self.rng = rng
        self.vs = [v for k, v in sorted(shaders.items()) if k.startswith("vs_")]
        self.fs = [v for k, v in sorted(shaders.items()) if k.startswith("fs_")]

    def code(self, stage):
        """Shader code of a stage with a tail of its own, its two sizes and length."""
        base = self.rng.choice(self.vs if stage == 0 else self.fs)
        tail = bytes(self.rng.randrange(256) for _ in range(8 * self.rng.randrange(1, 9)))
        size2 = 8 * self.rng.randrange(0, 3)
        body = base + tail
        return body + bytes(size2), len(body), size2

    def container(self, sections, names=(), lie=None):
        """sections: [(code bytes, size1, size2, length)]; names: [(start, vsize, fsize, attrs, samplers)]."""
        head = bytearray(48)
        head[0:4] = b"HCPS"
        table = bytearray()
        descs = bytearray()
        desc_base = 48 + 8 * len(names)
        for start, vsize, fsize, attrs, samplers in names:
            rec = bytearray(88)
            struct.pack_into("<II", rec, 24, 88, 1)
            rec += bytes(20)
            struct.pack_into("<II", rec, 88 + 12, vsize, fsize)
            st = len(rec)
            rec += bytes(12 * len(samplers))
            at = len(rec)
            rec += bytes(8 * len(attrs))
            struct.pack_into("<HxxI", rec, 56, len(samplers), st)
            struct.pack_into("<II", rec, 80, len(attrs), at)
            for i, (name, unit, flag) in enumerate(samplers):
                struct.pack_into("<I4xBB", rec, st + 12 * i, len(rec), unit, flag)
                rec += name + b"\0"
            for i, (name, loc) in enumerate(attrs):
                struct.pack_into("<II", rec, at + 8 * i, len(rec), loc)
                rec += name + b"\0"
            if lie == "record":
                struct.pack_into("<I", rec, 84, 0xFFFFFF00)
            d = len(descs)
            table += struct.pack("<II", desc_base + d, 0)
            slct = bytearray(56)
            slct[0:4] = b"SLCT"
            struct.pack_into("<II", slct, 16, 1, 48)
            struct.pack_into("<I", slct, 40, start)
            struct.pack_into("<II", slct, 48, 56, len(rec))
            descs += slct + rec
            descs += bytes((-len(descs)) % 8)
        ctrl = bytearray()
        code = bytearray()
        for body, size1, size2, length in sections:
            sec = bytearray(2048)
            struct.pack_into("<I", sec, 0, 0x98761234)
            struct.pack_into("<III", sec, 1788, size2, size1, length)
            ctrl += sec
            code += bytes((-len(code)) % 256)
            code += body
        struct.pack_into("<II", head, 8, 48, len(names))
        c = head + table + descs
        c += bytes((-len(c)) % 16)
        ctrl_off = len(c)
        c += ctrl
        c += bytes((-len(c)) % 256)
        code_off = len(c)
        c += code
        struct.pack_into("<IIII", c, 32, code_off, len(code), ctrl_off, len(ctrl))
        if lie == "code":
            struct.pack_into("<I", c, 36, len(code) + 4096)
        if lie == "control":
            struct.pack_into("<I", c, 44, 1000)
        return bytes(c)

    def section(self, stage):
        body, size1, size2 = self.code(stage)
        return (body, size1, size2, len(body))

    def program_container(self, shared):
        """A container of a few programs, with names for some; `shared`
        collects sections for reuse elsewhere (duplicates)."""
        r = self.rng
        secs, names, at = [], [], 0
        for _ in range(r.randrange(1, 4)):
            vs = r.choice(shared[0]) if shared[0] and r.random() < 0.3 else self.section(0)
            shared[0].append(vs)
            pair = [vs]
            if r.random() < 0.25:
                pair.append(self.section(0))        # a vertex shader directly followed by another
            if r.random() < 0.8:
                pair.append(r.choice(shared[1]) if shared[1] and r.random() < 0.3 else self.section(1))
                shared[1].append(pair[-1])
            if len(pair) == 2 and r.random() < 0.7:
                attrs = [(r.choice([b"nBone", b"nIndex", b"n", b"vPos", b"nx", b"NIdx"]), r.randrange(34))
                         for _ in range(r.randrange(0, 4))]
                samplers = [(r.choice([b"gDepthStencil", b"gExpStencil", b"Stencil", b"gColor", b"aStencil"]),
                             r.randrange(34), r.randrange(2)) for _ in range(r.randrange(0, 3))]
                names.append((at, 2048, 2048, attrs, samplers))
            secs += pair
            at += 2048 * len(pair)
        if r.random() < 0.2:
            secs.append((b"\x00" * 64, 64, 0, 64))  # not graphics code
        return secs, names

    def file_bytes(self, shared):
        r = self.rng
        out = bytearray(bytes(r.randrange(256) for _ in range(4 * r.randrange(0, 8))))
        for _ in range(r.randrange(1, 4)):
            secs, names = self.program_container(shared)
            lie = r.choice([None, None, None, "code", "control", "record"])
            c = self.container(secs, names, lie)
            if r.random() < 0.3:
                z = zlib.compress(c)
                size = len(c) if r.random() < 0.8 else len(c) // 2  # a chunk that lies about its size
                chunk = bytearray(48)
                chunk[0:4] = b"xbc1"
                struct.pack_into("<II", chunk, 8, size, len(z))
                c = bytes(chunk) + z
            out += c
            out += bytes((-len(out)) % 4)
        if r.random() < 0.3:
            out = out[:len(out) - r.randrange(1, 200)]  # cut short
        return bytes(out)


def make(folder, seed, shader_dir):
    rng = random.Random(int(seed))
    shaders = {}
    for f in os.listdir(shader_dir):
        with open(os.path.join(shader_dir, f), "rb") as h:
            shaders[f[:-4]] = h.read()
    w = Writer(rng, shaders)
    root = os.path.join(folder, "romfs")
    shared = ([], [])
    for d in ("grauvel", "chr/pc", "model", "map/a"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    names = ["grauvel/engine.wishp", "chr/pc/pc01.wimdo", "model/m.wismt", "map/a/a.wismda", "map/a/fx.wiefb",
             "chr/pc/pc02.wishp", "map/.hidden.wishp", "map/a/notes.wibin", "model/empty.wismt"]
    for n in names:
        with open(os.path.join(root, n), "wb") as f:
            f.write(b"" if n.endswith("empty.wismt") else w.file_bytes(shared))
    os.symlink("..", os.path.join(root, "map/a/up"))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "scan":
        scan(sys.argv[2])
    else:
        sys.exit(__doc__)
