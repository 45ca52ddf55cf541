#pragma once
/* The compiler service's own pieces, shared by its units, tests and
 * benchmarks: the cache key, the module checks, the vertex patch, the
 * counters and the two caches. */
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "runtime/nvn/vulkan/pipelines/spirv_builtins.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"

/* Modules above this many words are never cached. */
constexpr size_t SPIRV_MAX_WORDS = 4194304;
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr uint32_t SPIRV_PACK_MAGIC = 0x56505354; /* "TSPV" */

struct spirv_index_entry {
    uint64_t key;
    uint64_t offset;
    uint32_t length;
    uint32_t check;
};
static_assert(sizeof(spirv_index_entry) == 24, "index entries are 24 bytes on disk");

inline uint32_t spirv_entry_check(uint64_t key, uint64_t offset, uint32_t length)
{
    return length ^ (uint32_t)key ^ (uint32_t)(offset / 8) ^ 0x5453u;
}

/* The cache key of a text for a stage under an API version and the
 * optimisation switch. */
uint64_t spirv_key(const char *glsl, int stage, uint32_t api, bool optimise);
/* Highest SPIR-V version a module may carry for the API version. */
uint32_t spirv_max_version(uint32_t api);
/* Whether cached words form a module the device may be given: the header
 * rules, then a walk of every instruction (word counts of at least 1 that
 * end exactly at the last word, result ids below the bound). */
bool spirv_accept(const uint32_t *words, size_t bytes, uint32_t max_version);
/* The vertex-stage patch that keeps floating-point results from being
 * contracted. Returns a new malloc'ed module (count in *out) or null when
 * nothing needed patching. */
uint32_t *spirv_no_contraction(const uint32_t *words, size_t count, size_t *out);

/* The active API version of the device (or of the test seam). */
uint32_t spirv_api(void);
/* Tests compile without a device: this stands in for the device's version
 * (0 = use the device's). */
void spirv_api_override(uint32_t api);
/* Whether compilations optimise (TOLVENAR_VK_OPT, read once). */
bool spirv_optimise(void);

/* Process-wide counters and this thread's compilations. */
extern std::atomic<uint64_t> g_spirv_hits;
extern std::atomic<uint64_t> g_spirv_misses;
uint32_t spirv_thread_compiles(void);

/* The caches (pack with index, loose files). A pack record and a loose file
 * end with spirv_content_hash of their words; words whose hash does not
 * match are not taken. Lookup returns malloc'ed words or null; store appends
 * to the pack or writes a loose file. damaged_offset names a pack entry of
 * this key found unusable (0 = none), which a store then replaces instead of
 * treating the key as present. */
uint64_t spirv_content_hash(const uint32_t *words, size_t count);
uint32_t *spirv_cache_lookup(uint64_t key, uint32_t max_version, size_t *out_words, uint64_t *damaged_offset);
void spirv_cache_store(uint64_t key, const uint32_t *words, size_t count, uint64_t damaged_offset);
bool spirv_cache_has(uint64_t key);
/* Drops the key's cached words (a module or pipeline made of them failed):
 * lookups in this run miss it, the next store replaces the pack entry, and
 * a loose file of the key is removed. */
void spirv_cache_drop(uint64_t key);
/* Forgets the open pack and its index (tests that move between folders). */
void spirv_cache_reset(void);
/* Entries in the in-memory index. */
size_t spirv_cache_entries(void);
