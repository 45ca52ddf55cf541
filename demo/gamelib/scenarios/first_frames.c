/* "first-frames": three 1280x720 frames drawn through the NVN entry points
 * with the demo's hand-encoded shaders, each frame the same scene, fenced
 * and waited for before it is presented (its counter reports are read
 * then). In the window's coordinates (pixels, x to the right, y up from
 * the bottom row, as NVN's lower-left origin has them), in drawing order:
 *
 *   clear to (24, 40, 72); a clear inside the scissor [40, 280) x [500, 680)
 *     to (200, 60, 40)
 *   vertex colours: [320, 576) x [480, 672), red rising 0 -> 1 to the right,
 *     green 0 -> 1 upwards, blue 0.5 (two triangles)
 *   8-bit-indexed quads: [600, 700) x [480, 580) (60, 200, 90) and
 *     [720, 820) x [560, 660) (230, 200, 40)
 *   a fan of five vertices: [850, 1000) x [480, 680) (150, 80, 220)
 *   a 16-bit strip with a restart between two rectangles:
 *     [1020, 1100) x [480, 560) (250, 130, 0), [1120, 1260) x [600, 700)
 *     (0, 160, 160)
 *   depth test (less, written): [20, 220) x [240, 440) at z -0.5
 *     (220, 30, 30); [120, 320) x [300, 400) at z 0.5 (30, 220, 30),
 *     hidden where the first is; [60, 160) x [280, 380) at z 0.9
 *     (240, 240, 0), hidden whole
 *   scissor [360, 460) x [260, 420): [340, 560) x [240, 440) (90, 90, 250)
 *   source-alpha blend: [400, 520) x [380, 470) white at alpha 0.5
 *     (destination alpha kept)
 *   instanced: a 60x60 square at [600, 660) x [260, 320), four instances
 *     from instance 1 of a per-instance stream {x offset, y offset, colour}:
 *     instance j (1..4) moved 80 (j - 1) pixels right, colour
 *     (40 + 50 j, 255 - 40 j, 100); entry 0 is a decoy never drawn
 *   constant buffer 3: [940, 1040) x [260, 420) (200, 100, 0) from the
 *     bound buffer, then an inline update to (0, 100, 200) and
 *     [1060, 1160) x [260, 420)
 *   texel fetch: [20, 180) x [20, 180) shows texel (x, y) of a 192x192
 *     RGBA8 texture ((5x) & 255, (3y) & 255, (7 (x ^ y)) & 255, 255)
 *   an unbound colour attribute (reads 0, 0, 0, 1) blended as above:
 *     [220, 320) x [40, 140) black
 *   a counted 10x10 white square [400, 410) x [100, 110) between
 *     RESET_COUNTER and REPORT_COUNTER of type 1 (samples passed)
 *
 * Before the first counter reset of frame 1, a type-1 report is made with
 * nothing counting. Each frame prints what its reports read.
 *
 * TAVO_DEMO_PROGRAM_CYCLE=1 draws 60 frames of the same scene whose
 * vertex-colour draws change their program every 10 frames (vs_colour, then
 * vs_colour_b, which computes the same in other registers): pipelines fall
 * out of use and come back, as the game's do from area to area. */
#include <stdlib.h>
#include <string.h>

#include "demo_shaders.h"
#include "det_screen.h"
#include "nvn_calls.h"
#include "scene_kit.h"

#define FF_SITE (DEMO_FN_main_nnMain + 0xC0)
#define FF_W 1280
#define FF_H 720
#define FF_FRAMES 3
#define FF_CYCLE_FRAMES 60
#define FF_CYCLE_EVERY 10
#define FF_TEX 192u
#define FF_POOL_MORE 0x600000ull
#define FF_POOL_ENTRIES 512u
#define FF_TEXTURE_ID 300u

enum { F_RG32F = 22, F_RGBA32F = 46, F_RGBA8 = 37, F_DEPTH32F = 52 };
enum { MODE_TRIANGLES = 4, MODE_STRIP = 5, MODE_FAN = 6, MODE_QUADS = 7 };
enum { STAGE_FRAGMENT = 1 };
enum { BLEND_ZERO = 1, BLEND_ONE = 2, BLEND_SRC_ALPHA = 5, BLEND_ONE_MINUS_SRC_ALPHA = 6 };
enum { DEPTH_LESS = 2, COUNTER_SAMPLES_PASSED = 1 };

typedef struct rect {
    int x0, y0, x1, y1;
} rect;


/* Objects: 0x200 bytes each. */
enum {
    O_BUILDER, O_DEPTH, O_TEXTURE, O_TEX_POOL, O_SMP_POOL, O_SAMPLER_BUILDER, O_COLOR_OFF, O_COLOR_BLEND,
    O_BLEND, O_DEPTH_ON, O_DEPTH_OFF, O_POLYGON, O_CHANNELS, O_ATTRIBS, O_STREAMS, O_INST_ATTRIBS,
    O_INST_STREAMS, O_PROG_COLOUR, O_PROG_COLOUR_B, O_PROG_INSTANCED, O_PROG_CB3, O_PROG_TEXEL, O_COUNT
};

typedef struct scene {
    uint64_t cb, device, pool;
    uint64_t bg, scissor_clear; /* colours */
    uint64_t gradient, quads, quad_indices, fan, strip, strip_indices;
    uint64_t near_q, far_q, hidden_q, scissored, blended, square, instances;
    uint64_t cb3_a, cb3_b, ub, ub_next, texel_q, unbound_q, counted;
    uint64_t upload, reports;
    uint64_t handle;
} scene;
static scene g_s;

/* The vertex-colour program of the frame being recorded. */
static int g_colour_program = O_PROG_COLOUR;

static float ndc_x(int x) { return 2.0f * (float)x / FF_W - 1.0f; }
static float ndc_y(int y) { return 2.0f * (float)y / FF_H - 1.0f; }

static uint64_t colour(float r, float g, float b, float a)
{
    const float c[4] = {r, g, b, a};
    return scene_put(c, sizeof c);
}
static float u8f(int v) { return (float)v / 255.0f; }

/* Vertices {x, y, z, 1, r, g, b, a} of the rectangle's corners, in the
 * order of `order` (corner 0 lower left, then counter-clockwise). */
static void corners(float *out, rect r, float z, const float rgba[4], const int *order, int n)
{
    const float X0 = ndc_x(r.x0), X1 = ndc_x(r.x1), Y0 = ndc_y(r.y0), Y1 = ndc_y(r.y1);
    const float c[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
    for (int i = 0; i < n; i++) {
        float *v = out + 8 * i;
        v[0] = c[order[i]][0], v[1] = c[order[i]][1], v[2] = z, v[3] = 1.0f;
        memcpy(v + 4, rgba, 16);
    }
}

static const int k_tri[6] = {0, 1, 2, 0, 2, 3};
static const int k_ring[4] = {0, 1, 2, 3};
static const int k_strip[4] = {0, 1, 3, 2};

/* Six vertices of two triangles in one flat colour. */
static uint64_t flat_quad(rect r, float z, int cr, int cg, int cb)
{
    float v[6 * 8];
    const float rgba[4] = {u8f(cr), u8f(cg), u8f(cb), 1.0f};
    corners(v, r, z, rgba, k_tri, 6);
    return scene_put(v, sizeof v);
}

static void make_geometry(void)
{
    scene *s = &g_s;
    s->bg = colour(u8f(24), u8f(40), u8f(72), 1.0f);
    s->scissor_clear = colour(u8f(200), u8f(60), u8f(40), 1.0f);
    {
        /* Colours affine in x and y, so two triangles interpolate them
         * exactly as one plane. */
        const rect g = {320, 480, 576, 672};
        static const float k_c[4][4] = {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {1, 1, 0.5f, 1}, {0, 1, 0.5f, 1}};
        float v[6 * 8];
        for (int i = 0; i < 6; i++) corners(v + 8 * i, g, 0.0f, k_c[k_tri[i]], &k_tri[i], 1);
        s->gradient = scene_put(v, sizeof v);
    }
    {
        float v[8 * 8];
        const float a[4] = {u8f(60), u8f(200), u8f(90), 1}, b[4] = {u8f(230), u8f(200), u8f(40), 1};
        corners(v, (rect){600, 480, 700, 580}, 0.0f, a, k_ring, 4);
        corners(v + 32, (rect){720, 560, 820, 660}, 0.0f, b, k_ring, 4);
        s->quads = scene_put(v, sizeof v);
        const uint8_t idx[8] = {4, 5, 6, 7, 0, 1, 2, 3};
        s->quad_indices = scene_put(idx, sizeof idx);
    }
    {
        /* The lower left (the fan's centre), the lower right, halfway up
         * the right edge, the upper right and the upper left. */
        const rect f = {850, 480, 1000, 680};
        const float c[4] = {u8f(150), u8f(80), u8f(220), 1};
        float v[5 * 8];
        static const int order[4] = {0, 1, 2, 3};
        corners(v, f, 0.0f, c, order, 2);
        corners(v + 24, f, 0.0f, c, order + 2, 2);
        memcpy(v + 16, v + 8, 32);
        v[17] = ndc_y((f.y0 + f.y1) / 2);
        s->fan = scene_put(v, sizeof v);
    }
    {
        float v[8 * 8];
        const float a[4] = {u8f(250), u8f(130), 0, 1}, b[4] = {0, u8f(160), u8f(160), 1};
        corners(v, (rect){1020, 480, 1100, 560}, 0.0f, a, k_strip, 4);
        corners(v + 32, (rect){1120, 600, 1260, 700}, 0.0f, b, k_strip, 4);
        s->strip = scene_put(v, sizeof v);
        const uint16_t idx[9] = {0, 1, 2, 3, 0xffff, 4, 5, 6, 7};
        s->strip_indices = scene_put(idx, sizeof idx);
    }
    s->near_q = flat_quad((rect){20, 240, 220, 440}, -0.5f, 220, 30, 30);
    s->far_q = flat_quad((rect){120, 300, 320, 400}, 0.5f, 30, 220, 30);
    s->hidden_q = flat_quad((rect){60, 280, 160, 380}, 0.9f, 240, 240, 0);
    s->scissored = flat_quad((rect){340, 240, 560, 440}, 0.0f, 90, 90, 250);
    {
        float v[6 * 8];
        const float c[4] = {1, 1, 1, 0.5f};
        corners(v, (rect){400, 380, 520, 470}, 0.0f, c, k_tri, 6);
        s->blended = scene_put(v, sizeof v);
    }
    s->square = flat_quad((rect){600, 260, 660, 320}, 0.0f, 0, 0, 0);
    {
        /* {x offset, y offset, 0, 0, colour}; entry 0 a decoy. */
        float t[5 * 8];
        memset(t, 0, sizeof t);
        t[0] = 1.0f, t[1] = -1.0f, t[4] = 1, t[7] = 1;
        for (int j = 1; j < 5; j++) {
            float *e = t + 8 * j;
            e[0] = 2.0f * (float)(80 * (j - 1)) / FF_W;
            e[4] = u8f(40 + 50 * j), e[5] = u8f(255 - 40 * j), e[6] = u8f(100), e[7] = 1;
        }
        s->instances = scene_put(t, sizeof t);
    }
    s->cb3_a = flat_quad((rect){940, 260, 1040, 420}, 0.0f, 0, 0, 0);
    s->cb3_b = flat_quad((rect){1060, 260, 1160, 420}, 0.0f, 0, 0, 0);
    s->ub = scene_take(256, 256);
    s->ub_next = colour(0, u8f(100), u8f(200), 1);
    s->texel_q = flat_quad((rect){20, 20, 180, 180}, 0.0f, 0, 0, 0);
    s->unbound_q = flat_quad((rect){220, 40, 320, 140}, 0.0f, 255, 255, 255);
    s->counted = flat_quad((rect){400, 100, 410, 110}, 0.0f, 255, 255, 255);
    {
        const uint64_t up = scene_take((uint64_t)FF_TEX * FF_TEX * 4, 256);
        uint8_t *p = (uint8_t *)(uintptr_t)up;
        for (uint32_t y = 0; y < FF_TEX; y++)
            for (uint32_t x = 0; x < FF_TEX; x++, p += 4)
                p[0] = (uint8_t)(x * 5), p[1] = (uint8_t)(y * 3), p[2] = (uint8_t)((x ^ y) * 7), p[3] = 255;
        s->upload = up;
    }
    s->reports = scene_take(64, 16);
}




static void make_states(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnColorStateSetDefaults", scene_object(O_COLOR_OFF));
    NVNC(cpu, "nvnColorStateSetDefaults", scene_object(O_COLOR_BLEND));
    NVNC(cpu, "nvnColorStateSetBlendEnable", scene_object(O_COLOR_BLEND), 0, 1);
    NVNC(cpu, "nvnBlendStateSetDefaults", scene_object(O_BLEND));
    NVNC(cpu, "nvnBlendStateSetBlendTarget", scene_object(O_BLEND), 0);
    NVNC(cpu, "nvnBlendStateSetBlendFunc", scene_object(O_BLEND), BLEND_SRC_ALPHA, BLEND_ONE_MINUS_SRC_ALPHA, BLEND_ZERO,
         BLEND_ONE);
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_ON));
    NVNC(cpu, "nvnDepthStencilStateSetDepthTestEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthWriteEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthFunc", scene_object(O_DEPTH_ON), DEPTH_LESS);
    NVNC(cpu, "nvnPolygonStateSetDefaults", scene_object(O_POLYGON));
    NVNC(cpu, "nvnChannelMaskStateSetDefaults", scene_object(O_CHANNELS));
    /* Position and colour from stream 0; the instanced draw adds the
     * per-instance offset and colour of stream 1. */
    scene_attrib(cpu, scene_object(O_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_ATTRIBS) + 4, F_RGBA32F, 16, 0);
    scene_stream(cpu, scene_object(O_STREAMS), 32, 0);
    scene_attrib(cpu, scene_object(O_INST_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_INST_ATTRIBS) + 4, F_RGBA32F, 16, 1);
    scene_attrib(cpu, scene_object(O_INST_ATTRIBS) + 8, F_RG32F, 0, 1);
    scene_stream(cpu, scene_object(O_INST_STREAMS), 32, 0);
    scene_stream(cpu, scene_object(O_INST_STREAMS) + 8, 32, 1);
}

static void bind_vertices(kestrum_cpu *cpu, uint64_t vb, uint64_t bytes)
{
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", g_s.cb, 0, vb, bytes);
}
static void draw_flat(kestrum_cpu *cpu, uint64_t vb)
{
    bind_vertices(cpu, vb, 6 * 32);
    NVNC(cpu, "nvnCommandBufferDrawArrays", g_s.cb, MODE_TRIANGLES, 0, 6);
}

static void record_clears(kestrum_cpu *cpu, int frame)
{
    const uint64_t cb = g_s.cb;
    if (frame == 1) {
        const int32_t region[6] = {0, 0, 0, (int32_t)FF_TEX, (int32_t)FF_TEX, 1};
        NVNC(cpu, "nvnCommandBufferCopyBufferToTexture", cb, g_s.upload, scene_object(O_TEXTURE), 0,
             scene_put(region, sizeof region), 0);
        /* Nothing counts yet. */
        NVNC(cpu, "nvnCommandBufferReportCounter", cb, COUNTER_SAMPLES_PASSED, g_s.reports + 16);
    }
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, FF_W, FF_H);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, FF_W, FF_H);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.bg, 0xF);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 1.0f, cb, 1, 0, 0);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 40, 500, 240, 180);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_s.scissor_clear, 0xF);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, FF_W, FF_H);
}

static void record_modes(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(g_colour_program), 0x3);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR_OFF));
    NVNC(cpu, "nvnCommandBufferBindBlendState", cb, scene_object(O_BLEND));
    NVNC(cpu, "nvnCommandBufferBindChannelMaskState", cb, scene_object(O_CHANNELS));
    NVNC(cpu, "nvnCommandBufferBindPolygonState", cb, scene_object(O_POLYGON));
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    draw_flat(cpu, g_s.gradient);
    bind_vertices(cpu, g_s.quads, 8 * 32);
    NVNC(cpu, "nvnCommandBufferDrawElements", cb, MODE_QUADS, 0, 8, g_s.quad_indices);
    bind_vertices(cpu, g_s.fan, 5 * 32);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_FAN, 0, 5);
    bind_vertices(cpu, g_s.strip, 8 * 32);
    NVNC(cpu, "nvnCommandBufferSetPrimitiveRestart", cb, 1, 0xffff);
    NVNC(cpu, "nvnCommandBufferDrawElements", cb, MODE_STRIP, 1, 9, g_s.strip_indices);
    NVNC(cpu, "nvnCommandBufferSetPrimitiveRestart", cb, 0, 0);
}

static void record_state_tests(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_ON));
    draw_flat(cpu, g_s.near_q);
    draw_flat(cpu, g_s.far_q);
    draw_flat(cpu, g_s.hidden_q);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 360, 260, 100, 160);
    draw_flat(cpu, g_s.scissored);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, FF_W, FF_H);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR_BLEND));
    draw_flat(cpu, g_s.blended);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR_OFF));
}

static void record_instanced_and_buffers(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_INSTANCED), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 3, scene_object(O_INST_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 2, scene_object(O_INST_STREAMS));
    const uint64_t buffers[4] = {g_s.square, 6 * 32, g_s.instances, 5 * 32};
    NVNC(cpu, "nvnCommandBufferBindVertexBuffers", cb, 0, 2, scene_put(buffers, sizeof buffers));
    NVNC(cpu, "nvnCommandBufferDrawArraysInstanced", cb, MODE_TRIANGLES, 0, 6, 1, 4);

    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_CB3), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_FRAGMENT, 3, g_s.ub, 256);
    draw_flat(cpu, g_s.cb3_a);
    NVNC(cpu, "nvnCommandBufferUpdateUniformBuffer", cb, g_s.ub, 256, 0, 16, g_s.ub_next);
    draw_flat(cpu, g_s.cb3_b);

    NVNC(cpu, "nvnCommandBufferSetTexturePool", cb, scene_object(O_TEX_POOL));
    NVNC(cpu, "nvnCommandBufferSetSamplerPool", cb, scene_object(O_SMP_POOL));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_TEXEL), 0x3);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, g_s.handle);
    draw_flat(cpu, g_s.texel_q);
}

static void record_attribute_and_counter(kestrum_cpu *cpu)
{
    const uint64_t cb = g_s.cb;
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(g_colour_program), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 1, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR_BLEND));
    draw_flat(cpu, g_s.unbound_q);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR_OFF));
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferResetCounter", cb, COUNTER_SAMPLES_PASSED);
    draw_flat(cpu, g_s.counted);
    NVNC(cpu, "nvnCommandBufferReportCounter", cb, COUNTER_SAMPLES_PASSED, g_s.reports);
}

/* The second vertex-colour program is made only when the scene cycles:
 * a program the game registers is prebuilt whether it is drawn or not. */
static int set_up(kestrum_cpu *cpu, uint64_t heap, int cycling)
{
    const det_screen_objects o = det_screen_objects_of();
    scene_start(heap + 0x1000, O_COUNT, o.device, o.pool);
    if (!nvn_calls_open(cpu, scene_take(64, 16), FF_SITE)) return 0;
    g_s.device = o.device;
    g_s.pool = o.pool;
    make_geometry();
    uint64_t offset = o.pool_free;
    const uint64_t end = o.pool_free + o.pool_free_bytes;
    if (!scene_texture(cpu, O_DEPTH, O_BUILDER, F_DEPTH32F, FF_W, FF_H, &offset, end, NULL)) return 0;
    if (!scene_texture(cpu, O_TEXTURE, O_BUILDER, F_RGBA8, FF_TEX, FF_TEX, &offset, end, NULL)) return 0;
    if (!scene_sampled(cpu, O_TEX_POOL, O_SMP_POOL, O_SAMPLER_BUILDER, O_TEXTURE, FF_TEXTURE_ID, FF_POOL_ENTRIES, &offset,
                       end, &g_s.handle))
        return 0;
    make_states(cpu);
    return scene_program(cpu, O_PROG_COLOUR, "vs_colour", "fs_colour", 0, 0) &&
           (!cycling || scene_program(cpu, O_PROG_COLOUR_B, "vs_colour_b", "fs_colour", 0, 0)) &&
           scene_program(cpu, O_PROG_INSTANCED, "vs_instanced", "fs_colour", 0, 0) &&
           scene_program(cpu, O_PROG_CB3, "vs_colour", "fs_cb3", 0, 0) &&
           scene_program(cpu, O_PROG_TEXEL, "vs_colour", "fs_texel", 0, 0);
}

static int run_first_frames(kestrum_cpu *cpu)
{
    const uint64_t heap = det_screen_open_more(cpu, FF_POOL_MORE, FF_SITE);
    if (!heap) return 1;
    const char *cycle = getenv("TAVO_DEMO_PROGRAM_CYCLE");
    const int cycling = cycle && atoi(cycle) != 0;
    if (!set_up(cpu, heap, cycling)) return 2;
    const int frames = cycling ? FF_CYCLE_FRAMES : FF_FRAMES;
    for (int frame = 1; frame <= frames; frame++) {
        const int second = cycling && (frame - 1) / FF_CYCLE_EVERY % 2 == 1;
        g_colour_program = second ? O_PROG_COLOUR_B : O_PROG_COLOUR;
        /* The game's constant buffer holds the first colour again; the
         * inline update of the last frame left the second one in it. */
        const float first[4] = {u8f(200), u8f(100), 0, 1};
        memcpy((void *)(uintptr_t)g_s.ub, first, sizeof first);
        memset((void *)(uintptr_t)g_s.reports, 0, 32);
        if (!(g_s.cb = det_screen_begin(cpu, scene_object(O_DEPTH), FF_SITE))) return 3;
        record_clears(cpu, frame);
        record_modes(cpu);
        record_state_tests(cpu);
        record_instanced_and_buffers(cpu);
        record_attribute_and_counter(cpu);
        det_screen_submit(cpu, FF_SITE);
        det_screen_wait(cpu, FF_SITE);
        if (frame == 1)
            demo_log("first-frames: type 1 before any reset reads %#llx\n",
                     (unsigned long long)demo_ld64(g_s.reports + 16));
        // Printed before the present: a window shot of that present may end the run.
        demo_log("first-frames: frame %d: the 10x10 square passed %llu samples\n", frame,
                 (unsigned long long)demo_ld64(g_s.reports));
        det_screen_show(cpu, FF_SITE);
    }
    /* With the render worker on, the presents may still be queued. */
    NVNC(cpu, "nvnQueueFinish", det_screen_objects_of().queue);
    demo_log("first-frames: %d frames presented\n", frames);
    return 0;
}

DEMO_SCENARIO("first-frames",
              "three 1280x720 frames of NVN draws: primitive modes, depth, scissor, blending, instancing, "
              "constant buffers, a texel fetch, an unbound attribute and a counted square",
              run_first_frames);
