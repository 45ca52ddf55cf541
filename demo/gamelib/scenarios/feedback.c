/* "feedback": draws that read what draws wrote, on the 1280x720 window of
 * the screen kit, two frames of the same scene. In memory rows (row 0 the
 * bottom row of the window), colours as bytes:
 *
 *   the window cleared to (24, 40, 72);
 *   a 256x128 target A, copied to the window at (40, 40), with a second
 *   target B bound beside it (channels of B never written by a draw):
 *     A cleared to black, B to (40, 80, 120);
 *     [128, 256) x [0, 64) of A drawn (100, 50, 0), then drawn again by a
 *       quad that samples A itself under each fragment and adds the
 *       constant (60, 60, 60, 0): (160, 110, 60);
 *     [0, 64) x [0, 64) and [64, 128) x [0, 64): B sampled plus
 *       (20, 30, 10, 0): (60, 110, 130);
 *     B cleared to (200, 100, 50); [0, 256) x [64, 128): B sampled plus the
 *       same constant: (220, 130, 60);
 *   a quad [40, 200) x [300, 400) of (200, 60, 40) drawn by a vertex
 *     shader that also stores its vertices, moved 200 pixels right, in a
 *     buffer of the guest heap; the next draw reads that buffer as its
 *     vertices: [240, 400) x [300, 400) of (200, 60, 40);
 *   a 128x128 target C0 (one of five colour targets, with a depth target),
 *     copied to the window at (400, 40): cleared to black, then 64 like
 *     indexed draws of one program, each binding stream 1 to the next
 *     52-byte record of an array: square i, 8x8 at (16 (i % 8), 16 (i / 8)),
 *     colour ((4 i) & 255, 255 - 3 i, 100).
 * The scene's program of the 64 draws carries the code hashes of a cliff
 * batch candidate (a solved word of constants after each stage's code). */
#include <string.h>

#include "demo_shaders.h"
#include "det_screen.h"
#include "nvn_calls.h"
#include "scene_kit.h"

#define FB_SITE (DEMO_FN_main_nnMain + 0xE0)
#define FB_FRAMES 2
#define FB_POOL_MORE 0x400000ull
#define FB_AW 256
#define FB_AH 128
#define FB_CW 128
#define FB_OBJECTS 64
#define FB_RECORD 52
#define FB_TEX_A 10u
#define FB_TEX_B 11u
#define FB_POOL_ENTRIES 64u

enum { F_RGBA32F = 46, F_RGBA8 = 37, F_DEPTH32F = 52 };
enum { MODE_TRIANGLES = 4, STAGE_VERTEX = 0, STAGE_FRAGMENT = 1, DEPTH_LEQUAL = 4 };

enum {
    O_BUILDER, O_A, O_B, O_C0, O_C1, O_C2, O_C3, O_C4, O_DEPTH, O_TEX_POOL, O_COLOR, O_DEPTH_ON, O_DEPTH_OFF,
    O_ATTRIBS, O_STREAMS, O_CLIFF_ATTRIBS, O_CLIFF_STREAMS, O_PROG_COLOUR, O_PROG_TEXEL, O_PROG_STORE, O_PROG_CLIFF,
    O_COUNT
};

static uint64_t g_device, g_pool;

static float u8f(int v) { return (float)v / 255.0f; }
static uint64_t colour(int r, int g, int b, int a)
{
    const float c[4] = {u8f(r), u8f(g), u8f(b), u8f(a)};
    return scene_put(c, sizeof c);
}
static uint64_t region(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t r[6] = {x, y, 0, w, h, 1};
    return scene_put(r, sizeof r);
}

/* Six vertices {x, y, 0, 1, r, g, b, 1} of [x0, x1) x [y0, y1) in a w x h target. */
static uint64_t quad(int x0, int y0, int x1, int y1, int w, int h, int r, int g, int b)
{
    const float X0 = 2.0f * x0 / w - 1, X1 = 2.0f * x1 / w - 1, Y0 = 2.0f * y0 / h - 1, Y1 = 2.0f * y1 / h - 1;
    const float c[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
    static const int k[6] = {0, 1, 2, 0, 2, 3};
    float v[6 * 8];
    for (int i = 0; i < 6; i++) {
        float *e = v + 8 * i;
        e[0] = c[k[i]][0], e[1] = c[k[i]][1], e[2] = 0, e[3] = 1;
        e[4] = u8f(r), e[5] = u8f(g), e[6] = u8f(b), e[7] = 1;
    }
    return scene_put(v, sizeof v);
}




typedef struct scene {
    uint64_t cb;
    uint64_t a_list, c_list, handle_a, handle_b;
    uint64_t black, bg, b0, b1, k1, k2, k0, shift;
    uint64_t self_quad, r1, r2, r3, writer_quad, stored;
    uint64_t square, indices, records;
} scene;
static scene g_s;

static void make_states(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnColorStateSetDefaults", scene_object(O_COLOR));
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_ON));
    NVNC(cpu, "nvnDepthStencilStateSetDepthTestEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthWriteEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthFunc", scene_object(O_DEPTH_ON), DEPTH_LEQUAL);
    scene_attrib(cpu, scene_object(O_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_ATTRIBS) + 4, F_RGBA32F, 16, 0);
    scene_stream(cpu, scene_object(O_STREAMS), 32, 0);
    /* The candidate's layout: position per vertex, {offset, colour} per
     * instance from one 52-byte record. */
    scene_attrib(cpu, scene_object(O_CLIFF_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_CLIFF_ATTRIBS) + 4, F_RGBA32F, 16, 1);
    scene_attrib(cpu, scene_object(O_CLIFF_ATTRIBS) + 8, F_RGBA32F, 0, 1);
    scene_stream(cpu, scene_object(O_CLIFF_STREAMS), 16, 0);
    scene_stream(cpu, scene_object(O_CLIFF_STREAMS) + 8, FB_RECORD, 1);
}

static void make_geometry(void)
{
    scene *s = &g_s;
    s->black = colour(0, 0, 0, 255);
    s->bg = colour(24, 40, 72, 255);
    s->b0 = colour(40, 80, 120, 255);
    s->b1 = colour(200, 100, 50, 255);
    s->k1 = colour(60, 60, 60, 0);
    s->k2 = colour(20, 30, 10, 0);
    {
        const float shift[4] = {2.0f * 200 / DET_SCREEN_W, 0, 0, 0};
        s->shift = scene_put(shift, sizeof shift);
    }
    s->self_quad = quad(128, 0, 256, 64, FB_AW, FB_AH, 100, 50, 0);
    s->r1 = quad(0, 0, 64, 64, FB_AW, FB_AH, 0, 0, 0);
    s->r2 = quad(64, 0, 128, 64, FB_AW, FB_AH, 0, 0, 0);
    s->r3 = quad(0, 64, 256, 128, FB_AW, FB_AH, 0, 0, 0);
    s->writer_quad = quad(40, 300, 200, 400, DET_SCREEN_W, DET_SCREEN_H, 200, 60, 40);
    s->stored = scene_take(6 * 32, 256);
    {
        const float sq[4][4] = {{-1, -1, 0, 1}, {-0.875f, -1, 0, 1}, {-0.875f, -0.875f, 0, 1}, {-1, -0.875f, 0, 1}};
        s->square = scene_put(sq, sizeof sq);
        const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
        s->indices = scene_put(idx, sizeof idx);
    }
    s->records = scene_take((uint64_t)FB_OBJECTS * FB_RECORD, 256);
    for (int i = 0; i < FB_OBJECTS; i++) {
        float r[13];
        memset(r, 0, sizeof r);
        r[0] = 0.25f * (float)(i % 8);
        r[1] = 0.25f * (float)(i / 8);
        r[4] = u8f((4 * i) & 255), r[5] = u8f(255 - 3 * i), r[6] = u8f(100), r[7] = 1;
        memcpy((void *)(uintptr_t)(s->records + (uint64_t)FB_RECORD * i), r, FB_RECORD);
    }
}

static void draw_quad(kestrum_cpu *cpu, uint64_t vb)
{
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", g_s.cb, 0, vb, 6 * 32);
    NVNC(cpu, "nvnCommandBufferDrawArrays", g_s.cb, MODE_TRIANGLES, 0, 6);
}

static void viewport(kestrum_cpu *cpu, int w, int h)
{
    NVNC(cpu, "nvnCommandBufferSetViewport", g_s.cb, 0, 0, w, h);
    NVNC(cpu, "nvnCommandBufferSetScissor", g_s.cb, 0, 0, w, h);
}

/* A and B: a quad sampling its own target, two reads of B, a clear, a third. */
static void record_feedback(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 2, g_s.a_list, 0, 0, 0);
    viewport(cpu, FB_AW, FB_AH);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.black, 0xF);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 1, g_s.b0, 0xF);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_COLOUR), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    draw_quad(cpu, g_s.self_quad);
    NVNC(cpu, "nvnCommandBufferSetTexturePool", cb, scene_object(O_TEX_POOL));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_TEXEL), 0x3);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, g_s.handle_a);
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_FRAGMENT, 3, g_s.k1, 16);
    draw_quad(cpu, g_s.self_quad);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, g_s.handle_b);
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_FRAGMENT, 3, g_s.k2, 16);
    draw_quad(cpu, g_s.r1);
    draw_quad(cpu, g_s.r2);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 1, g_s.b1, 0xF);
    draw_quad(cpu, g_s.r3);
}

/* The vertex writer and the draw that reads its vertices, in the window. */
static void record_writer(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 1, det_screen_target_list(), 0, 0, 0);
    viewport(cpu, DET_SCREEN_W, DET_SCREEN_H);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_STORE), 0x3);
    NVNC(cpu, "nvnCommandBufferBindStorageBuffer", cb, STAGE_VERTEX, 0, g_s.stored, 6 * 32);
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_VERTEX, 3, g_s.shift, 16);
    draw_quad(cpu, g_s.writer_quad);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_COLOUR), 0x3);
    draw_quad(cpu, g_s.stored);
}

/* 64 like draws into C0 of five targets with depth. */
static void record_cliff(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 5, g_s.c_list, 0, scene_object(O_DEPTH), 0);
    viewport(cpu, FB_CW, FB_CW);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.black, 0xF);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 1.0f, cb, 1, 0, 0);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_ON));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_CLIFF), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 3, scene_object(O_CLIFF_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 2, scene_object(O_CLIFF_STREAMS));
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_s.square, 64);
    for (int i = 0; i < FB_OBJECTS; i++) {
        NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 1, g_s.records + (uint64_t)FB_RECORD * i,
             (uint64_t)FB_RECORD * (FB_OBJECTS - i));
        NVNC(cpu, "nvnCommandBufferDrawElements", cb, MODE_TRIANGLES, 1, 6, g_s.indices);
    }
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_OFF));
}

static void record_composite(kestrum_cpu *cpu, uint64_t window)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, scene_object(O_A), 0, region(0, 0, FB_AW, FB_AH), window, 0,
         region(40, 40, FB_AW, FB_AH), 0);
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, scene_object(O_C0), 0, region(0, 0, FB_CW, FB_CW), window, 0,
         region(400, 40, FB_CW, FB_CW), 0);
}

static int make_textures(kestrum_cpu *cpu, const det_screen_objects *o)
{
    uint64_t offset = o->pool_free;
    const uint64_t end = o->pool_free + o->pool_free_bytes;
    if (!scene_texture(cpu, O_A, O_BUILDER, F_RGBA8, FB_AW, FB_AH, &offset, end, NULL)) return 0;
    if (!scene_texture(cpu, O_B, O_BUILDER, F_RGBA8, FB_AW, FB_AH, &offset, end, NULL)) return 0;
    for (int i = O_C0; i <= O_C4; i++)
        if (!scene_texture(cpu, i, O_BUILDER, F_RGBA8, FB_CW, FB_CW, &offset, end, NULL)) return 0;
    if (!scene_texture(cpu, O_DEPTH, O_BUILDER, F_DEPTH32F, FB_CW, FB_CW, &offset, end, NULL)) return 0;
    const uint64_t bytes = FB_POOL_ENTRIES * 32ull;
    if (offset + bytes > end) return 0;
    if (NVNC(cpu, "nvnTexturePoolInitialize", scene_object(O_TEX_POOL), g_pool, offset, FB_POOL_ENTRIES) != 1) return 0;
    NVNC(cpu, "nvnTexturePoolRegisterTexture", scene_object(O_TEX_POOL), FB_TEX_A, scene_object(O_A), 0);
    NVNC(cpu, "nvnTexturePoolRegisterTexture", scene_object(O_TEX_POOL), FB_TEX_B, scene_object(O_B), 0);
    g_s.handle_a = NVNC(cpu, "nvnDeviceGetTextureHandle", g_device, FB_TEX_A, 0);
    g_s.handle_b = NVNC(cpu, "nvnDeviceGetTextureHandle", g_device, FB_TEX_B, 0);
    const uint64_t ab[2] = {scene_object(O_A), scene_object(O_B)};
    g_s.a_list = scene_put(ab, sizeof ab);
    const uint64_t cs[5] = {scene_object(O_C0), scene_object(O_C1), scene_object(O_C2), scene_object(O_C3), scene_object(O_C4)};
    g_s.c_list = scene_put(cs, sizeof cs);
    return 1;
}

static int set_up(kestrum_cpu *cpu, uint64_t heap)
{
    const det_screen_objects o = det_screen_objects_of();
    scene_start(heap + 0x1000, O_COUNT, o.device, o.pool);
    if (!nvn_calls_open(cpu, scene_take(64, 16), FB_SITE)) return 0;
    g_device = o.device;
    g_pool = o.pool;
    make_geometry();
    make_states(cpu);
    if (!make_textures(cpu, &o)) return 0;
    return scene_program(cpu, O_PROG_COLOUR, "vs_colour", "fs_colour", 0, 0) &&
           scene_program(cpu, O_PROG_TEXEL, "vs_colour", "fs_texel_cb3", 0, 0) &&
           scene_program(cpu, O_PROG_STORE, "vs_store", "fs_colour", 0, 0) &&
           scene_program(cpu, O_PROG_CLIFF, "vs_instanced", "fs_colour", 0x6828f5292e751f3aull,
                        0x43f073dbf7f3930eull);
}

static int run_feedback(kestrum_cpu *cpu)
{
    const uint64_t heap = det_screen_open_more(cpu, FB_POOL_MORE, FB_SITE);
    if (!heap) return 1;
    if (!set_up(cpu, heap)) return 2;
    for (int frame = 1; frame <= FB_FRAMES; frame++) {
        if (!(g_s.cb = det_screen_begin(cpu, 0, FB_SITE))) return 3;
        const uint64_t window = demo_ld64(det_screen_target_list());
        viewport(cpu, DET_SCREEN_W, DET_SCREEN_H);
        NVNC(cpu, "nvnCommandBufferClearColor", g_s.cb, 0, g_s.bg, 0xF);
        NVNC(cpu, "nvnCommandBufferBindColorState", g_s.cb, scene_object(O_COLOR));
        NVNC(cpu, "nvnCommandBufferBindDepthStencilState", g_s.cb, scene_object(O_DEPTH_OFF));
        record_feedback(cpu);
        record_cliff(cpu);
        record_writer(cpu);
        record_composite(cpu, window);
        det_screen_submit(cpu, FB_SITE);
        det_screen_wait(cpu, FB_SITE);
        demo_log("feedback: frame %d drawn\n", frame);
        det_screen_show(cpu, FB_SITE);
    }
    NVNC(cpu, "nvnQueueFinish", det_screen_objects_of().queue);
    return 0;
}

DEMO_SCENARIO("feedback",
              "draws reading what draws wrote: a quad sampling its own target, reads of a target a draw does not "
              "write around a clear, vertices a vertex shader stored, 64 like draws of a batch candidate",
              run_feedback);
