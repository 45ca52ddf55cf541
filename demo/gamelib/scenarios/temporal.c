/* "temporal": a 640x360 scene for temporal upscaling. Each frame clears a
 * D24S8 depth target and draws three flat, depth-tested quads at known
 * depths through a camera whose matrices sit in a uniform buffer of the
 * vertex stage (176 bytes: the 3x4 view, the projection P and C = P x view,
 * row-major), then a HUD quad without a depth target. The camera stands
 * still at (TEMPORAL_X, TEMPORAL_Y) for TEMPORAL_STILL frames (the quads'
 * edges off the pixel grid), then pans sideways by TEMPORAL_STEP and up by
 * TEMPORAL_RISE each frame for TEMPORAL_PAN frames, jumps TEMPORAL_JUMP
 * units sideways at frame TEMPORAL_JUMP_FRAME and stands still again, with
 * a singular projection at frame TEMPORAL_SINGULAR_FRAME; T_FRAMES frames,
 * or TAVO_DEMO_FRAMES (the camera standing still after the jump). The
 * vertices are the camera's clip coordinates, computed here (the shader
 * passes them through), so a test can draw and reproject the scene from the
 * same numbers. Kept in step with the end-to-end test. */
#include <string.h>

#include "camera_kit.h"
#include "demo_shaders.h"
#include "det_screen.h"
#include "nvn_calls.h"

#define T_SITE (DEMO_FN_main_nnMain + 0xD0)
#define T_W 640u
#define T_H 360u
#define T_FRAMES 32
#define T_POOL_MORE 0x400000ull
#define T_UB_BYTES 256u
#define T_QUADS 3
#define T_VERTEX_BYTES 32u

#define TEMPORAL_X 0.013f
#define TEMPORAL_Y 0.007f
#define TEMPORAL_STILL 16
#define TEMPORAL_PAN 8
#define TEMPORAL_STEP 0.04f
#define TEMPORAL_RISE 0.01f
#define TEMPORAL_JUMP 10.0f
#define TEMPORAL_JUMP_FRAME (TEMPORAL_STILL + TEMPORAL_PAN)
#define TEMPORAL_SINGULAR_FRAME 28

enum { F_RGBA32F = 46, F_D24S8 = 53 };
enum { MODE_TRIANGLES = 4, STAGE_VERTEX = 0, DEPTH_LESS = 2, CAMERA_BUFFER = 2 };
enum { O_BUILDER, O_DEPTH, O_DEPTH_ON, O_DEPTH_OFF, O_COLOR, O_BLEND, O_POLYGON, O_CHANNELS, O_ATTRIBS, O_STREAMS,
       O_PROGRAM, O_COUNT };

/* A world-space rectangle facing the camera: x0, x1, y0, y1, z, colour. */
typedef struct quad {
    float x0, x1, y0, y1, z;
    float rgb[3];
} quad;
static const quad k_quads[T_QUADS] = {
    {-3.0f, -0.5f, -1.5f, 1.0f, -4.0f, {0.85f, 0.2f, 0.15f}},
    {-1.0f, 2.0f, -1.0f, 1.6f, -7.0f, {0.2f, 0.75f, 0.32f}},
    {0.0f, 6.0f, -2.0f, 0.5f, -12.0f, {0.2f, 0.32f, 0.88f}},
};
/* The HUD box in clip coordinates (upper left of the picture). */
static const float k_hud[4] = {-0.95f, -0.55f, 0.6f, 0.9f};
static const float k_hud_rgb[3] = {0.95f, 0.8f, 0.15f};

static uint64_t g_at, g_objects, g_device, g_pool, g_ub, g_scene_vb, g_hud_vb, g_background;
static uint64_t obj(int i) { return g_objects + 0x200ull * (uint64_t)i; }

static uint64_t take(uint64_t n, uint64_t align)
{
    g_at = (g_at + align - 1) & ~(align - 1);
    const uint64_t at = g_at;
    memset((void *)(uintptr_t)at, 0, n);
    g_at += n;
    return at;
}

/* The pan steps taken by a frame. */
static int pan_steps(int frame)
{
    if (frame < TEMPORAL_STILL) return 0;
    return frame < TEMPORAL_JUMP_FRAME ? frame - TEMPORAL_STILL + 1 : TEMPORAL_PAN;
}

/* The camera's floats of a frame: at (x, y, 0) looking down -z. */
static void camera(int frame, float out[CAMERA_KIT_FLOATS])
{
    const float x = TEMPORAL_X + TEMPORAL_STEP * (float)pan_steps(frame) +
                    (frame >= TEMPORAL_JUMP_FRAME ? TEMPORAL_JUMP : 0.0f);
    const float y = TEMPORAL_Y + TEMPORAL_RISE * (float)pan_steps(frame);
    camera_kit_floats(x, y, 2.0f, frame == TEMPORAL_SINGULAR_FRAME, out);
}

static void write_frame(int frame)
{
    float cam[CAMERA_KIT_FLOATS];
    camera(frame, cam);
    memcpy((void *)(uintptr_t)g_ub, cam, sizeof cam);
    float *v = (float *)(uintptr_t)g_scene_vb;
    for (int q = 0; q < T_QUADS; q++) {
        const quad *s = &k_quads[q];
        const float xs[6] = {s->x0, s->x1, s->x1, s->x0, s->x1, s->x0};
        const float ys[6] = {s->y0, s->y0, s->y1, s->y0, s->y1, s->y1};
        for (int i = 0; i < 6; i++) {
            float *vertex = v + 8 * (6 * q + i);
            camera_kit_vertex(cam + CAMERA_KIT_C, xs[i], ys[i], s->z, s->rgb, vertex);
            /* The fragment shader reads the colour in IPA's pass mode, which
             * divides it by w: the quad shows its colour when the vertices
             * carry it times w. */
            for (int c = 0; c < 3; c++) vertex[4 + c] *= vertex[3];
        }
    }
}

static void write_hud(void)
{
    static const float one[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float *v = (float *)(uintptr_t)g_hud_vb;
    const float xs[6] = {k_hud[0], k_hud[1], k_hud[1], k_hud[0], k_hud[1], k_hud[0]};
    const float ys[6] = {k_hud[2], k_hud[2], k_hud[3], k_hud[2], k_hud[3], k_hud[3]};
    for (int i = 0; i < 6; i++) camera_kit_vertex(one, xs[i], ys[i], 0.0f, k_hud_rgb, v + 8 * i);
}

static int make_objects(kestrum_cpu *cpu)
{
    const det_screen_objects o = det_screen_objects_of();
    g_device = o.device;
    g_pool = o.pool;
    const uint64_t b = obj(O_BUILDER);
    NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
    NVNC(cpu, "nvnTextureBuilderSetDevice", b, g_device);
    NVNC(cpu, "nvnTextureBuilderSetSize2D", b, T_W, T_H);
    NVNC(cpu, "nvnTextureBuilderSetFormat", b, F_D24S8);
    const uint64_t align = NVNC(cpu, "nvnTextureBuilderGetStorageAlignment", b);
    const uint64_t size = NVNC(cpu, "nvnTextureBuilderGetStorageSize", b);
    const uint64_t offset = align > 1 ? (o.pool_free + align - 1) / align * align : o.pool_free;
    if (offset + size > o.pool_free + o.pool_free_bytes) return 0;
    NVNC(cpu, "nvnTextureBuilderSetStorage", b, g_pool, offset);
    if (NVNC(cpu, "nvnTextureInitialize", obj(O_DEPTH), b) != 1) return 0;

    NVNC(cpu, "nvnDepthStencilStateSetDefaults", obj(O_DEPTH_OFF));
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", obj(O_DEPTH_ON));
    NVNC(cpu, "nvnDepthStencilStateSetDepthTestEnable", obj(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthWriteEnable", obj(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthFunc", obj(O_DEPTH_ON), DEPTH_LESS);
    NVNC(cpu, "nvnColorStateSetDefaults", obj(O_COLOR));
    NVNC(cpu, "nvnBlendStateSetDefaults", obj(O_BLEND));
    NVNC(cpu, "nvnPolygonStateSetDefaults", obj(O_POLYGON));
    NVNC(cpu, "nvnChannelMaskStateSetDefaults", obj(O_CHANNELS));
    for (uint32_t a = 0; a < 2; a++) {
        NVNC(cpu, "nvnVertexAttribStateSetDefaults", obj(O_ATTRIBS) + 4 * a);
        NVNC(cpu, "nvnVertexAttribStateSetFormat", obj(O_ATTRIBS) + 4 * a, F_RGBA32F, 16 * a);
        NVNC(cpu, "nvnVertexAttribStateSetStreamIndex", obj(O_ATTRIBS) + 4 * a, 0);
    }
    NVNC(cpu, "nvnVertexStreamStateSetDefaults", obj(O_STREAMS));
    NVNC(cpu, "nvnVertexStreamStateSetStride", obj(O_STREAMS), T_VERTEX_BYTES);

    const char *names[2] = {"vs_colour", "fs_colour"};
    uint64_t entries[4];
    for (int i = 0; i < 2; i++) {
        const demo_shader *sh = demo_shader_find(names[i]);
        if (!sh) return 0;
        const uint64_t code = take(sh->size + 256, 256);
        memcpy((void *)(uintptr_t)code, sh->code, sh->size);
        const uint64_t control = take(2048, 256);
        memcpy((void *)(uintptr_t)(control + 1792), &sh->size, 4);
        entries[2 * i] = code;
        entries[2 * i + 1] = control;
    }
    const uint64_t list = take(sizeof entries, 16);
    memcpy((void *)(uintptr_t)list, entries, sizeof entries);
    if (NVNC(cpu, "nvnProgramInitialize", obj(O_PROGRAM), g_device) != 1) return 0;
    return NVNC(cpu, "nvnProgramSetShaders", obj(O_PROGRAM), 2, list) == 1;
}

static void record_frame(kestrum_cpu *cpu, uint64_t cb)
{
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, T_W, T_H);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, T_W, T_H);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_background, 0xF);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 1.0f, cb, 1, 0, 0);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, obj(O_PROGRAM), 0x3);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, obj(O_COLOR));
    NVNC(cpu, "nvnCommandBufferBindBlendState", cb, obj(O_BLEND));
    NVNC(cpu, "nvnCommandBufferBindChannelMaskState", cb, obj(O_CHANNELS));
    NVNC(cpu, "nvnCommandBufferBindPolygonState", cb, obj(O_POLYGON));
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, obj(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, obj(O_STREAMS));
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_VERTEX, CAMERA_BUFFER, g_ub, T_UB_BYTES);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, obj(O_DEPTH_ON));
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_scene_vb, 6 * T_QUADS * T_VERTEX_BYTES);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 0, 6 * T_QUADS);
    /* The HUD: the same colour target without the depth target. */
    det_screen_targets(cpu, 0, T_SITE);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, obj(O_DEPTH_OFF));
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_hud_vb, 6 * T_VERTEX_BYTES);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 0, 6);
}

static int run_temporal(kestrum_cpu *cpu)
{
    det_screen_size(T_W, T_H);
    const uint64_t heap = det_screen_open_more(cpu, T_POOL_MORE, T_SITE);
    if (!heap) return 1;
    g_at = heap + 0x1000;
    if (!nvn_calls_open(cpu, take(64, 16), T_SITE)) return 2;
    g_objects = take(0x200ull * O_COUNT, 256);
    g_ub = take(T_UB_BYTES, 256);
    g_scene_vb = take(6 * T_QUADS * T_VERTEX_BYTES, 256);
    g_hud_vb = take(6 * T_VERTEX_BYTES, 256);
    const float bg[4] = {0.05f, 0.06f, 0.11f, 1.0f};
    g_background = take(sizeof bg, 16);
    memcpy((void *)(uintptr_t)g_background, bg, sizeof bg);
    write_hud();
    if (!make_objects(cpu)) return 3;
    const int frames = (int)det_screen_knob("TAVO_DEMO_FRAMES", T_FRAMES);
    for (int frame = 0; frame < frames; frame++) {
        write_frame(frame);
        const uint64_t cb = det_screen_begin(cpu, obj(O_DEPTH), T_SITE);
        if (!cb) return 4;
        record_frame(cpu, cb);
        det_screen_submit(cpu, T_SITE);
        det_screen_wait(cpu, T_SITE);
        det_screen_show(cpu, T_SITE);
    }
    NVNC(cpu, "nvnQueueFinish", det_screen_objects_of().queue);
    demo_log("temporal: %d frames presented\n", frames);
    return 0;
}

DEMO_SCENARIO("temporal",
              "a 640x360 depth-tested scene through a camera in a vertex uniform buffer, still, panning, jumping once "
              "and once singular, with a HUD quad drawn without depth",
              run_temporal);
