#!/usr/bin/env python3
"""Model resources for the level-of-detail tests, with the distances each
must have afterwards, written out by hand per case.

Usage: prop_lod_models.py <folder>. Writes <case>.bin (the resource as the
game loads it), <case>.out (the same resource with the expected distances)
and cases.txt (one line per case: name, prop_lod level, distances changed).
"""
import struct
import sys
from pathlib import Path

BELOW_80 = struct.unpack("<f", struct.pack("<I", 0x429FFFFF))[0]  # the largest float below 80

# name, level, materials, meshes (material index per part), levels
# (distance, mesh), groups (first, count), distances afterwards, changes.
CASES = [
    ("tree_high", 2, ["Tree_Oak01"], [[0], [0], [0]], [(20, 0), (40, 1), (80, 2)], [(0, 3)], [30, 60, 80], 2),
    ("rock_low", 1, ["IWA_rock_b"], [[0], [0], [0]], [(20, 0), (40, 1), (80, 2)], [(0, 3)], [10, 20, 80], 2),
    ("leaf_ultra_kept_below_the_last", 3, ["leaf_a"], [[0], [0], [0]], [(50, 0), (70, 1), (80, 2)], [(0, 3)],
     [BELOW_80, BELOW_80, 80], 2),
    ("shared_levels_keep_theirs", 2, ["ivy_wall_free", "tuta"], [[1], [1], [1], [1]],
     [(10, 0), (20, 1), (40, 2), (80, 3)], [(0, 3), (1, 3)], [15, 20, 40, 80], 1),
    ("wall_unchanged", 2, ["wall_stone"], [[0], [0]], [(30, 0), (60, 1)], [(0, 2)], [30, 60], 0),
    ("tree_with_a_lamp_unchanged", 2, ["tree_x", "Lamp_post"], [[0, 1], [0]], [(20, 0), (40, 1)], [(0, 2)],
     [20, 40], 0),
    ("tree_with_branches", 2, ["tree_x", "branch_y", "mlo_p_twig"], [[0, 1, 2], [0]], [(20, 0), (40, 1)],
     [(0, 2)], [30, 40], 1),
    ("neutral_only_unchanged", 2, ["mlo_p_grass"], [[0], [0]], [(20, 0), (40, 1)], [(0, 2)], [20, 40], 0),
    ("a_peoples_tree_unchanged", 2, ["tree_zzfolk_house"], [[0], [0]], [(20, 0), (40, 1)], [(0, 2)], [20, 40], 0),
    ("falling_distances_unchanged", 2, ["tree"], [[0], [0], [0]], [(40, 0), (20, 1), (80, 2)], [(0, 3)],
     [40, 20, 80], 0),
    ("one_level_unchanged", 2, ["tree"], [[0]], [(20, 0)], [(0, 1)], [20], 0),
    ("unknown_name_unchanged", 2, ["stone_a"], [[0], [0]], [(20, 0), (40, 1)], [(0, 2)], [20, 40], 0),
    ("tree_and_wall", 2, ["Tree_Oak01", "wall_stone"], [[0], [0], [0], [1]],
     [(20, 0), (40, 1), (80, 2), (30, 3), (60, 3)], [(0, 3), (3, 2)], [30, 60, 80, 30, 60], 2),
]


def align(n, a):
    return (n + a - 1) // a * a


def resource(materials, meshes, levels, groups, distances):
    a = 112
    mesh_table = 64
    parts_at = mesh_table + 68 * len(meshes)
    nparts = sum(len(m) for m in meshes)
    b = align(a + parts_at + 48 * nparts, 16)
    names_at = 16 + 116 * len(materials)
    names = b"".join(m.encode() + b"\0" for m in materials)
    lod = align(b + names_at + len(names), 16) + 16
    groups_at = 112
    levels_at = groups_at + 8 * len(groups)
    size = lod + levels_at + 12 * len(levels) + 4
    r = bytearray(size)
    struct.pack_into("<I", r, 0, 0x50000)
    struct.pack_into("<III", r, 12, a, b, 0)
    struct.pack_into("<I", r, 24, lod)
    struct.pack_into("<II", r, a + 28, mesh_table, len(meshes))
    part = parts_at
    for i, mesh in enumerate(meshes):
        struct.pack_into("<II", r, a + mesh_table + 68 * i, part, len(mesh))
        for material in mesh:
            struct.pack_into("<H", r, a + part + 14, material)
            part += 48
    struct.pack_into("<II", r, b, 16, len(materials))
    name = names_at
    for i, m in enumerate(materials):
        struct.pack_into("<I", r, b + 16 + 116 * i, name)
        r[b + name:b + name + len(m)] = m.encode()
        name += len(m) + 1
    struct.pack_into("<IIIIII", r, lod + 4, len(groups), groups_at, len(levels), levels_at, 0, 0)
    for i, (first, count) in enumerate(groups):
        struct.pack_into("<II", r, lod + groups_at + 8 * i, first, count)
    for i, ((_, mesh), d) in enumerate(zip(levels, distances)):
        struct.pack_into("<IfI", r, lod + levels_at + 12 * i, 7, d, mesh)
    return bytes(r)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, level, materials, meshes, levels, groups, after, changes in CASES:
        before = [d for d, _ in levels]
        (out / (name + ".bin")).write_bytes(resource(materials, meshes, levels, groups, before))
        (out / (name + ".out")).write_bytes(resource(materials, meshes, levels, groups, after))
        lines.append("%s %d %d\n" % (name, level, changes))
    (out / "cases.txt").write_text("".join(lines))


if __name__ == "__main__":
    main()
