#!/usr/bin/env python3
"""RomFS images for the file-system tests, written and checked without any of
the runtime's code (Python standard library only).

  romfs_tool.py build <folder> <image> [--align N] [--gap PATH=BYTES]...
      Writes the image of the folder in the order of the runtime's virtual
      RomFS (names beginning with "." left out, links followed). --gap leaves BYTES of unused (sparse)
      space before the data of the file at PATH, so that later files lie far
      into the image. Sparse source files stay sparse in the image.
  romfs_tool.py check <image> [--align N]
      Checks the header, both tables, the hash chains, data alignment and that
      every byte outside file data and tables is zero. Exit code 1 on a fault.
  romfs_tool.py list <image>
      One line per file: absolute data offset, size and RomFS path, tab
      separated, found by walking the folder tree from the root.

Layout written: an 80-byte header, file data from 0x200 (each file aligned),
then the folder hash table, folder table, file hash table and file table,
each 4-byte aligned. Entry links that point nowhere hold 0xFFFFFFFF.
"""
import argparse
import os
import stat
import struct
import sys

NONE = 0xFFFFFFFF
HEADER_SIZE = 0x50
DATA_START = 0x200
DIR_ENTRY = 24
FILE_ENTRY = 32


def name_hash(parent, name):
    h = parent ^ 123456789
    for b in name:
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= b
    return h


def bucket_count(n):
    if n < 3:
        return 3
    if n < 19:
        return n | 1
    while any(n % p == 0 for p in (2, 3, 5, 7, 11, 13, 17)):
        n += 1
    return n


def align(v, a):
    return (v + a - 1) // a * a


class Folder:
    def __init__(self, name, parent):
        self.name = name
        self.parent = parent
        self.folders = []
        self.files = []
        self.offset = 0


class File:
    def __init__(self, name, parent, host):
        self.name = name
        self.parent = parent
        self.host = host
        self.size = os.path.getsize(host)
        self.offset = 0
        self.data = 0


MAX_DEPTH = 32


def scan(host, folder):
    """The host tree as the runtime's virtual RomFS sees it: names beginning
    with "." are left out, links are followed, each real folder is taken
    once (the real tree first, then the folders behind links in the order
    they were met, so a link never takes the place of the folder it names
    and links that fan out or loop add nothing twice), and folders deeper
    than 32 levels below the top are left out."""
    top = os.stat(host)
    taken = {(top.st_dev, top.st_ino)}
    links = []

    def walk(path_, node, depth):
        for entry in sorted(os.listdir(path_), key=os.fsencode):
            name = os.fsencode(entry)
            if name.startswith(b"."):
                continue
            path = os.path.join(path_, entry)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                node.files.append(File(name, node, path))
            elif stat.S_ISDIR(st.st_mode) and depth < MAX_DEPTH:
                if os.path.islink(path):
                    links.append((node, name, path, depth))
                elif (st.st_dev, st.st_ino) not in taken:
                    taken.add((st.st_dev, st.st_ino))
                    sub = Folder(name, node)
                    node.folders.append(sub)
                    walk(path, sub, depth + 1)

    walk(host, folder, 0)
    i = 0
    while i < len(links):
        node, name, path, depth = links[i]
        i += 1
        try:
            st = os.stat(path)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in taken:
            continue
        taken.add((st.st_dev, st.st_ino))
        sub = Folder(name, node)
        node.folders.append(sub)
        walk(path, sub, depth + 1)
        node.folders.sort(key=lambda f: f.name)
    sort_tree(folder)


def sort_tree(folder):
    folder.folders.sort(key=lambda f: f.name)
    folder.files.sort(key=lambda f: f.name)
    for sub in folder.folders:
        sort_tree(sub)


def flatten(root):
    """The virtual image's order: the root, then each folder's children as a
    group, in the order their parents are reached depth first; files folder
    by folder in that same depth-first order."""
    folders, files = [root], []

    def visit(f):
        files.extend(f.files)
        folders.extend(f.folders)
        for c in f.folders:
            visit(c)

    visit(root)
    return folders, files


def romfs_path(entry):
    parts = []
    node = entry
    while node is not None and node.parent is not None:
        parts.append(node.name)
        node = node.parent
    return b"/".join(reversed(parts))


def copy_sparse(src_path, out, at):
    """Copies the data segments of src into out at offset at; holes stay holes."""
    with open(src_path, "rb") as src:
        fd = src.fileno()
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break  # only a hole remains
            end = os.lseek(fd, start, os.SEEK_HOLE)
            src.seek(start)
            left = end - start
            out.seek(at + start)
            while left:
                chunk = src.read(min(left, 1 << 20))
                if not chunk:
                    raise SystemExit("short read of %s" % src_path)
                out.write(chunk)
                left -= len(chunk)
            pos = end


def build(args):
    gaps = {}
    for g in args.gap or []:
        path, _, count = g.partition("=")
        gaps[os.fsencode(path)] = int(count, 0)
    root = Folder(b"", None)
    scan(args.folder, root)

    folders, files = flatten(root)

    at = 0
    for f in folders:
        f.offset = at
        at += DIR_ENTRY + align(len(f.name), 4)
    dir_table_size = at
    at = 0
    for f in files:
        f.offset = at
        at += FILE_ENTRY + align(len(f.name), 4)
    file_table_size = at

    data = 0
    for f in files:
        data += gaps.get(romfs_path(f), 0)
        data = align(data, args.align)
        f.data = data
        data += f.size
    data_end = DATA_START + data

    dir_buckets = [NONE] * bucket_count(len(folders))
    file_buckets = [NONE] * bucket_count(len(files))
    dir_next, file_next = {}, {}
    for f in folders:
        parent = f.parent.offset if f.parent else 0
        b = name_hash(parent, f.name) % len(dir_buckets)
        dir_next[f.offset] = dir_buckets[b]
        dir_buckets[b] = f.offset
    for f in files:
        b = name_hash(f.parent.offset, f.name) % len(file_buckets)
        file_next[f.offset] = file_buckets[b]
        file_buckets[b] = f.offset

    def first(items):
        return items[0].offset if items else NONE

    def sibling(items, k):
        return items[k + 1].offset if k + 1 < len(items) else NONE

    dir_table = bytearray()
    for f in folders:
        siblings = f.parent.folders if f.parent else [f]
        k = siblings.index(f)
        parent = f.parent.offset if f.parent else 0
        dir_table += struct.pack("<6I", parent, sibling(siblings, k), first(f.folders), first(f.files),
                                 dir_next[f.offset], len(f.name))
        dir_table += f.name + b"\0" * (align(len(f.name), 4) - len(f.name))
    file_table = bytearray()
    for f in files:
        k = f.parent.files.index(f)
        file_table += struct.pack("<IIQQII", f.parent.offset, sibling(f.parent.files, k), f.data, f.size,
                                  file_next[f.offset], len(f.name))
        file_table += f.name + b"\0" * (align(len(f.name), 4) - len(f.name))
    assert len(dir_table) == dir_table_size and len(file_table) == file_table_size

    dir_hash_off = align(data_end, 4)
    dir_hash = struct.pack("<%dI" % len(dir_buckets), *dir_buckets)
    dir_table_off = dir_hash_off + len(dir_hash)
    file_hash_off = dir_table_off + len(dir_table)
    file_hash = struct.pack("<%dI" % len(file_buckets), *file_buckets)
    file_table_off = file_hash_off + len(file_hash)
    end = file_table_off + len(file_table)

    header = struct.pack("<10Q", HEADER_SIZE, dir_hash_off, len(dir_hash), dir_table_off, len(dir_table),
                         file_hash_off, len(file_hash), file_table_off, len(file_table), DATA_START)
    with open(args.image, "wb") as out:
        out.truncate(end)
        out.write(header)
        for f in files:
            copy_sparse(f.host, out, DATA_START + f.data)
        out.seek(dir_hash_off)
        out.write(dir_hash + dir_table + file_hash + file_table)
    print("built %s: %d folders, %d files, %d bytes" % (args.image, len(folders), len(files), end))


class Fault(Exception):
    pass


def zero_range(f, start, end, what):
    """Raises when [start, end) of the image holds a byte that is not zero."""
    fd = f.fileno()
    pos = start
    while pos < end:
        try:
            seg = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            return
        if seg >= end:
            return
        stop = min(end, os.lseek(fd, seg, os.SEEK_HOLE))
        while seg < stop:
            chunk = os.pread(fd, min(stop - seg, 1 << 20), seg)
            if not chunk:
                raise Fault("%s: short read at %#x" % (what, seg))
            if chunk.count(0) != len(chunk):
                bad = next(i for i, b in enumerate(chunk) if b)
                raise Fault("%s: byte %#x is not zero" % (what, seg + bad))
            seg += len(chunk)
        pos = stop


class Image:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.size = os.fstat(self.f.fileno()).st_size
        if self.size < HEADER_SIZE:
            raise Fault("image shorter than its header")
        self.h = struct.unpack("<10Q", self.read(0, HEADER_SIZE))
        (self.header_size, self.dh_off, self.dh_size, self.dt_off, self.dt_size, self.fh_off, self.fh_size,
         self.ft_off, self.ft_size, self.data_off) = self.h
        for name, off, size in (("folder hash table", self.dh_off, self.dh_size),
                                ("folder table", self.dt_off, self.dt_size),
                                ("file hash table", self.fh_off, self.fh_size),
                                ("file table", self.ft_off, self.ft_size)):
            if off + size > self.size:
                raise Fault("%s [%#x, +%#x) runs past the image (%#x bytes)" % (name, off, size, self.size))
        self.dirs = self.read(self.dt_off, self.dt_size)
        self.files = self.read(self.ft_off, self.ft_size)
        self.dir_hash = self.read(self.dh_off, self.dh_size)
        self.file_hash = self.read(self.fh_off, self.fh_size)

    def read(self, off, size):
        b = os.pread(self.f.fileno(), size, off)
        if len(b) != size:
            raise Fault("short read at %#x" % off)
        return b

    def dir_entry(self, off):
        if off % 4 or off + DIR_ENTRY > len(self.dirs):
            raise Fault("folder entry %#x outside the folder table" % off)
        parent, sib, child, file, nxt, nlen = struct.unpack_from("<6I", self.dirs, off)
        if off + DIR_ENTRY + nlen > len(self.dirs):
            raise Fault("folder entry %#x: name runs past the table" % off)
        name = self.dirs[off + DIR_ENTRY: off + DIR_ENTRY + nlen]
        return parent, sib, child, file, nxt, name

    def file_entry(self, off):
        if off % 4 or off + FILE_ENTRY > len(self.files):
            raise Fault("file entry %#x outside the file table" % off)
        parent, sib, data, size, nxt, nlen = struct.unpack_from("<IIQQII", self.files, off)
        if off + FILE_ENTRY + nlen > len(self.files):
            raise Fault("file entry %#x: name runs past the table" % off)
        name = self.files[off + FILE_ENTRY: off + FILE_ENTRY + nlen]
        return parent, sib, data, size, nxt, name

    def walk(self):
        """Folders and files reached from the root: {offset: path}."""
        folders, files = {}, {}
        stack = [(0, b"")]
        while stack:
            off, path = stack.pop()
            if off in folders:
                raise Fault("folder entry %#x reached twice" % off)
            folders[off] = path
            parent, sib, child, file, nxt, name = self.dir_entry(off)
            seen = set()
            c = child
            while c != NONE:
                if c in seen:
                    raise Fault("folder %#x: child list loops" % off)
                seen.add(c)
                cp, csib, _, _, _, cname = self.dir_entry(c)
                if cp != off:
                    raise Fault("folder %#x: parent %#x, listed under %#x" % (c, cp, off))
                stack.append((c, path + b"/" + cname if path else cname))
                c = csib
            seen = set()
            c = file
            while c != NONE:
                if c in seen or c in files:
                    raise Fault("folder %#x: file list loops or shares %#x" % (off, c))
                seen.add(c)
                fp, fsib, _, _, _, fname = self.file_entry(c)
                if fp != off:
                    raise Fault("file %#x: parent %#x, listed under %#x" % (c, fp, off))
                files[c] = path + b"/" + fname if path else fname
                c = fsib
        return folders, files


def check_chains(table, count_entries, entry, label, parent_of):
    buckets = struct.unpack("<%dI" % (len(table) // 4), table)
    if not buckets:
        raise Fault("%s hash table is empty" % label)
    found = set()
    for b, head in enumerate(buckets):
        c = head
        while c != NONE:
            if c in found:
                raise Fault("%s %#x: in two hash chains or a chain loops" % (label, c))
            found.add(c)
            e = entry(c)
            if name_hash(parent_of(e), e[-1]) % len(buckets) != b:
                raise Fault("%s %#x is in bucket %d, its name hashes elsewhere" % (label, c, b))
            c = e[4]
    if found != count_entries:
        raise Fault("%s hash chains hold %d entries, the tree %d" % (label, len(found), len(count_entries)))


def sequential(table, fixed, label):
    offs, at = [], 0
    while at < len(table):
        if len(table) - at < fixed:
            raise Fault("%s table: %d trailing bytes" % (label, len(table) - at))
        (nlen,) = struct.unpack_from("<I", table, at + fixed - 4)
        end = at + fixed + align(nlen, 4)
        if end > len(table):
            raise Fault("%s entry %#x: runs past the table" % (label, at))
        if any(table[at + fixed + nlen: end]):
            raise Fault("%s entry %#x: name padding is not zero" % (label, at))
        name = table[at + fixed: at + fixed + nlen]
        if b"/" in name or b"\0" in name:
            raise Fault("%s entry %#x: bad name %r" % (label, at, name))
        offs.append(at)
        at = end
    return offs


def check(args):
    img = Image(args.image)
    if img.header_size != HEADER_SIZE:
        raise Fault("header size %#x" % img.header_size)
    for name, v in (("folder hash table", img.dh_off), ("folder table", img.dt_off),
                    ("file hash table", img.fh_off), ("file table", img.ft_off)):
        if v % 4:
            raise Fault("%s offset %#x is not 4-byte aligned" % (name, v))
    for name, v in (("folder hash table", img.dh_size), ("file hash table", img.fh_size)):
        if v % 4:
            raise Fault("%s size %#x is not a multiple of 4" % (name, v))
    dir_offs = set(sequential(img.dirs, DIR_ENTRY, "folder"))
    file_offs = set(sequential(img.files, FILE_ENTRY, "file"))
    folders, files = img.walk()
    if set(folders) != dir_offs:
        raise Fault("folder table holds %d entries, %d reached from the root" % (len(dir_offs), len(folders)))
    if set(files) != file_offs:
        raise Fault("file table holds %d entries, %d reached from the root" % (len(file_offs), len(files)))
    root = img.dir_entry(0)
    if root[0] != 0 or root[1] != NONE or root[5]:
        raise Fault("root folder entry is not a root")
    check_chains(img.dir_hash, dir_offs, img.dir_entry, "folder", lambda e: e[0])
    check_chains(img.file_hash, file_offs, img.file_entry, "file", lambda e: e[0])

    # File data: aligned, inside the image, apart from each other and the tables.
    ranges = []
    for off in sorted(file_offs):
        _, _, data, size, _, _ = img.file_entry(off)
        if data % args.align:
            raise Fault("file %s: data offset %#x is not %d-byte aligned" % (files[off], data, args.align))
        start = img.data_off + data
        if start + size > img.size:
            raise Fault("file %s: data runs past the image" % files[off])
        ranges.append((start, start + size, files[off]))
    tables = sorted([(img.dh_off, img.dh_off + img.dh_size, b"<folder hash>"),
                     (img.dt_off, img.dt_off + img.dt_size, b"<folders>"),
                     (img.fh_off, img.fh_off + img.fh_size, b"<file hash>"),
                     (img.ft_off, img.ft_off + img.ft_size, b"<files>")])
    used = sorted([(0, HEADER_SIZE, b"<header>")] + [r for r in ranges if r[1] > r[0]] + tables)
    at = 0
    for start, end, what in used:
        if start < at:
            raise Fault("%s overlaps what comes before it" % what.decode(errors="replace"))
        zero_range(img.f, at, start, "padding before %s" % what.decode(errors="replace"))
        at = end
    zero_range(img.f, at, img.size, "padding at the end")
    print("ok: %d folders, %d files" % (len(folders), len(files)))


def list_files(args):
    img = Image(args.image)
    _, files = img.walk()
    out = sys.stdout.buffer
    for off, path in sorted(files.items(), key=lambda kv: kv[1]):
        _, _, data, size, _, _ = img.file_entry(off)
        out.write(b"%d\t%d\t%s\n" % (img.data_off + data, size, path))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("folder")
    b.add_argument("image")
    b.add_argument("--align", type=int, default=16)
    b.add_argument("--gap", action="append")
    c = sub.add_parser("check")
    c.add_argument("image")
    c.add_argument("--align", type=int, default=16)
    l = sub.add_parser("list")
    l.add_argument("image")
    args = ap.parse_args()
    try:
        {"build": build, "check": check, "list": list_files}[args.cmd](args)
    except Fault as e:
        print("romfs fault: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
