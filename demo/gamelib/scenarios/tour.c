/* "tour": the demo as a player meets it, on one NVN device and one window
 * of two 640x360 RGBA8 textures (window origin mode 1: texture row 0 at the
 * top). First the opening movie romfs/movie/opening.webm through the movie
 * library: each video frame lands in a 320x180 texture that is copied,
 * scaled twice, into the window texture and presented for 60 / fps vsyncs;
 * A or Plus (pad polled each frame) ends it early. Then the scene: a
 * 16 x 16 grid of pillars (camera-facing rectangles at distinct depths, one
 * draw each, every fifth showing the texel under the fragment of a 640x360
 * pattern texture), a backdrop, depth-tested, through a camera whose floats sit in
 * a vertex uniform buffer and which moves every frame, plus a HUD drawn
 * without the depth target and the game's "A" button image 1:1 at the
 * upper left, which the texture patches know and redraw for the chosen
 * controller's prompts. The D-pad (arrow keys) and the left stick move
 * the camera. Through the scene the audio renderer loops a voice, and B
 * mixes an effect voice in over it. After TAVO_DEMO_FRAMES presents in
 * all (300 without a display, 1200 with one) the game returns 0.
 *
 * Present 1 is a dark frame that gives the movie texture its image; the
 * movie's frames follow, each logged with its time. The scene's camera of
 * present p (input aside) is at TOUR_CAMERA_X0 + TOUR_CAMERA_STEP p,
 * TOUR_CAMERA_Y0 + TOUR_CAMERA_RISE p; the end-to-end test redraws it from
 * the same numbers. */
#include <stdlib.h>
#include <string.h>

#include "audio_kit.h"
#include "demo_ipc.h"
#include "demo_shaders.h"
#include "det_screen.h"
#include "movie_kit.h"
#include "nvn_calls.h"
#include "scene_kit.h"
#include "scenarios/texpatch_pictures.h"
#include "tour_scene.h"

#define TOUR_SITE (DEMO_FN_main_nnMain + 0xD4)
#define TOUR_POOL_MORE 0x600000ull
#define TOUR_MOVIE_PATH "rom:/movie/opening.webm"
#define TOUR_FRAMES_HEADLESS 300u
#define TOUR_FRAMES_DISPLAY 1200u
#define TOUR_UB_BYTES 256u
#define TOUR_POOL_ENTRIES 512u
#define TOUR_PATTERN_ID 300u
/* The game's "A" button image, which the texture patches know and redraw
 * for the chosen controller; drawn 1:1 at the picture's upper left. */
#define TOUR_BUTTON_ID 301u
#define TOUR_MOVIE_SPINS 20000
#define TOUR_INPUT_STEP 0.1f
#define TOUR_STICK_MAX 32767.0f
#define TOUR_PCM_MAX 0x40000ull
#define TOUR_ADPCM_MAX 0x10000ull
#define TOUR_SOUND_VOICES 4
#define TOUR_SOUND_WAIT_NS 1000000000

enum { F_RGBA32F = 46, F_RGBA8 = 37, F_D24S8 = 53 };
enum { MODE_TRIANGLES = 4, STAGE_VERTEX = 0, STAGE_FRAGMENT = 1, DEPTH_LESS = 2, CAMERA_BUFFER = 2 };
enum {
    BUTTON_A = 1 << 0, BUTTON_B = 1 << 1, BUTTON_PLUS = 1 << 10, BUTTON_LEFT = 1 << 12, BUTTON_UP = 1 << 13,
    BUTTON_RIGHT = 1 << 14, BUTTON_DOWN = 1 << 15
};
enum {
    O_BUILDER, O_DEPTH, O_MOVIE_TEX, O_PATTERN, O_TEX_POOL, O_SMP_POOL, O_SAMPLER_BUILDER, O_DEPTH_ON, O_DEPTH_OFF,
    O_COLOR, O_BLEND, O_POLYGON, O_CHANNELS, O_ATTRIBS, O_STREAMS, O_PROG_COLOUR, O_PROG_TEXEL, O_BUTTON, O_COUNT
};


typedef struct tour {
    uint64_t device, queue, pool, handle, button_handle;
    uint64_t ub, pillars, backdrop, hud, background;
    uint64_t movie_region, window_region, copy_region;
    uint64_t movie_kit, movie_buffer, movie_word;
    float input_x, input_y;
    uint32_t frames, presents, buttons;
} tour;
static tour g_t;

static void write_scene(uint32_t present)
{
    float cam[TOUR_CAMERA_FLOATS];
    tour_scene_write(present, g_t.input_x, g_t.input_y, cam, (float *)(uintptr_t)g_t.pillars,
                     (float *)(uintptr_t)g_t.backdrop);
    memcpy((void *)(uintptr_t)g_t.ub, cam, sizeof cam);
}

static void write_hud(void) { tour_hud_write(k_tpd_pictures[TPD_BUTTON].size, (float *)(uintptr_t)g_t.hud); }

/* The button texture holds the game's bytes in guest memory, as the game's
 * own does, and gets its texture and sampler entries beside the pattern's. */
static int make_button(kestrum_cpu *cpu, uint64_t *offset, uint64_t end)
{
    const tpd_picture *p = &k_tpd_pictures[TPD_BUTTON];
    uint64_t at = 0;
    if (!scene_texture(cpu, O_BUTTON, O_BUILDER, p->nvn_format, p->size, p->size, offset, end, &at)) return 0;
    tpd_picture_bytes(TPD_BUTTON, (uint8_t *)(uintptr_t)(det_screen_objects_of().pool_memory + at));
    NVNC(cpu, "nvnTexturePoolRegisterTexture", scene_object(O_TEX_POOL), TOUR_BUTTON_ID, scene_object(O_BUTTON), 0);
    NVNC(cpu, "nvnSamplerPoolRegisterSamplerBuilder", scene_object(O_SMP_POOL), TOUR_BUTTON_ID,
         scene_object(O_SAMPLER_BUILDER));
    g_t.button_handle = NVNC(cpu, "nvnDeviceGetTextureHandle", g_t.device, TOUR_BUTTON_ID, TOUR_BUTTON_ID);
    return 1;
}

/* ---- objects ---- */

static uint64_t region(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t r[6] = {x, y, 0, w, h, 1};
    return scene_put(r, sizeof r);
}

static void make_states(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnDepthStencilStateSetDefaults", scene_object(O_DEPTH_ON));
    NVNC(cpu, "nvnDepthStencilStateSetDepthTestEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthWriteEnable", scene_object(O_DEPTH_ON), 1);
    NVNC(cpu, "nvnDepthStencilStateSetDepthFunc", scene_object(O_DEPTH_ON), DEPTH_LESS);
    NVNC(cpu, "nvnColorStateSetDefaults", scene_object(O_COLOR));
    NVNC(cpu, "nvnBlendStateSetDefaults", scene_object(O_BLEND));
    NVNC(cpu, "nvnPolygonStateSetDefaults", scene_object(O_POLYGON));
    NVNC(cpu, "nvnChannelMaskStateSetDefaults", scene_object(O_CHANNELS));
    scene_attrib(cpu, scene_object(O_ATTRIBS), F_RGBA32F, 0, 0);
    scene_attrib(cpu, scene_object(O_ATTRIBS) + 4, F_RGBA32F, 16, 0);
    scene_stream(cpu, scene_object(O_STREAMS), TOUR_VERTEX_BYTES, 0);
}

/* Texel (x, y) of the pattern: (5x, 3y, 7 (x ^ y)) modulo 256, opaque. */
static uint64_t pattern_pixels(void)
{
    const uint64_t up = scene_take((uint64_t)TOUR_W * TOUR_H * 4, 256);
    uint8_t *p = (uint8_t *)(uintptr_t)up;
    for (uint32_t y = 0; y < TOUR_H; y++)
        for (uint32_t x = 0; x < TOUR_W; x++, p += 4)
            p[0] = (uint8_t)(x * 5), p[1] = (uint8_t)(y * 3), p[2] = (uint8_t)((x ^ y) * 7), p[3] = 255;
    return up;
}

static int set_up(kestrum_cpu *cpu, uint32_t movie_w, uint32_t movie_h)
{
    const det_screen_objects o = det_screen_objects_of();
    g_t.device = o.device;
    g_t.queue = o.queue;
    g_t.pool = o.pool;
    NVNC(cpu, "nvnDeviceSetWindowOriginMode", g_t.device, 1);
    uint64_t offset = o.pool_free;
    const uint64_t end = o.pool_free + o.pool_free_bytes;
    if (!scene_texture(cpu, O_DEPTH, O_BUILDER, F_D24S8, TOUR_W, TOUR_H, &offset, end, NULL) ||
        !scene_texture(cpu, O_PATTERN, O_BUILDER, F_RGBA8, TOUR_W, TOUR_H, &offset, end, NULL) ||
        !scene_texture(cpu, O_MOVIE_TEX, O_BUILDER, F_RGBA8, movie_w, movie_h, &offset, end, NULL) ||
        !scene_sampled(cpu, O_TEX_POOL, O_SMP_POOL, O_SAMPLER_BUILDER, O_PATTERN, TOUR_PATTERN_ID, TOUR_POOL_ENTRIES,
                       &offset, end, &g_t.handle) ||
        !make_button(cpu, &offset, end))
        return 0;
    make_states(cpu);
    g_t.ub = scene_take(TOUR_UB_BYTES, 256);
    g_t.pillars = scene_take(6ull * TOUR_PILLARS * TOUR_VERTEX_BYTES, 256);
    g_t.backdrop = scene_take(6 * TOUR_VERTEX_BYTES, 256);
    g_t.hud = scene_take(18 * TOUR_VERTEX_BYTES, 256);
    g_t.background = scene_put(k_tour_background, sizeof k_tour_background);
    g_t.movie_region = region(0, 0, (int32_t)movie_w, (int32_t)movie_h);
    g_t.window_region = region(0, 0, TOUR_W, TOUR_H);
    g_t.copy_region = g_t.window_region;
    write_hud();
    return scene_program(cpu, O_PROG_COLOUR, "vs_colour", "fs_colour", 0, 0) &&
           scene_program(cpu, O_PROG_TEXEL, "vs_colour", "fs_texel", 0, 0);
}

/* ---- frames ---- */

/* Waits the frame's vsyncs, then presents what was recorded and reads the
 * pad: A reported through *a (or Plus, which the runtime holds for A while
 * an opening movie plays), the D-pad and the left stick moving the
 * camera. */
static void finish_frame(kestrum_cpu *cpu, int vsyncs, int *a)
{
    det_screen_submit(cpu, TOUR_SITE);
    det_screen_wait(cpu, TOUR_SITE);
    for (int k = 0; k < vsyncs; k++) det_screen_vsync(cpu, TOUR_SITE);
    g_t.presents = (uint32_t)det_screen_show(cpu, TOUR_SITE);
    const det_pad p = det_screen_poll(cpu, TOUR_SITE);
    g_t.buttons = p.buttons;
    if (a) *a = (p.buttons & (BUTTON_A | BUTTON_PLUS)) != 0;
    const float dx = (p.buttons & BUTTON_RIGHT ? 1.0f : 0.0f) - (p.buttons & BUTTON_LEFT ? 1.0f : 0.0f);
    const float dy = (p.buttons & BUTTON_UP ? 1.0f : 0.0f) - (p.buttons & BUTTON_DOWN ? 1.0f : 0.0f);
    g_t.input_x += TOUR_INPUT_STEP * (dx + (float)p.lx / TOUR_STICK_MAX);
    g_t.input_y += TOUR_INPUT_STEP * (dy + (float)p.ly / TOUR_STICK_MAX);
}

/* The movie texture scaled into the window texture. */
static int movie_frame(kestrum_cpu *cpu, int vsyncs, int *a)
{
    const uint64_t cb = det_screen_begin(cpu, 0, TOUR_SITE);
    if (!cb) return 0;
    const uint64_t window = demo_ld64(det_screen_target_list());
    NVNC(cpu, "nvnCommandBufferCopyTextureToTexture", cb, scene_object(O_MOVIE_TEX), 0, g_t.movie_region, window, 0,
         g_t.copy_region, 0);
    finish_frame(cpu, vsyncs, a);
    return 1;
}

static void draw_pillars(kestrum_cpu *cpu, uint64_t cb, int want_textured)
{
    for (int i = 0; i < TOUR_PILLARS; i++) {
        if (tour_textured(i) != want_textured) continue;
        NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 6 * i, 6);
    }
}

static int scene_frame(kestrum_cpu *cpu, int first)
{
    write_scene(g_t.presents + 1);
    const uint64_t cb = det_screen_begin(cpu, scene_object(O_DEPTH), TOUR_SITE);
    if (!cb) return 0;
    if (first)
        NVNC(cpu, "nvnCommandBufferCopyBufferToTexture", cb, pattern_pixels(), scene_object(O_PATTERN), 0,
             g_t.window_region, 0);
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, TOUR_W, TOUR_H);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, TOUR_W, TOUR_H);
    NVNC(cpu, "nvnCommandBufferClearColor", cb, 0, g_t.background, 0xF);
    NVNCF(cpu, "nvnCommandBufferClearDepthStencil", 1.0f, cb, 1, 0, 0);
    NVNC(cpu, "nvnCommandBufferBindColorState", cb, scene_object(O_COLOR));
    NVNC(cpu, "nvnCommandBufferBindBlendState", cb, scene_object(O_BLEND));
    NVNC(cpu, "nvnCommandBufferBindChannelMaskState", cb, scene_object(O_CHANNELS));
    NVNC(cpu, "nvnCommandBufferBindPolygonState", cb, scene_object(O_POLYGON));
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, scene_object(O_ATTRIBS));
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, scene_object(O_STREAMS));
    NVNC(cpu, "nvnCommandBufferBindUniformBuffer", cb, STAGE_VERTEX, CAMERA_BUFFER, g_t.ub, TOUR_UB_BYTES);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_ON));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_COLOUR), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_t.pillars, 6ull * TOUR_PILLARS * TOUR_VERTEX_BYTES);
    draw_pillars(cpu, cb, 0);
    NVNC(cpu, "nvnCommandBufferSetTexturePool", cb, scene_object(O_TEX_POOL));
    NVNC(cpu, "nvnCommandBufferSetSamplerPool", cb, scene_object(O_SMP_POOL));
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_TEXEL), 0x3);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, g_t.handle);
    draw_pillars(cpu, cb, 1);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_COLOUR), 0x3);
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_t.backdrop, 6 * TOUR_VERTEX_BYTES);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 0, 6);
    /* The HUD: the same colour target without the depth target. */
    det_screen_targets(cpu, 0, TOUR_SITE);
    NVNC(cpu, "nvnCommandBufferBindDepthStencilState", cb, scene_object(O_DEPTH_OFF));
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, g_t.hud, 18 * TOUR_VERTEX_BYTES);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 0, 12);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, scene_object(O_PROG_TEXEL), 0x3);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, g_t.button_handle);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, MODE_TRIANGLES, 12, 6);
    finish_frame(cpu, 1, NULL);
    return 1;
}

/* ---- the sound ---- */

/* The scene's sound through the audio renderer: romfs/audio/pcm.raw as a
 * looping voice (left 1/2, right 1/4) from the scene's first frame, and
 * romfs/audio/adpcm.bin as an effect voice (volume 1/2; left 1/4, right
 * 1/2) that B starts, each press handing the buffer over again in the next
 * of the voice's four slots. Both go straight into the final mix; one
 * update per presented frame. */
typedef struct tour_sound {
    uint32_t ren, event, effects;
    uint64_t pcm, pcm_bytes, adpcm, adpcm_bytes, coefs, ctx;
} tour_sound;
static tour_sound g_s;

static uint32_t sound_update(int fresh, int state, int effect)
{
    const uint32_t total = audio_kit_header(2, 2, 2);
    const uint64_t c = audio_kit_update_in() + AUDIO_KIT_HEADER;
    audio_kit_channel(c, 0, 0.5f, 0.25f);
    audio_kit_channel(c + AUDIO_KIT_CHRES, 1, 0.25f, 0.5f);
    const uint64_t v = c + 2 * AUDIO_KIT_CHRES;
    const audio_kit_voice loop = {
        .id = 0, .format = AUDIO_KIT_PCM16, .mix = 0, .channel = 0, .samples = (uint32_t)(g_s.pcm_bytes / 2),
        .volume = 1.0f, .data = g_s.pcm, .bytes = g_s.pcm_bytes, .fresh = fresh, .send = fresh, .loop = 1,
        .state = state};
    const audio_kit_voice fx = {
        .id = 1, .format = AUDIO_KIT_ADPCM, .mix = 0, .channel = 1, .samples = (uint32_t)(g_s.adpcm_bytes / 8 * 14),
        .slot = (g_s.effects + 3) % 4, .volume = 0.5f, .data = g_s.adpcm, .bytes = g_s.adpcm_bytes,
        .coefs = g_s.coefs, .ctx = g_s.ctx, .fresh = fresh, .send = effect, .state = state};
    audio_kit_write_voice(v, &loop);
    audio_kit_write_voice(v + AUDIO_KIT_VOICE, &fx);
    /* The final mix, and a sub-mix the renderer is opened with and nothing
     * feeds. */
    const uint64_t m = v + 2 * AUDIO_KIT_VOICE;
    audio_kit_mix(m, 1.0f, AUDIO_KIT_NONE);
    audio_kit_mix(m + AUDIO_KIT_MIX, 1.0f, 0);
    audio_kit_sink(m + 2 * AUDIO_KIT_MIX);
    return total;
}

static uint64_t sound_load(kestrum_cpu *cpu, const audio_kit_romfs *fs, const char *name, uint64_t max,
                           uint64_t *bytes)
{
    const uint64_t at = scene_take(max, 256);
    *bytes = audio_kit_romfs_load(cpu, fs, "audio", name, at, max);
    return at;
}

/* The sound files, the renderer and its voices, paused until it has
 * mixed a frame with them (so their volumes are in place when they play),
 * then playing. 1, or 0. */
static int sound_open(kestrum_cpu *cpu)
{
    memset(&g_s, 0, sizeof g_s);
    audio_kit_start(scene_take(AUDIO_KIT_BYTES, 256), TOUR_SITE);
    const uint32_t sm = demo_ipc_connect_sm(cpu, scene_take(64, 16), TOUR_SITE);
    const uint32_t fsp = sm ? demo_ipc_get_service(cpu, sm, "fsp-srv", TOUR_SITE) : 0;
    audio_kit_romfs fs;
    if (!fsp || !audio_kit_romfs_open(cpu, fsp, &fs)) return 0;
    uint64_t coef_bytes = 0, ctx_bytes = 0;
    g_s.pcm = sound_load(cpu, &fs, "pcm.raw", TOUR_PCM_MAX, &g_s.pcm_bytes);
    g_s.adpcm = sound_load(cpu, &fs, "adpcm.bin", TOUR_ADPCM_MAX, &g_s.adpcm_bytes);
    g_s.coefs = sound_load(cpu, &fs, "adpcm_coefs.bin", 32, &coef_bytes);
    g_s.ctx = sound_load(cpu, &fs, "adpcm_ctx.bin", 6, &ctx_bytes);
    if (!g_s.pcm_bytes || !g_s.adpcm_bytes || coef_bytes != 32 || ctx_bytes != 6) return 0;
    g_s.ren = audio_kit_open_renderer(cpu, demo_ipc_get_service(cpu, sm, "audren:u", TOUR_SITE), TOUR_SOUND_VOICES,
                                      1);
    g_s.event = g_s.ren ? audio_kit_event(cpu, g_s.ren) : 0;
    int ok = g_s.event && audio_kit_update(cpu, g_s.ren, sound_update(1, AUDIO_KIT_PAUSE, 0));
    audio_kit_start_renderer(cpu, g_s.ren);
    for (int i = 0; ok && i < 100 && audio_kit_frames_mixed() == 0; i++)
        ok = audio_kit_wait(cpu, g_s.event, TOUR_SOUND_WAIT_NS) == 0 &&
             audio_kit_update(cpu, g_s.ren, sound_update(0, AUDIO_KIT_PAUSE, 0));
    return ok && audio_kit_update(cpu, g_s.ren, sound_update(0, AUDIO_KIT_PLAY, 0));
}

/* The frame's update; B (newly pressed) starts the effect. */
static int sound_frame(kestrum_cpu *cpu, uint32_t held_before)
{
    const int effect = (g_t.buttons & BUTTON_B) && !(held_before & BUTTON_B);
    if (effect) {
        g_s.effects++;
        demo_log("tour: effect %u from present %u\n", g_s.effects, g_t.presents);
    }
    return audio_kit_update(cpu, g_s.ren, sound_update(0, AUDIO_KIT_PLAY, effect));
}

/* The renderer stopped and its session closed, which ends its output. */
static void sound_close(kestrum_cpu *cpu)
{
    const uint64_t mixed = audio_kit_frames_mixed();
    audio_kit_stop_renderer(cpu, g_s.ren);
    demo_ipc_close(cpu, g_s.ren, TOUR_SITE);
    demo_log("tour: sound stopped after %llu renderer frames, %u effects\n", (unsigned long long)mixed, g_s.effects);
}

/* ---- the movie ---- */

typedef struct movie_play {
    movie_track tracks[2];
    int count, fps, input_done;
    uint32_t w, h;
} movie_play;

/* Feeds the decoders until the video has a frame ready (1, its slot and
 * time) or has ended (0); sound is counted and dropped. */
static int next_video(kestrum_cpu *cpu, movie_play *m, uint64_t *slot, long long *time)
{
    for (int spin = 0; spin < TOUR_MOVIE_SPINS; spin++) {
        if (!m->input_done && movie_kit_feed(cpu, m->tracks, m->count) < 0) m->input_done = 1;
        int video_ended = 0;
        for (int i = 0; i < m->count; i++) {
            movie_track *t = &m->tracks[i];
            if (m->input_done) movie_kit_send_end(cpu, t);
            uint64_t s = 0;
            long long at = 0;
            while (!t->video && movie_kit_output(cpu, t, &s, &at)) movie_kit_drop_sound(cpu, t, s);
            if (t->video && movie_kit_output(cpu, t, slot, time)) return 1;
            video_ended |= t->video && t->ended;
        }
        if (video_ended) return 0;
        if (m->input_done) {
            cpu->x[0] = 1000000ull;
            demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2os11SleepThreadENS_8TimeSpanE, TOUR_SITE);
        }
    }
    return 0;
}

static int open_movie(kestrum_cpu *cpu, movie_play *m)
{
    memset(m, 0, sizeof *m);
    m->fps = 30;
    g_t.movie_kit = scene_take(MOVIE_KIT_BYTES, 256);
    g_t.movie_buffer = scene_take(64, 16);
    g_t.movie_word = scene_take(16, 16);
    movie_kit_start(g_t.movie_kit, TOUR_SITE);
    const int rc = movie_kit_open(cpu, TOUR_MOVIE_PATH);
    return rc ? rc : movie_kit_tracks(cpu, m->tracks, &m->count, &m->w, &m->h, &m->fps);
}

/* Frames of the movie until it ends, A is pressed or the tour's frames
 * are used up. */
static int play_movie(kestrum_cpu *cpu, movie_play *m)
{
    demo_st64(g_t.movie_word, scene_object(O_MOVIE_TEX));
    movie_kit_buffer(cpu, g_t.movie_buffer, g_t.movie_word, 8);
    const int vsyncs = m->fps > 0 && m->fps < 60 ? 60 / m->fps : 1;
    uint64_t slot = 0;
    long long time = 0;
    int a = 0, shown = 0;
    while (g_t.presents < g_t.frames && !a && next_video(cpu, m, &slot, &time)) {
        movie_track *video = m->tracks[0].video ? &m->tracks[0] : &m->tracks[1];
        movie_kit_take(cpu, video, slot, g_t.movie_buffer);
        video->frames++;
        const int ok = movie_frame(cpu, vsyncs, &a);
        movie_kit_release(cpu, video, slot);
        if (!ok) return 0;
        shown++;
        demo_log("tour: present %u shows movie t %lld us\n", g_t.presents, time);
    }
    demo_log("tour: movie %s after %d frames\n", a ? "skipped" : "ended", shown);
    return 1;
}

static uint32_t tour_frames(void)
{
    const char *driver = getenv("SDL_VIDEO_DRIVER");
    const int headless =
        (driver && strcmp(driver, "offscreen") == 0) || (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"));
    return det_screen_knob("TAVO_DEMO_FRAMES", headless ? TOUR_FRAMES_HEADLESS : TOUR_FRAMES_DISPLAY);
}

static int run_tour(kestrum_cpu *cpu)
{
    memset(&g_t, 0, sizeof g_t);
    g_t.frames = tour_frames();
    det_screen_size(TOUR_W, TOUR_H);
    const uint64_t heap = det_screen_open_more(cpu, TOUR_POOL_MORE, TOUR_SITE);
    if (!heap) return 1;
    const det_screen_objects o = det_screen_objects_of();
    scene_start(heap + 0x1000, O_COUNT, o.device, o.pool);
    if (!nvn_calls_open(cpu, scene_take(64, 16), TOUR_SITE)) return 2;
    movie_play m;
    int rc = open_movie(cpu, &m);
    if (rc) return rc;
    if (!set_up(cpu, m.w, m.h)) return 3;
    /* The first frame gives the movie texture its image; the movie's frames
     * land in it after. */
    if (!movie_frame(cpu, 1, NULL)) return 4;
    demo_log("tour: %ux%u movie at %d fps, %u frames in all\n", m.w, m.h, m.fps, g_t.frames);
    if (!play_movie(cpu, &m)) return 5;
    movie_kit_report("tour", m.tracks, m.count);
    movie_kit_close(cpu, m.tracks, m.count);
    if (!sound_open(cpu)) {
        demo_log("tour: no sound\n");
        return 7;
    }
    demo_log("tour: scene from present %u\n", g_t.presents + 1);
    for (int first = 1; g_t.presents < g_t.frames; first = 0) {
        const uint32_t held = g_t.buttons;
        if (!scene_frame(cpu, first)) return 6;
        if (!sound_frame(cpu, held)) return 8;
    }
    NVNC(cpu, "nvnQueueFinish", g_t.queue);
    sound_close(cpu);
    demo_log("tour: %u frames presented, camera moved by input %.2f %.2f\n", g_t.presents, (double)g_t.input_x,
             (double)g_t.input_y);
    return 0;
}

DEMO_SCENARIO("tour",
              "the opening movie (A skips it), then a moving depth-tested scene of 256 pillars with a HUD and a "
              "looping voice; the D-pad and left stick move the camera, B plays an effect; TAVO_DEMO_FRAMES "
              "presents in all",
              run_tour);
