#pragma once
/* The live host objects: every host object behind a game's NVN object is
 * listed here, by kind, from its creation until just before it is freed.
 * A host pointer read from memory the game can write (the first word of
 * its object, a field of a record in its command memory) is used only once
 * this table lists it as that kind: the lookup compares numbers and never
 * reads through the pointer, so a stale, foreign or made-up value reads as
 * "not live" instead of faulting. Lookups take no lock and run on any
 * thread; adding and removing take one mutex. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum nvn_host_kind {
    NVN_HOST_COMMAND_BUFFER = 1, /* nvn_command_buffer */
    NVN_HOST_SYNC,               /* nvn_sync */
    NVN_HOST_MEMORY_POOL,        /* nvn_memory_pool */
    NVN_HOST_TEXTURE,            /* nvn_texture */
    NVN_HOST_SAMPLER,            /* nvn_sampler_state of a sampler */
    NVN_HOST_TEXTURE_POOL,       /* nvn_pool of texture entries */
    NVN_HOST_SAMPLER_POOL,       /* nvn_pool of sampler entries */
    NVN_HOST_PROGRAM,            /* nvn_program, and every frozen copy */
    NVN_HOST_WINDOW,             /* nvn_window */
    NVN_HOST_KINDS
} nvn_host_kind;

/* Lists object as a live host object of kind (null is never listed). */
void nvn_host_add(uint32_t kind, const void *object);
/* Takes object off the list; call it before the object's memory is freed. */
void nvn_host_remove(uint32_t kind, const void *object);
/* 1 when address is a listed host object of kind, else 0. */
int nvn_host_live(uint32_t kind, uint64_t address);
/* The name of a kind for log lines ("texture", ...). */
const char *nvn_host_kind_name(uint32_t kind);

#ifdef __cplusplus
}
#endif
