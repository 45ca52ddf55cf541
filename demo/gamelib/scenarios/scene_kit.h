/* What the scenarios that draw share: a bump arena of guest memory for
 * their data and 0x200-byte NVN objects, programs of two demo shaders (a
 * stage may be given a code hash, reached through one solved word of
 * constants after its code), textures in the screen's memory pool, and
 * vertex attribute and stream states. One scene at a time. */
#ifndef SCENE_KIT_H
#define SCENE_KIT_H

#include "demo.h"

/* Starts the arena at `at` with `objects` NVN objects; `device` and `pool`
 * are the NVN device and memory pool the programs and textures use. */
DEMO_HIDDEN void scene_start(uint64_t at, int objects, uint64_t device, uint64_t pool);
/* n zeroed bytes of the arena, aligned. */
DEMO_HIDDEN uint64_t scene_take(uint64_t n, uint64_t align);
/* A copy of n bytes in the arena (16-byte aligned). */
DEMO_HIDDEN uint64_t scene_put(const void *p, uint64_t n);
/* The guest address of object i. */
DEMO_HIDDEN uint64_t scene_object(int i);
/* The program object o from two demo shaders; a nonzero hash gives that
 * stage the code hash. 1 on success. */
DEMO_HIDDEN int scene_program(kestrum_cpu *cpu, int o, const char *vs, const char *fs, uint64_t vs_hash,
                              uint64_t fs_hash);
/* The texture object o, w x h of the format, at the next aligned offset
 * from *offset in the pool (moved past it), made with the builder object;
 * 0 when it does not fit before end. Where it went goes to *placed when
 * that is not null. */
DEMO_HIDDEN int scene_texture(kestrum_cpu *cpu, int o, int builder, uint32_t format, uint32_t w, uint32_t h,
                              uint64_t *offset, uint64_t end, uint64_t *placed);
/* A texture pool and a sampler pool of `entries` entries each at *offset in
 * the pool (moved past them; 0 when they do not fit before end), the
 * texture object `texture` registered at `id` beside a nearest sampler
 * made with the builder object `sampler_builder`; the pair's handle goes
 * to *handle. */
DEMO_HIDDEN int scene_sampled(kestrum_cpu *cpu, int tex_pool, int smp_pool, int sampler_builder, int texture,
                              uint32_t id, uint32_t entries, uint64_t *offset, uint64_t end, uint64_t *handle);
DEMO_HIDDEN void scene_attrib(kestrum_cpu *cpu, uint64_t at, uint32_t format, uint32_t offset, uint32_t stream);
DEMO_HIDDEN void scene_stream(kestrum_cpu *cpu, uint64_t at, uint32_t stride, uint32_t divisor);

#endif
