/*
 * Keeps one bump arena of guest memory and a block of 0x200-byte object slots, and builds NVN
 * programs, textures, sampler and texture pools and vertex states from them through NVNC.
 * scene_start must run first: it sets the arena cursor and the device and pool that the other
 * functions use, and takes the object block as the arena's first allocation. scene_take and
 * scene_put only move the cursor forward, so nothing is given back until the next scene_start.
 * Offsets inside the memory pool are carried in the caller's *offset, apart from the arena.
 */
#include "scene_kit.h"

#include <string.h>

#include "demo_shaders.h"
#include "nvn_calls.h"

/* Arena cursor, object block base, and the device and memory pool given to scene_start; every
   function here reads them. */
static uint64_t g_at, g_objects, g_device, g_pool;

void scene_start(uint64_t at, int objects, uint64_t device, uint64_t pool)
{
    g_at = at;
    g_device = device;
    g_pool = pool;
    /* The object block is zeroed like any other allocation, e.g. 6 objects take 0xC00 bytes
       starting at `at` rounded up to 256. */
    g_objects = scene_take(0x200ull * (uint64_t)objects, 256);
}

uint64_t scene_take(uint64_t n, uint64_t align)
{
    /* The mask only rounds correctly when align is a power of two: cursor 0x1008 with align 256
       becomes 0x1100. */
    g_at = (g_at + align - 1) & ~(align - 1);
    const uint64_t at = g_at;
    memset((void *)(uintptr_t)at, 0, n);
    g_at += n;
    return at;
}

uint64_t scene_put(const void *p, uint64_t n)
{
    const uint64_t at = scene_take(n, 16);
    memcpy((void *)(uintptr_t)at, p, n);
    return at;
}

/* Objects sit at a fixed 0x200-byte stride from the block, so object 2 is at block + 0x400. */
uint64_t scene_object(int i) { return g_objects + 0x200ull * (uint64_t)i; }

int scene_program(kestrum_cpu *cpu, int o, const char *vs, const char *fs, uint64_t vs_hash, uint64_t fs_hash)
{
    const char *names[2] = {vs, fs};
    const uint64_t hashes[2] = {vs_hash, fs_hash};
    uint64_t entries[4];
    for (int i = 0; i < 2; i++) {
        const demo_shader *sh = demo_shader_find(names[i]);
        if (!sh) return 0;
        /* The code goes in a 256-aligned block with 256 spare bytes after it, room for the hash
           word written just past the code; a separate zeroed 2048-byte control block holds the
           code size at byte 1792. */
        const uint64_t code = scene_take(sh->size + 256, 256);
        memcpy((void *)(uintptr_t)code, sh->code, sh->size);
        const uint64_t control = scene_take(2048, 256);
        memcpy((void *)(uintptr_t)(control + 1792), &sh->size, 4);
        /* With a nonzero hash, the 8-byte word from demo_shader_hash_word is placed right after
           the code and 8 is written at control byte 1788. */
        if (hashes[i]) {
            const uint64_t word = demo_shader_hash_word(sh->code, sh->size, hashes[i]);
            const uint32_t consts = 8;
            memcpy((void *)(uintptr_t)(code + sh->size), &word, 8);
            memcpy((void *)(uintptr_t)(control + 1788), &consts, 4);
        }
        /* entries holds code and control addresses in stage order, vertex pair then fragment pair,
           handed over as one 32-byte list. */
        entries[2 * i] = code;
        entries[2 * i + 1] = control;
    }
    /* A shader name not found returns 0 before any NVN call; otherwise both calls must return 1. */
    if (NVNC(cpu, "nvnProgramInitialize", scene_object(o), g_device) != 1) return 0;
    return NVNC(cpu, "nvnProgramSetShaders", scene_object(o), 2, scene_put(entries, sizeof entries)) == 1;
}

int scene_texture(kestrum_cpu *cpu, int o, int builder, uint32_t format, uint32_t w, uint32_t h, uint64_t *offset,
                  uint64_t end, uint64_t *placed)
{
    const uint64_t b = scene_object(builder);
    NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
    NVNC(cpu, "nvnTextureBuilderSetDevice", b, g_device);
    NVNC(cpu, "nvnTextureBuilderSetSize2D", b, w, h);
    NVNC(cpu, "nvnTextureBuilderSetFormat", b, format);
    /* Alignment and size are asked only after size and format are set on the builder, since they
       depend on both. */
    const uint64_t align = NVNC(cpu, "nvnTextureBuilderGetStorageAlignment", b);
    const uint64_t size = NVNC(cpu, "nvnTextureBuilderGetStorageSize", b);
    /* Example: *offset 0x1234 with align 0x200 becomes 0x1400; an align of 0 or 1 leaves it
       unchanged. */
    if (align > 1) *offset = (*offset + align - 1) / align * align;
    /* When the texture does not fit, 0 comes back with *offset possibly already rounded up. */
    if (*offset + size > end) return 0;
    NVNC(cpu, "nvnTextureBuilderSetStorage", b, g_pool, *offset);
    if (placed) *placed = *offset;
    *offset += size;
    return NVNC(cpu, "nvnTextureInitialize", scene_object(o), b) == 1;
}

int scene_sampled(kestrum_cpu *cpu, int tex_pool, int smp_pool, int sampler_builder, int texture, uint32_t id,
                  uint32_t entries, uint64_t *offset, uint64_t end, uint64_t *handle)
{
    /* Each pool takes 32 bytes per entry, the texture pool first and the sampler pool right after:
       8 entries use 0x100 bytes each, 0x200 in all. */
    const uint64_t bytes = entries * 32ull;
    if (*offset + 2 * bytes > end) return 0;
    if (NVNC(cpu, "nvnTexturePoolInitialize", scene_object(tex_pool), g_pool, *offset, entries) != 1) return 0;
    if (NVNC(cpu, "nvnSamplerPoolInitialize", scene_object(smp_pool), g_pool, *offset + bytes, entries) != 1) return 0;
    *offset += 2 * bytes;
    NVNC(cpu, "nvnTexturePoolRegisterTexture", scene_object(tex_pool), id, scene_object(texture), 0);
    const uint64_t sb = scene_object(sampler_builder);
    NVNC(cpu, "nvnSamplerBuilderSetDefaults", sb);
    NVNC(cpu, "nvnSamplerBuilderSetDevice", sb, g_device);
    NVNC(cpu, "nvnSamplerBuilderSetMinMagFilter", sb, 0, 0);
    NVNC(cpu, "nvnSamplerPoolRegisterSamplerBuilder", scene_object(smp_pool), id, sb);
    *handle = NVNC(cpu, "nvnDeviceGetTextureHandle", g_device, id, id);
    return 1;
}

void scene_attrib(kestrum_cpu *cpu, uint64_t at, uint32_t format, uint32_t offset, uint32_t stream)
{
    NVNC(cpu, "nvnVertexAttribStateSetDefaults", at);
    NVNC(cpu, "nvnVertexAttribStateSetFormat", at, format, offset);
    NVNC(cpu, "nvnVertexAttribStateSetStreamIndex", at, stream);
}

void scene_stream(kestrum_cpu *cpu, uint64_t at, uint32_t stride, uint32_t divisor)
{
    NVNC(cpu, "nvnVertexStreamStateSetDefaults", at);
    NVNC(cpu, "nvnVertexStreamStateSetStride", at, stride);
    NVNC(cpu, "nvnVertexStreamStateSetDivisor", at, divisor);
}
