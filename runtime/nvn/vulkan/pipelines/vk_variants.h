#pragma once
/* Shader variants: every distinct pipeline the game has drawn with, kept as
 * a 904-byte record (the program's code hashes, the two translation option
 * records and the canonical pipeline key) in cache/variants.bin across runs
 * and merged at the first load with the seed list the package ships
 * (data/variants_seed.bin, never written). Prewarming builds a registered
 * program's pipelines from them before the game draws with it; the
 * precompile mode builds all of them ahead of time. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_program;

typedef struct variant_record {
    uint64_t vs_hash, fs_hash, gs_hash; /* code hashes; 0 for an absent stage */
    uint8_t geometry;                   /* a geometry stage with code */
    uint8_t prim_class;                 /* 1 points, 2 lines, 3 triangles */
    uint8_t reserved[6];
    maxwell_options vs_opt, fs_opt; /* as the draw passed them */
    vk_pipeline_key key;            /* canonical, `program` 0 */
} variant_record;

/* File: "KTQV", u32 record size (904), then records. */
#define VARIANTS_MAGIC 0x5651544Bu
#define VARIANTS_FILE "cache/variants.bin"
#define VARIANTS_SEED_FILE "data/variants_seed.bin"

/* Loads cache/variants.bin and the seed once per process, writes their
 * deduplicated union back (through a temporary file and a rename, so that a
 * run killed meanwhile loses nothing) and keeps the file open for appends.
 * A missing or malformed file counts as empty; records this runtime could
 * not build from are skipped and counted. */
void vk_variants_load(void);
/* The known records, in file order (valid until the next append). */
size_t vk_variants_known(const variant_record **list);
/* Adds a record the set has not seen and appends it to the file (flushed at
 * once); 1 when it was new. Loads first. Executor thread. */
int vk_variant_append(const variant_record *r);
/* The duplicate set's hash of a record (never 0). */
uint64_t vk_variant_hash(const variant_record *r);
/* Whether a record is one this runtime can build from: option and key
 * fields inside their ranges, formats Vulkan names, attributes on streams
 * the key uses, `program` 0. Records from another build or a damaged file
 * fail it. */
int vk_variant_record_ok(const variant_record *r);

/* Builds one program outside the program table (translation and compile on
 * the calling thread) and, with pipeline libraries, its pre-rasterization
 * and fragment-shader parts, then destroys it all; *input_mask (may be
 * null) gets the attributes the vertex stage reads. */
int vk_precompile_program(const struct nvn_program *program, const maxwell_options *vs, const maxwell_options *fs,
                          uint32_t *input_mask);
/* Builds the record's whole pipeline for the program (its depth24-stencil8
 * formats as this device makes them), then destroys it. False for a size
 * other than 904, a geometry record, a record that fails
 * vk_variant_record_ok or formats the device cannot use as recorded. */
int vk_precompile_variant(const struct nvn_program *program, const variant_record *record, size_t size);

#ifdef __cplusplus
}
static_assert(sizeof(variant_record) == 904, "variant_record is a file format");
static_assert(offsetof(variant_record, vs_hash) == 0, "vs hash");
static_assert(offsetof(variant_record, fs_hash) == 8, "fs hash");
static_assert(offsetof(variant_record, gs_hash) == 16, "gs hash");
static_assert(offsetof(variant_record, geometry) == 24, "geometry");
static_assert(offsetof(variant_record, prim_class) == 25, "primitive class");
static_assert(offsetof(variant_record, vs_opt) == 32, "vertex options");
static_assert(offsetof(variant_record, fs_opt) == 124, "fragment options");
static_assert(offsetof(variant_record, key) == 216, "key");
#endif
