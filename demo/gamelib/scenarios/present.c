/* "present": a window of two 320x180 sRGB textures; the first present makes
 * the texture's image, a host frame then fills it with a known pattern
 * (texel (x, y) = present_pattern below) and the game presents it frame
 * after frame, so that a window shot shows the pattern unchanged: 1:1 in a
 * 320x180 window, upright (rows stored bottom-up, as for NVN's lower-left
 * window origin), and the stored sRGB bytes reach the window as they are.
 * The texture is GPU-owned once presented, so its pixels come from the host
 * frame, never from guest memory. */
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "nvn_calls.h"

#define P_BASE (DEMO_OBJ_main_g_demo_heap)
#define P_NAMES (P_BASE + 0x100)
#define P_OBJECTS (P_BASE + 0x200)
#define P_POOL_MEMORY (P_BASE + 0x2000)
#define P_POOL_BYTES 0x3E000ull
#define P_SITE (DEMO_FN_main_nnMain + 0xB0)
#define P_WIDTH 320u
#define P_HEIGHT 180u
#define P_FORMAT_RGBA8_SRGB 56u
#define P_FRAMES 600

/* The host frame, handed to the runtime (it copies it). */
void renderer_upload_rgba(void *texture, const void *pixels, uint32_t width, uint32_t height, uint32_t stride);
static uint8_t g_pixels[P_WIDTH * P_HEIGHT * 4];

/* The pattern's R, G, B; alpha 255. Kept in step with the end-to-end test. */
static void present_pattern(uint32_t x, uint32_t y, uint8_t *px)
{
    px[0] = (uint8_t)(x * 255 / (P_WIDTH - 1));
    px[1] = (uint8_t)(y * 255 / (P_HEIGHT - 1));
    px[2] = (uint8_t)((x ^ y) * 7);
    px[3] = 255;
}

/* "post": the same window holding a picture that shows the post chain at
 * work: a two-way gradient under a faint two-pixel checker (too faint for
 * SMAA's edges, enough for the sharpening), a one-pixel checker, and flat
 * areas with hard edges (a diagonal and a rectangle), side by side in thirds. Kept in
 * step with the end-to-end test. */
static void post_pattern(uint32_t x, uint32_t y, uint8_t *px)
{
    const uint32_t third = P_WIDTH / 3;
    if (x < third) {
        px[0] = (uint8_t)(x * 2);
        px[1] = (uint8_t)(y + ((((x >> 1) + (y >> 1)) & 1) ? 24 : 0));
        px[2] = 96;
    } else if (x < 2 * third) {
        px[0] = px[1] = px[2] = ((x + y) & 1) ? 230 : 20;
    } else if (x >= 250 && x < 300 && y >= 60 && y < 120) {
        px[0] = px[1] = px[2] = 250;
    } else if (2 * y > 3 * (x - 2 * third) + 40) {
        px[0] = 200, px[1] = 60, px[2] = 40;
    } else {
        px[0] = 20, px[1] = 40, px[2] = 200;
    }
    px[3] = 255;
}

static void (*g_pattern)(uint32_t x, uint32_t y, uint8_t *px) = present_pattern;


enum { OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_WINDOW, OB_ARRAY, OB_INDEX, OB_SYNC, OB_TEXTURE0, OB_COUNT = OB_TEXTURE0 + 2 };
static uint64_t object(int i) { return P_OBJECTS + 0x100 * (uint64_t)i; }

static int make_window(kestrum_cpu *cpu)
{
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), P_POOL_MEMORY, P_POOL_BYTES))
        return 2;
    const nvn_calls_window_objects o = {object(OB_DEVICE), object(OB_POOL), b, object(OB_WINDOW), object(OB_ARRAY),
                                        object(OB_SYNC), {object(OB_TEXTURE0), object(OB_TEXTURE0 + 1)}};
    return nvn_calls_host_window(cpu, &o, P_POOL_BYTES, P_WIDTH, P_HEIGHT, P_FORMAT_RGBA8_SRGB);
}

/* How many frames follow the first: TAVO_DEMO_FRAMES when it is a positive
 * number (a run that a test drives by hand wants more), else P_FRAMES. */
static int present_frames(void)
{
    const char *v = getenv("TAVO_DEMO_FRAMES");
    const int n = v ? atoi(v) : 0;
    return n > 0 ? n : P_FRAMES;
}

/* Acquires the next window texture and presents texture 0 in its place. */
static void present_once(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnWindowAcquireTexture", object(OB_WINDOW), object(OB_SYNC), object(OB_INDEX));
    NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), 0);
}

static int run_present(kestrum_cpu *cpu)
{
    if (!nvn_calls_open(cpu, P_NAMES, P_SITE)) return 1;
    int rc = make_window(cpu);
    if (rc) return rc;
    present_once(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    /* The device keeps NVN's lower-left window origin: texture row 0 is the
     * picture's bottom row, and the window shows the picture upright. */
    for (uint32_t y = 0; y < P_HEIGHT; y++)
        for (uint32_t x = 0; x < P_WIDTH; x++)
            g_pattern(x, y, g_pixels + 4 * ((P_HEIGHT - 1 - y) * P_WIDTH + x));
    /* The host object behind the game's texture object is in its first word. */
    void *texture = (void *)(uintptr_t)demo_ld64(object(OB_TEXTURE0));
    renderer_upload_rgba(texture, g_pixels, P_WIDTH, P_HEIGHT, P_WIDTH * 4);
    demo_log("present: pattern uploaded; presenting\n");
    const int frames = present_frames();
    for (int i = 0; i < frames; i++) present_once(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("present: %d frames presented\n", frames + 1);
    return 0;
}

DEMO_SCENARIO("present", "presents a 320x180 sRGB texture holding a known pattern", run_present);

static int run_post(kestrum_cpu *cpu)
{
    g_pattern = post_pattern;
    return run_present(cpu);
}

DEMO_SCENARIO("post", "presents a 320x180 picture of gradients, a checker and hard edges for the post chain",
              run_post);
