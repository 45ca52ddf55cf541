/* Clears and copies through the NVN entry points into a window texture:
 * a 16x16 target cleared whole, through mask 0x5 and inside a scissor, its
 * depth/stencil partner cleared with stencil masks 0xff and 0x0f, an RGB8
 * upload copied into the target, a 16x16 texture cleared whole and in a
 * region (CLEAR_TEXTURE), the target blitted x4 (nearest) onto the 64x64
 * window texture with the cleared texture copied into its corner, and the
 * window texture read back into the guest heap. One submission, a fence
 * waited on, the CRC-32 of the readback, and a present.
 *
 * The picture, texel (x, y) of the 64x64 window texture:
 *   x >= 48 and y >= 48: cyan (0, 255, 255, 255) where x < 56 and y < 56,
 *                        else magenta (255, 0, 255, 255);
 *   otherwise texel (u, v) = (x / 4, y / 4) of the target:
 *     u >= 8 and v < 8:  the upload, ((u - 8) * 32, v * 32, 128, 255);
 *     4 <= u, v < 12:    green (0, 255, 0, 255);
 *     else:              blue (0, 0, 255, 255). */
#include <string.h>

#include "demo.h"
#include "demo_kernel.h"
#include "nvn_calls.h"

#define C_BASE (DEMO_OBJ_main_g_demo_heap)
#define C_NAMES (C_BASE + 0x100)
#define C_OBJECTS (C_BASE + 0x1000)
#define C_DATA (C_BASE + 0x4000)
#define C_POOL_MEMORY (C_BASE + 0x10000)
#define C_POOL_BYTES 0x30000ull
#define C_SITE (DEMO_FN_main_nnMain + 0x90)
#define C_HEAP_SIZE 0x200000ull
#define C_WINDOW 64u
#define C_TARGET 16u
#define C_UPLOAD 8u

enum { F_RGB8 = 25, F_RGBA8 = 37, F_D32FS8 = 54 };

enum {
    OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_CB, OB_SYNC, OB_WINDOW, OB_WINDOW_ARRAY, OB_LISTS, OB_ARGS,
    OB_WIN0, OB_WIN1, OB_TARGET, OB_DEPTH, OB_UPLOAD, OB_AUX,
};

static uint64_t object(int i) { return C_OBJECTS + 0x100 * (uint64_t)i; }


/* Small argument records (colours, regions, pointer arrays) in the data area. */
static uint64_t g_data_at;
static uint64_t data(const void *bytes, uint64_t n) { return nvn_calls_data(&g_data_at, bytes, n); }
static uint64_t colour(float r, float g, float b, float a)
{
    const float c[4] = {r, g, b, a};
    return data(c, sizeof c);
}
static uint64_t region(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t r[6] = {x, y, 0, w, h, 1};
    return data(r, sizeof r);
}

static uint64_t make_texture(kestrum_cpu *cpu, int obj, uint32_t format, uint32_t size, uint64_t offset)
{
    const uint64_t b = object(OB_BUILDER);
    NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
    NVNC(cpu, "nvnTextureBuilderSetDevice", b, object(OB_DEVICE));
    NVNC(cpu, "nvnTextureBuilderSetSize2D", b, size, size);
    NVNC(cpu, "nvnTextureBuilderSetFormat", b, format);
    NVNC(cpu, "nvnTextureBuilderSetStorage", b, object(OB_POOL), offset);
    return NVNC(cpu, "nvnTextureInitialize", object(obj), b);
}

static int objects(kestrum_cpu *cpu)
{
    static const struct {
        int obj;
        uint32_t format, size;
    } k_textures[] = {
        {OB_WIN0, F_RGBA8, C_WINDOW}, {OB_WIN1, F_RGBA8, C_WINDOW},  {OB_TARGET, F_RGBA8, C_TARGET},
        {OB_DEPTH, F_D32FS8, C_TARGET}, {OB_UPLOAD, F_RGB8, C_UPLOAD}, {OB_AUX, F_RGBA8, C_TARGET},
    };
    for (unsigned i = 0; i < sizeof k_textures / sizeof k_textures[0]; i++)
        if (make_texture(cpu, k_textures[i].obj, k_textures[i].format, k_textures[i].size, 0x8000ull * i) != 1)
            return 10 + (int)i;
    const uint64_t arr = object(OB_WINDOW_ARRAY);
    demo_st64(arr, object(OB_WIN0));
    demo_st64(arr + 8, object(OB_WIN1));
    const uint64_t wb = object(OB_BUILDER);
    NVNC(cpu, "nvnWindowBuilderSetDefaults", wb);
    NVNC(cpu, "nvnWindowBuilderSetDevice", wb, object(OB_DEVICE));
    NVNC(cpu, "nvnWindowBuilderSetTextures", wb, 2, arr);
    if (NVNC(cpu, "nvnWindowInitialize", object(OB_WINDOW), wb) != 1) return 20;
    NVNC(cpu, "nvnSyncInitialize", object(OB_SYNC), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferInitialize", object(OB_CB), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferAddCommandMemory", object(OB_CB), object(OB_POOL), 0x8000ull * 6, 0x8000);
    return 0;
}

/* The upload's source: 8x8 RGB8 texels (x * 32, y * 32, 128). */
static uint64_t upload_source(void)
{
    uint8_t texels[C_UPLOAD * C_UPLOAD * 3];
    for (uint32_t y = 0; y < C_UPLOAD; y++)
        for (uint32_t x = 0; x < C_UPLOAD; x++) {
            uint8_t *t = &texels[(y * C_UPLOAD + x) * 3];
            t[0] = (uint8_t)(x * 32);
            t[1] = (uint8_t)(y * 32);
            t[2] = 128;
        }
    return data(texels, sizeof texels);
}

/* The target and its depth/stencil partner: clears and the upload. */
static void record_target(kestrum_cpu *cpu, uint64_t cb)
{
    const uint64_t target_ptr = data((uint64_t[]){object(OB_TARGET)}, 8);
    const uint64_t depth = object(OB_DEPTH);
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 1, target_ptr, 0, depth, 0);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, colour(1, 0, 0, 1), 0xf);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, colour(0, 1, 1, 0), 0x5);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 4, 4, 8, 8);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, colour(0, 1, 0, 1), 0xf);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, C_TARGET, C_TARGET);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 0.5f, cb, 1, 0x80, 0xff);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 0.0f, cb, 0, 0x0f, 0x0f);
    NVNC(cpu, "nvnCommandBufferCopyBufferToTexture", cb, upload_source(), object(OB_UPLOAD), 0,
        region(0, 0, C_UPLOAD, C_UPLOAD), 0);
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, object(OB_UPLOAD), 0, region(0, 0, C_UPLOAD, C_UPLOAD),
        object(OB_TARGET), 0, region(C_TARGET - C_UPLOAD, 0, C_UPLOAD, C_UPLOAD), 0);
}

/* The window texture: the x4 blit, the cleared texture in its corner, the
 * readback. */
static void record_window(kestrum_cpu *cpu, uint64_t cb, uint64_t window_texture, uint64_t readback)
{
    NVNC(cpu, "nvnCommandBufferClearTexture", cb, object(OB_AUX), 0, 0, colour(1, 0, 1, 1), 0xf);
    NVNC(cpu, "nvnCommandBufferClearTexture", cb, object(OB_AUX), 0, region(0, 0, 8, 8), colour(0, 1, 1, 1), 0xf);
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, object(OB_TARGET), 0, region(0, 0, C_TARGET, C_TARGET),
        window_texture, 0, region(0, 0, C_WINDOW, C_WINDOW), 0);
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, object(OB_AUX), 0, region(0, 0, C_TARGET, C_TARGET),
        window_texture, 0, region(C_WINDOW - C_TARGET, C_WINDOW - C_TARGET, C_TARGET, C_TARGET), 0);
    NVNC(cpu, "nvnCommandBufferCopyTextureToBuffer", cb, window_texture, 0, region(0, 0, C_WINDOW, C_WINDOW), readback,
        0);
}

static uint32_t crc32(const uint8_t *p, uint64_t n)
{
    uint32_t c = 0xffffffffu;
    for (uint64_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

static int run_clears_copies(kestrum_cpu *cpu)
{
    g_data_at = C_DATA;
    if (!nvn_calls_open(cpu, C_NAMES, C_SITE)) return 1;
    if (demo_svc(cpu, 0x01, C_SITE, 0, C_HEAP_SIZE, 0, 0) != DEMO_SVC_OK) return 2;
    const uint64_t readback = cpu->x[1];
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), C_POOL_MEMORY, C_POOL_BYTES))
        return 3;
    int rc = objects(cpu);
    if (rc) return rc;

    const uint64_t index = object(OB_ARGS);
    demo_st64(index, ~0ull);
    NVNC(cpu, "nvnWindowAcquireTexture", object(OB_WINDOW), object(OB_SYNC), index);
    const int32_t acquired = (int32_t)demo_ld64(index);
    if (acquired < 0 || acquired > 1) return 30;
    const uint64_t window_texture = object(acquired ? OB_WIN1 : OB_WIN0);

    const uint64_t cb = object(OB_CB);
    memset((void *)(uintptr_t)readback, 0, C_WINDOW * C_WINDOW * 4);
    NVNC(cpu, "nvnCommandBufferBeginRecording", cb);
    record_target(cpu, cb);
    record_window(cpu, cb, window_texture, readback);
    demo_st64(object(OB_LISTS), NVNC(cpu, "nvnCommandBufferEndRecording", cb));
    NVNC(cpu, "nvnQueueSubmitCommands", object(OB_QUEUE), 1, object(OB_LISTS));
    NVNC(cpu, "nvnQueueFenceSync", object(OB_QUEUE), object(OB_SYNC), 0, 0);
    if (NVNC(cpu, "nvnSyncWait", object(OB_SYNC), ~0ull) != 0) return 31;
    // Printed before the present: a window shot of that present may end the run.
    demo_log("clears-copies: readback crc %08x\n", crc32((const uint8_t *)(uintptr_t)readback, C_WINDOW * C_WINDOW * 4));
    NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), (uint64_t)acquired);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("clears-copies: presented\n");
    return 0;
}

DEMO_SCENARIO("clears-copies", "NVN clears, uploads, copies, a x4 blit and a readback presented in a window",
              run_clears_copies);
