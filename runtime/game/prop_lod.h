#pragma once
/* Model level of detail: the layout of the game's model resources and the
 * spreading of their intermediate level-of-detail distances, as pure
 * functions over a resource's bytes (tests run them on host memory, also
 * under AddressSanitizer). tavo_prop_lod is the hook around them. */
#include <stddef.h>
#include <stdint.h>

/* The sections of an accepted resource (offsets from its start). */
struct prop_lod_layout {
    uint64_t mesh, material, lod;        /* sections A, B, L */
    uint64_t mesh_table, mesh_count;
    uint64_t material_table, material_count;
    uint64_t group_table, group_count;
    uint64_t level_table, level_count;
};

#define PROP_LOD_SIZE_MIN 112u
#define PROP_LOD_SIZE_MAX 67108864u

/* Whether the resource's layout is one this hook understands; out gets it. */
bool prop_lod_parse(const uint8_t *res, uint64_t size, prop_lod_layout *out);
/* The hash that tells a handled resource: FNV-1a over the first 24 bytes
 * of section L, the group table and the level table (never 0). */
uint64_t prop_lod_hash(const uint8_t *res, const prop_lod_layout &l);
/* Spreads the distances of tree and rock groups by factor; the number of
 * distances written. A resource it cannot read as expected is unchanged. */
int prop_lod_spread(uint8_t *res, const prop_lod_layout &l, float factor);
/* The whole hook on the bytes at res, its registry keyed by key: the
 * distances changed (0 when handled before or nothing to do), -1 when the
 * resource is not one to change. level is the prop_lod setting. */
int prop_lod_apply(uint64_t key, uint8_t *res, uint64_t size, uint32_t level);

/* Tests: forget the registry and the setting taken at the first call. */
void prop_lod_test_reset(void);
/* Tests: the names of the game's peoples that mark no prop (null: the
 * built-in table). */
void prop_lod_test_people(const char *const *names, size_t count);
