/* "save-slots": a save-slot thumbnail drawn the way the game draws one, on
 * the screen kit's window, two frames. Each frame renders into a 320x180
 * RGBA8 texture (one colour target, no depth): cleared to (40, 60, 90), then
 * three rectangles of the vertex-colour program, in memory rows (row 0 the
 * first row of the texture's storage):
 *     [20, 140) x [20, 100)   (220, 120, 40)
 *     [100, 300) x [60, 160)  (30, 200, 110)
 *     [0, 320) x [170, 180)   (250, 250, 250)
 * then waits for the GPU, reads the texture's guest storage as the game
 * reads a thumbnail back and prints its CRC-32 ("[demo] save-slots: frame
 * %d storage crc %08x"), and reports a loaded save thumbnail (a 320x180 RGB
 * image in the guest heap) through tavo_thumb_loaded. The runtime writes
 * the rendered thumbnail into the storage only when the draw's fragment
 * shader is the capture shader (TAVO_THUMB_FS). */
#include <string.h>

#include "demo_shaders.h"
#include "det_screen.h"
#include "nvn_calls.h"
#include "scene_kit.h"

#define SS_SITE (DEMO_FN_main_nnMain + 0x100)
#define SS_FRAMES 2
#define SS_POOL_MORE 0x200000ull
#define SS_W 320
#define SS_H 180
#define SS_RGB_BYTES (SS_W * SS_H * 3)

enum { F_RGBA32F = 46, F_RGBA8 = 37, MODE_TRIANGLES = 4 };
enum { O_BUILDER, O_THUMB, O_COLOR, O_ATTRIBS, O_STREAMS, O_PROGRAM, O_COUNT };


static float u8f(int v) { return (float)v / 255.0f; }

typedef struct thumb_rect {
    int x0, y0, x1, y1;
    int r, g, b;
} thumb_rect;

static const thumb_rect k_rects[3] = {
    {20, 20, 140, 100, 220, 120, 40},
    {100, 60, 300, 160, 30, 200, 110},
    {0, 170, 320, 180, 250, 250, 250},
};

static uint64_t rect_vertices(const thumb_rect *q)
{
    const float X0 = 2.0f * q->x0 / SS_W - 1, X1 = 2.0f * q->x1 / SS_W - 1;
    const float Y0 = 2.0f * q->y0 / SS_H - 1, Y1 = 2.0f * q->y1 / SS_H - 1;
    const float c[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
    static const int k[6] = {0, 1, 2, 0, 2, 3};
    float v[6 * 8];
    for (int i = 0; i < 6; i++) {
        float *e = v + 8 * i;
        e[0] = c[k[i]][0], e[1] = c[k[i]][1], e[2] = 0, e[3] = 1;
        e[4] = u8f(q->r), e[5] = u8f(q->g), e[6] = u8f(q->b), e[7] = 1;
    }
    return scene_put(v, sizeof v);
}

typedef struct scene {
    uint64_t thumb_storage, thumb_bytes;
    uint64_t target_list, bg, quads[3], rgb;
} scene;
static scene g_s;


static int make_thumb(kestrum_cpu *cpu, const det_screen_objects *o)
{
    uint64_t offset = o->pool_free, placed = 0;
    if (!scene_texture(cpu, O_THUMB, O_BUILDER, F_RGBA8, SS_W, SS_H, &offset, o->pool_free + o->pool_free_bytes,
                       &placed))
        return 0;
    g_s.thumb_storage = o->pool_memory + placed;
    g_s.thumb_bytes = offset - placed;
    g_s.target_list = scene_put((uint64_t[]){scene_object(O_THUMB)}, 8);
    return 1;
}

static void make_states(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnColorStateSetDefaults", scene_object(O_COLOR));
    scene_attrib(cpu, scene_object(O_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_ATTRIBS) + 4, F_RGBA32F, 16, 0);
    scene_stream(cpu, scene_object(O_STREAMS), 32, 0);
}

static int set_up(kestrum_cpu *cpu, uint64_t heap)
{
    const det_screen_objects o = det_screen_objects_of();
    scene_start(heap + 0x1000, O_COUNT, o.device, o.pool);
    if (!nvn_calls_open(cpu, scene_take(64, 16), SS_SITE)) return 0;
    const float bg[4] = {u8f(40), u8f(60), u8f(90), 1};
    g_s.bg = scene_put(bg, sizeof bg);
    for (int i = 0; i < 3; i++) g_s.quads[i] = rect_vertices(&k_rects[i]);
    /* The loaded save's own RGB image, as the game keeps it. */
    g_s.rgb = scene_take(SS_RGB_BYTES, 256);
    for (uint32_t i = 0; i < SS_RGB_BYTES; i++) ((uint8_t *)(uintptr_t)g_s.rgb)[i] = (uint8_t)(i * 31 + 7);
    make_states(cpu);
    return make_thumb(cpu, &o) && scene_program(cpu, O_PROGRAM, "vs_colour", "fs_colour", 0, 0);
}

static void record_thumbnail(kestrum_cpu *cpu, uint64_t cb)
{
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 1, g_s.target_list, 0, 0, 0);
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, SS_W, SS_H);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, SS_W, SS_H);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.bg, 0xF);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROGRAM), 0x3);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR));
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    for (int i = 0; i < 3; i++) {
        NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_s.quads[i], 6 * 32);
        NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 0, 6);
    }
    /* The window shows the frame's clear; the thumbnail stays off screen. */
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 1, det_screen_target_list(), 0, 0, 0);
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, DET_SCREEN_W, DET_SCREEN_H);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, DET_SCREEN_W, DET_SCREEN_H);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.bg, 0xF);
}

static int run_save_slots(kestrum_cpu *cpu)
{
    const uint64_t heap = det_screen_open_more(cpu, SS_POOL_MORE, SS_SITE);
    if (!heap) return 1;
    if (!set_up(cpu, heap)) return 2;
    for (int frame = 1; frame <= SS_FRAMES; frame++) {
        const uint64_t cb = det_screen_begin(cpu, 0, SS_SITE);
        if (!cb) return 3;
        record_thumbnail(cpu, cb);
        det_screen_submit(cpu, SS_SITE);
        det_screen_wait(cpu, SS_SITE);
        const uint32_t crc = demo_crc32(0, (const uint8_t *)(uintptr_t)g_s.thumb_storage, g_s.thumb_bytes);
        demo_log("save-slots: frame %d storage crc %08x (%llu bytes)\n", frame, crc,
                 (unsigned long long)g_s.thumb_bytes);
        tavo_thumb_loaded(g_s.rgb, SS_RGB_BYTES);
        det_screen_show(cpu, SS_SITE);
    }
    NVNC(cpu, "nvnQueueFinish", det_screen_objects_of().queue);
    return 0;
}

DEMO_SCENARIO("save-slots",
              "a 320x180 save-slot thumbnail drawn, its guest storage read back as the game reads it (a CRC) and "
              "a loaded save thumbnail reported",
              run_save_slots);
