/* NVN resources: a texture in a pool of the demo heap filled by
 * WriteTexels from a known image (and read back block by block), views,
 * a sampler and both pool kinds, programs over code images and control
 * sections the demo writes, every state kind bound in a list, and a window
 * of three textures acquired and presented a few rounds. The render worker
 * is on or off as TAVO_ASYNC_RENDER says. */
#include <string.h>

#include "demo.h"
#include "nvn_calls.h"

/* The demo heap is carved into fixed regions from here. The pool's 0x30000 bytes at O_POOL_MEMORY
   hold the 64x64 texture at offset 0, the window textures at 0x4000, 0x8000 and 0xc000, the
   texture pool at 0x20000, the sampler pool at 0x21000 and command memory at 0x24000 to 0x28000,
   so none of these ranges overlap. */
#define O_BASE (DEMO_OBJ_main_g_demo_heap)
#define O_NAMES (O_BASE + 0x100)
#define O_OBJECTS (O_BASE + 0x1000)
#define O_CODE (O_BASE + 0x5000)   /* three code images of 0x200 */
#define O_CONTROL (O_BASE + 0x6000) /* three control sections of 0x1000 */
#define O_IMAGE (O_BASE + 0x9000)  /* 64x64 RGBA8 */
#define O_POOL_MEMORY (O_BASE + 0x10000)
#define O_POOL_BYTES 0x30000ull
#define O_SITE (DEMO_FN_main_nnMain + 0x90)
#define O_SIZE 64u
#define O_WINDOW_TEXTURES 3


/* Each object gets its own 0x100-byte slot, so object(OB_POOL) is O_OBJECTS + 0x200; the OB_STATE
   slot is scratch that successive steps reuse at their own offsets. */
static uint64_t object(int i) { return O_OBJECTS + 0x100 * (uint64_t)i; }
/* OB_SYNC comes after one slot for each window texture, so with three textures OB_WINDOW_TEXTURE0
   is 17 and OB_SYNC is 20. */
enum {
    OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_TEXTURE, OB_VIEW, OB_SAMPLER, OB_TEXTURE_POOL, OB_SAMPLER_POOL,
    OB_CB, OB_PROGRAM_A, OB_PROGRAM_B, OB_PROGRAM_C, OB_WINDOW, OB_WINDOW_ARRAY, OB_STATE, OB_LISTS,
    OB_WINDOW_TEXTURE0, OB_SYNC = OB_WINDOW_TEXTURE0 + O_WINDOW_TEXTURES,
};

/* Texel (x, y) of the known image. */
static uint32_t texel(uint32_t x, uint32_t y) { return 0xff000000u | (x * 4) << 16 | (y * 4) << 8 | ((x ^ y) & 0xff); }

/* Where texel (x, y) of a 64-byte-wide GOB column image lies, for an image
 * of 4-byte texels and block height 2^bh GOBs (one GOB column per 16
 * texels). */
static uint64_t gob_offset(uint32_t x, uint32_t y, uint32_t width, uint32_t bh)
{
    /* A block is 2^bh GOBs stacked down, and each GOB is 64 bytes by 8 rows, or 512 bytes; blocks
       run across a block row first. Inside a GOB, the 32-byte x halves are 256 apart, row pairs
       64, 16-byte x halves 32 and odd rows 16. For example x=20, y=10, width 64, bh 2 gives bx 80,
       block 1, gob 1 and in_gob 96, so the offset is 2048 + 512 + 96 = 2656. */
    const uint64_t bx = (uint64_t)x * 4, gob_cols = ((uint64_t)width * 4 + 63) / 64;
    const uint64_t block = bx / 64 + gob_cols * ((y / 8) >> bh);
    const uint64_t gob = (y / 8) & ((1u << bh) - 1);
    const uint64_t in_x = bx % 64, in_y = y % 8;
    const uint64_t in_gob = (in_x / 32) * 256 + (in_y / 2) * 64 + ((in_x / 16) % 2) * 32 + (in_y % 2) * 16 + in_x % 16;
    return block * (512ull << bh) + gob * 512 + in_gob;
}

/* The shared builder is reset first because device, sampler and window setup use it too. A nonzero
   bh_value, staged at OB_STATE+0x80, selects a block layout; 0 keeps the builder's default, which
   the window textures use. The result is nvnTextureInitialize's x0, and callers accept only 1. */
static uint64_t make_texture(kestrum_cpu *cpu, int obj, uint32_t w, uint32_t h, uint64_t offset, uint64_t bh_value)
{
    const uint64_t b = object(OB_BUILDER), layout = object(OB_STATE) + 0x80;
    demo_st64(layout, bh_value);
    NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
    NVNC(cpu, "nvnTextureBuilderSetDevice", b, object(OB_DEVICE));
    NVNC(cpu, "nvnTextureBuilderSetSize2D", b, w, h);
    NVNC(cpu, "nvnTextureBuilderSetStorage", b, object(OB_POOL), offset);
    if (bh_value) NVNC(cpu, "nvnTextureBuilderSetPackagedTextureLayout", b, layout);
    return NVNC(cpu, "nvnTextureInitialize", object(obj), b);
}

/* A code image: magic, shader type `type` in the header word at 48; and
 * its control section with the two code sizes. */
static void make_code(int i, uint32_t type, uint32_t size)
{
    /* Each image is filled with k*7+i, so images with different i differ in their bytes. The magic
       and the header word then overwrite offsets 0 and 48; a fragment image (type 5) gets the
       header 0x1420. The control section is zeroed before its magic and size are written at 1792. */
    uint8_t *code = (uint8_t *)(uintptr_t)(O_CODE + 0x200 * (uint64_t)i);
    for (int k = 0; k < 0x200; k++) code[k] = (uint8_t)(k * 7 + i);
    const uint32_t magic = 0x12345678, header = type << 10 | 0x20;
    memcpy(code, &magic, 4);
    memcpy(code + 48, &header, 4);
    uint8_t *ctl = (uint8_t *)(uintptr_t)(O_CONTROL + 0x1000 * (uint64_t)i);
    memset(ctl, 0, 0x1000);
    const uint32_t control_magic = 0x98761234, zero = 0;
    memcpy(ctl, &control_magic, 4);
    memcpy(ctl + 1792, &size, 4);
    memcpy(ctl + 1788, &zero, 4);
}

/* Fails with 10 when the texture cannot be made and with 11 at the first texel that reads back
   wrong. It also initialises the view, sampler and both pools that states() binds later. */
static int textures_and_pools(kestrum_cpu *cpu)
{
    /* The texture: 64x64 RGBA8 at pool offset 0 with 4-GOB blocks. */
    if (make_texture(cpu, OB_TEXTURE, O_SIZE, O_SIZE, 0, 2) != 1) return 10;
    uint32_t *img = (uint32_t *)(uintptr_t)O_IMAGE;
    for (uint32_t y = 0; y < O_SIZE; y++)
        for (uint32_t x = 0; x < O_SIZE; x++) img[y * O_SIZE + x] = texel(x, y);
    /* The region holds three zero offsets and then an extent of 64, 64, 1, which covers the whole
       texture. */
    const uint64_t region = object(OB_STATE);
    const int32_t r[6] = {0, 0, 0, (int32_t)O_SIZE, (int32_t)O_SIZE, 1};
    memcpy((void *)(uintptr_t)region, r, sizeof r);
    NVNC(cpu, "nvnTextureWriteTexels", object(OB_TEXTURE), 0, region, O_IMAGE);
    /* The texture sits at pool offset 0, so its texels lie from O_POOL_MEMORY on. They are read
       with block height 2 to match make_texture's bh_value; at 4 GOB columns by 2 block rows of
       2048 bytes, that is exactly 0x4000 bytes. */
    const uint8_t *tex = (const uint8_t *)(uintptr_t)O_POOL_MEMORY;
    for (uint32_t y = 0; y < O_SIZE; y++)
        for (uint32_t x = 0; x < O_SIZE; x++) {
            uint32_t v;
            memcpy(&v, tex + gob_offset(x, y, O_SIZE, 2), 4);
            if (v != texel(x, y)) {
                demo_log("nvn-objects: texel (%u, %u) is %08x, not %08x\n", x, y, v, texel(x, y));
                return 11;
            }
        }
    demo_log("nvn-objects: %ux%u texture written and read back, %llu bytes of storage\n", O_SIZE, O_SIZE,
             (unsigned long long)NVNC(cpu, "nvnTextureGetStorageSize", object(OB_TEXTURE)));

    /* A view of the red channel only, a sampler, and both pools. */
    const uint64_t view = object(OB_VIEW);
    NVNC(cpu, "nvnTextureViewSetDefaults", view);
    NVNC(cpu, "nvnTextureViewSetSwizzle", view, 2, 2, 2, 5);
    NVNC(cpu, "nvnTextureViewSetLevels", view, 0, 1);
    const uint64_t sb = object(OB_BUILDER);
    NVNC(cpu, "nvnSamplerBuilderSetDefaults", sb);
    NVNC(cpu, "nvnSamplerBuilderSetMinMagFilter", sb, 1, 1);
    NVNC(cpu, "nvnSamplerBuilderSetWrapMode", sb, 0, 0, 0);
    NVNC(cpu, "nvnSamplerInitialize", object(OB_SAMPLER), sb);
    /* The texture pool takes 16 entries at offset 0x20000 and the sampler pool 8 at 0x21000, both
       above the window textures' last byte at 0xffff. */
    NVNC(cpu, "nvnTexturePoolInitialize", object(OB_TEXTURE_POOL), object(OB_POOL), 0x20000, 16);
    NVNC(cpu, "nvnSamplerPoolInitialize", object(OB_SAMPLER_POOL), object(OB_POOL), 0x21000, 8);
    NVNC(cpu, "nvnTexturePoolRegisterTexture", object(OB_TEXTURE_POOL), 1, object(OB_TEXTURE), 0);
    NVNC(cpu, "nvnTexturePoolRegisterTexture", object(OB_TEXTURE_POOL), 2, object(OB_TEXTURE), view);
    NVNC(cpu, "nvnTexturePoolRegisterTexture", object(OB_TEXTURE_POOL), 16, object(OB_TEXTURE), view);
    NVNC(cpu, "nvnSamplerPoolRegisterSampler", object(OB_SAMPLER_POOL), 0, object(OB_SAMPLER));
    NVNC(cpu, "nvnSamplerPoolRegisterSamplerBuilder", object(OB_SAMPLER_POOL), 1, sb);
    /* The handle pairs texture slot 2, registered with the view, with sampler slot 1, registered
       from the sampler builder. */
    const uint64_t handle = NVNC(cpu, "nvnDeviceGetTextureHandle", object(OB_DEVICE), 2, 1);
    demo_log("nvn-objects: pools of %llu textures and %llu samplers, handle %#llx\n",
             (unsigned long long)NVNC(cpu, "nvnTexturePoolGetSize", object(OB_TEXTURE_POOL)),
             (unsigned long long)NVNC(cpu, "nvnSamplerPoolGetSize", object(OB_SAMPLER_POOL)), (unsigned long long)handle);
    return 0;
}

static int programs(kestrum_cpu *cpu)
{
    make_code(0, 1, 0x180); /* vertex */
    make_code(1, 5, 0x180); /* fragment */
    make_code(2, 5, 0x1c0); /* another fragment */
    /* The stage record is four words: vertex code and control (image 0), then fragment code and
       control. Programs A and B take image 1 and C takes image 2, so only C differs. Returns 20
       when a program's shaders are not set. */
    const uint64_t stages = object(OB_STATE) + 0x40;
    for (int p = 0; p < 3; p++) {
        NVNC(cpu, "nvnProgramInitialize", object(OB_PROGRAM_A + p), object(OB_DEVICE));
        demo_st64(stages, O_CODE);
        demo_st64(stages + 8, O_CONTROL);
        demo_st64(stages + 16, O_CODE + 0x200 * (p == 2 ? 2 : 1));
        demo_st64(stages + 24, O_CONTROL + 0x1000 * (p == 2 ? 2 : 1));
        if (NVNC(cpu, "nvnProgramSetShaders", object(OB_PROGRAM_A + p), 2, stages) != 1) return 20;
    }
    /* A and B are the same program: one frozen copy; C differs. */
    const uint64_t a = demo_ld64(demo_ld64(object(OB_PROGRAM_A)) + 352);
    const uint64_t b = demo_ld64(demo_ld64(object(OB_PROGRAM_B)) + 352);
    const uint64_t c = demo_ld64(demo_ld64(object(OB_PROGRAM_C)) + 352);
    if (!a || a != b || a == c) return 21;
    demo_log("nvn-objects: three programs, two frozen copies\n");
    return 0;
}

/* Every state kind, set and bound in a list that the queue runs. */
static int states(kestrum_cpu *cpu)
{
    /* Each state kind gets 0x20 bytes at s + 0x20*k, in the order of kinds[], and the bind calls
       below use the same offsets. Kind names are assembled by hand; the longest,
       nvnVertexStreamStateSetDefaults, is 31 characters and fits name[64]. */
    const uint64_t s = object(OB_STATE);
    static const char *const kinds[] = {"BlendState", "ChannelMaskState", "ColorState", "DepthStencilState",
                                        "MultisampleState", "PolygonState", "VertexAttribState", "VertexStreamState"};
    char name[64];
    for (int k = 0; k < 8; k++) {
        strcpy(name, "nvn");
        strcat(name, kinds[k]);
        strcat(name, "SetDefaults");
        NVNC(cpu, name, s + 0x20 * (uint64_t)k);
    }
    NVNC(cpu, "nvnBlendStateSetBlendFunc", s, 6, 7, 1, 1);
    NVNC(cpu, "nvnChannelMaskStateSetChannelMask", s + 0x20, 0, 1, 1, 1, 0);
    NVNC(cpu, "nvnColorStateSetBlendEnable", s + 0x40, 0, 1);
    NVNC(cpu, "nvnDepthStencilStateSetStencilOp", s + 0x60, 3, 1, 2, 3);
    NVNC(cpu, "nvnMultisampleStateSetSamples", s + 0x80, 4);
    NVNC(cpu, "nvnPolygonStateSetCullFace", s + 0xa0, 2);
    NVNC(cpu, "nvnVertexAttribStateSetFormat", s + 0xc0, 0x2c, 12);
    NVNC(cpu, "nvnVertexStreamStateSetStride", s + 0xe0, 16);

    /* The list uses 0x4000 bytes of command memory at pool offset 0x24000. It binds program A and
       both pools, so programs() and textures_and_pools() must have run first. */
    const uint64_t cb = object(OB_CB);
    NVNC(cpu, "nvnCommandBufferInitialize", cb, object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferAddCommandMemory", cb, object(OB_POOL), 0x24000, 0x4000);
    NVNC(cpu, "nvnCommandBufferBeginRecording", cb);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, object(OB_PROGRAM_A), 3);
    NVNC(cpu, "nvnCommandBufferSetTexturePool", cb, object(OB_TEXTURE_POOL));
    NVNC(cpu, "nvnCommandBufferSetSamplerPool", cb, object(OB_SAMPLER_POOL));
    NVNC(cpu, "nvnCommandBufferBindBlendState", cb, s);
    NVNC(cpu, "nvnCommandBufferBindChannelMaskState", cb, s + 0x20);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, s + 0x40);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, s + 0x60);
    NVNC(cpu, "nvnCommandBufferBindMultisampleState", cb, s + 0x80);
    NVNC(cpu, "nvnCommandBufferBindPolygonState", cb, s + 0xa0);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 1, s + 0xc0);
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, s + 0xe0);
    const uint64_t list = NVNC(cpu, "nvnCommandBufferEndRecording", cb);
    /* nvnQueueSubmitCommands takes a count and a guest array of list handles, so the one handle is
       stored in the OB_LISTS slot. */
    demo_st64(object(OB_LISTS), list);
    NVNC(cpu, "nvnQueueSubmitCommands", object(OB_QUEUE), 1, object(OB_LISTS));
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("nvn-objects: eight state kinds bound in one list\n");
    return 0;
}

static int window(kestrum_cpu *cpu)
{
    const uint64_t arr = object(OB_WINDOW_ARRAY);
    for (int i = 0; i < O_WINDOW_TEXTURES; i++) {
        /* The window textures are 64x64 linear (bh_value 0), 0x4000 bytes apart, starting at
           0x4000 so they stay clear of the block-layout texture at 0. Any failure returns 30. */
        if (make_texture(cpu, OB_WINDOW_TEXTURE0 + i, O_SIZE, O_SIZE, 0x4000 * (uint64_t)(i + 1), 0) != 1) return 30;
        demo_st64(arr + 8 * (uint64_t)i, object(OB_WINDOW_TEXTURE0 + i));
    }
    const uint64_t wb = object(OB_BUILDER);
    NVNC(cpu, "nvnWindowBuilderSetDefaults", wb);
    NVNC(cpu, "nvnWindowBuilderSetDevice", wb, object(OB_DEVICE));
    NVNC(cpu, "nvnWindowBuilderSetTextures", wb, O_WINDOW_TEXTURES, arr);
    /* The window uses the builder slot, reset first by SetDefaults; 31 means the window was not
       initialised. */
    if (NVNC(cpu, "nvnWindowInitialize", object(OB_WINDOW), wb) != 1) return 31;
    NVNC(cpu, "nvnSyncInitialize", object(OB_SYNC), object(OB_DEVICE));
    const uint64_t index = object(OB_STATE) + 0x100;
    /* The index is set to ~0 before each acquire, which reads back as -1, so a call that writes
       nothing fails the check. Textures must come back round robin; round 5, for example, expects
       5 % 3 = 2. Anything else returns 32. */
    for (int round = 0; round < 7; round++) {
        demo_st64(index, ~0ull);
        NVNC(cpu, "nvnWindowAcquireTexture", object(OB_WINDOW), object(OB_SYNC), index);
        const int32_t i = (int32_t)demo_ld64(index);
        if (i != round % O_WINDOW_TEXTURES) return 32;
        NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), (uint64_t)i);
    }
    NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), 5);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("nvn-objects: window of %llu textures acquired and presented 7 times\n",
             (unsigned long long)NVNC(cpu, "nvnWindowGetNumTextures", object(OB_WINDOW)));
    return 0;
}

static int run_nvn_objects(kestrum_cpu *cpu)
{
    /* The entry points must be resolvable and the device, queue and pool built before any other
       step; these fail with 1 and 2. */
    if (!nvn_calls_open(cpu, O_NAMES, O_SITE)) return 1;
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), O_POOL_MEMORY, O_POOL_BYTES))
        return 2;
    int rc;
    /* The steps run in this order because states() binds objects that the two before it make, and
       the chain stops at the first nonzero code (10s, 20s or 30s), which tells which step failed. */
    if ((rc = textures_and_pools(cpu)) || (rc = programs(cpu)) || (rc = states(cpu)) || (rc = window(cpu))) return rc;
    NVNC(cpu, "nvnTextureFinalize", object(OB_TEXTURE));
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("nvn-objects: done\n");
    return 0;
}

DEMO_SCENARIO("nvn-objects", "NVN textures, views, samplers, pools, programs, states and a window", run_nvn_objects);
