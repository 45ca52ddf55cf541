#pragma once
/* The program table's own pieces, shared with the pipeline table, tests and
 * benchmarks: the open-addressing table both use, the program key, and the
 * list of registered programs. */
#include <stdint.h>

#include "runtime/nvn/vulkan/pipelines/vk_program.h"

struct nvn_program;
struct nvn_program_stage;

struct vk_table_slot {
    uint64_t key; /* 0: empty */
    void *obj;
};
struct vk_table {
    const char *name;
    vk_table_slot *slots;
    uint32_t cap;
    uint32_t count;
};
/* The slot holding the key, or the empty slot where it goes (the caller
 * fills key and obj and counts it). Grows the table first when it is more
 * than half full. */
vk_table_slot *vk_table_probe(vk_table *t, uint64_t key);
/* Empties every slot without touching the objects. */
void vk_table_clear(vk_table *t);

extern vk_table g_program_table;
uint32_t vk_program_epoch(void);

/* The program key of a lookup (never 0). */
uint64_t vk_program_key(const struct nvn_program *p, const maxwell_options *vs, const maxwell_options *fs,
                        uint8_t prim_class, uint32_t gs_uint_textures);

/* The bytes of a stage's translation source that may be read. */
uint32_t vk_stage_source_bytes(const struct nvn_program_stage *s);

/* Registered programs (copies), and the counts of copies dropped and of
 * programs registered since the last present. */
size_t vk_registered_programs(const struct nvn_program *const **list);
uint64_t vk_registered_dropped(void);
uint64_t vk_registered_since_present(void);
/* Takes the whole list (the caller frees the copies and the array) and the
 * count of dropped copies, leaving both empty. */
size_t vk_registered_take(struct nvn_program ***list, uint64_t *dropped);
/* Registered programs not yet taken. */
size_t vk_registered_pending(void);
/* Programs registered since the previous call. */
uint64_t vk_registered_since_present_take(void);

/* Set while prewarming looks programs up: programs created meanwhile are
 * marked prewarmed. */
extern uint8_t g_vk_prewarming;

/* A program object filled as a lookup fills a new one, outside the table
 * and not queued for translation (the precompile builds). */
vk_program *vk_program_make(const struct nvn_program *p, const maxwell_options *vs, const maxwell_options *fs);

/* Time all translations have held the translation lock (ns). */
uint64_t vk_translate_locked_ns(void);

/* The bloom replacement text for a fragment fingerprint (TAVO_BLOOM_PREFILTER,
 * TAVO_BLOOM_FILTER), or none. */
const char *vk_bloom_replacement(uint64_t fingerprint);
/* The texts themselves: 0 the prefilter (with or without firefly
 * weighting), 1 the tent. */
const char *vk_bloom_text(int which, bool firefly);
