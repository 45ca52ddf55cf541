/* "movie": the opening movie romfs/movie/opening.webm (VP9 and Vorbis, made
 * by the build with ffmpeg) played through the movie library as a game
 * plays it: an extractor over the file, one decoder per track with its four
 * events, samples read into the decoders' input buffers, video frames taken
 * as a texture (a capacity-8 Buffer naming window texture 0, presented once
 * per frame at the movie's pace) and sound frames as PCM, counted. Window
 * origin mode 1 shows texture row 0 (the movie's top row) at the top. The
 * pad is polled every frame: A during the opening movie makes the runtime
 * hold Plus and, half a second on, jump to the movie's last half second.
 * After the end of stream the decoders and the extractor are destroyed and
 * the window is presented a few more times. */

#include "demo.h"
#include "demo_kernel.h"
#include "movie_kit.h"
#include "nvn_calls.h"

#define M_BASE (DEMO_OBJ_main_g_demo_heap)
#define M_NAMES (M_BASE + 0x100)
#define M_OBJECTS (M_BASE + 0x1000) /* NVN objects, 0x100 bytes each */
#define M_MOVIE (M_BASE + 0x3000)   /* the movie kit's objects */
#define M_OWN (M_MOVIE + MOVIE_KIT_BYTES)
#define M_SITE (DEMO_FN_main_nnMain + 0xC4)
#define M_HEAP_SIZE 0x200000ull
#define M_PATH "rom:/movie/opening.webm"
#define M_FORMAT_RGBA8 37u
#define M_AFTER_PRESENTS 30
#define M_LOOPS_MAX 100000
#define M_BUTTON_PLUS (1ull << 10)

/* The scenario's own objects after the kit's. */
enum {
    MV_BUF_TEXTURE = 0x000,
    MV_TEXTURE_WORD = 0x040,
    MV_PAD = 0x080, /* the pad state; the id at +0x40 */
};

enum { OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_WINDOW, OB_ARRAY, OB_INDEX, OB_SYNC, OB_TEXTURE0, OB_COUNT = OB_TEXTURE0 + 2 };

static uint64_t object(int i) { return M_OBJECTS + 0x100 * (uint64_t)i; }
static uint64_t mv(uint64_t at) { return M_OWN + at; }

/* ---- the window ---- */

static int make_window(kestrum_cpu *cpu, uint64_t memory, uint32_t w, uint32_t h)
{
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), memory, M_HEAP_SIZE)) return 2;
    NVNC(cpu, "nvnDeviceSetWindowOriginMode", object(OB_DEVICE), 1);
    const nvn_calls_window_objects o = {object(OB_DEVICE), object(OB_POOL), b, object(OB_WINDOW), object(OB_ARRAY),
                                        object(OB_SYNC), {object(OB_TEXTURE0), object(OB_TEXTURE0 + 1)}};
    return nvn_calls_host_window(cpu, &o, M_HEAP_SIZE, w, h, M_FORMAT_RGBA8);
}

static int g_presents;

static void present(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnWindowAcquireTexture", object(OB_WINDOW), object(OB_SYNC), object(OB_INDEX));
    NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), 0);
    g_presents++;
}

/* The pad, as the game reads it once a frame. */
static void poll_pad(kestrum_cpu *cpu, int *plus_seen)
{
    *(volatile uint32_t *)(uintptr_t)mv(MV_PAD + 0x40) = 0;
    cpu->x[0] = mv(MV_PAD);
    cpu->x[1] = mv(MV_PAD + 0x40);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj, M_SITE);
    if (!*plus_seen && (demo_ld64(mv(MV_PAD) + 8) & M_BUTTON_PLUS)) {
        *plus_seen = 1;
        demo_log("movie: Plus held at present %d\n", g_presents);
    }
}

/* Takes what one decoder has ready; video shows one frame and waits its
 * duration. */
static void drain(kestrum_cpu *cpu, movie_track *t, int fps, int *plus_seen)
{
    uint64_t slot = 0;
    long long time = 0;
    while (movie_kit_output(cpu, t, &slot, &time)) {
        if (!t->video) {
            movie_kit_drop_sound(cpu, t, slot);
            continue;
        }
        movie_kit_take(cpu, t, slot, mv(MV_BUF_TEXTURE));
        present(cpu);
        t->frames++;
        demo_log("movie: present %d shows t %lld us\n", g_presents, time);
        poll_pad(cpu, plus_seen);
        cpu->x[0] = 1000000000ull / (uint64_t)fps;
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2os11SleepThreadENS_8TimeSpanE, M_SITE);
        movie_kit_release(cpu, t, slot);
        break;
    }
}

static int play(kestrum_cpu *cpu, movie_track *tracks, int count, int fps)
{
    int input_done = 0, plus_seen = 0;
    for (int loop = 0; loop < M_LOOPS_MAX; loop++) {
        int done = 1;
        for (int i = 0; i < count; i++) done = done && tracks[i].ended;
        if (done) return 0;
        if (!input_done && movie_kit_feed(cpu, tracks, count) < 0) input_done = 1;
        for (int i = 0; i < count; i++) {
            if (input_done) movie_kit_send_end(cpu, &tracks[i]);
            drain(cpu, &tracks[i], fps, &plus_seen);
        }
    }
    return 20;
}

static int run_movie(kestrum_cpu *cpu)
{
    if (!nvn_calls_open(cpu, M_NAMES, M_SITE)) return 1;
    if (demo_svc(cpu, 0x01, M_SITE, 0, M_HEAP_SIZE, 0, 0) != DEMO_SVC_OK) return 2;
    const uint64_t memory = cpu->x[1];
    movie_kit_start(M_MOVIE, M_SITE);
    int rc = movie_kit_open(cpu, M_PATH);
    if (rc) return rc;

    movie_track tracks[2];
    int count = 0, fps = 30;
    uint32_t w = 0, h = 0;
    rc = movie_kit_tracks(cpu, tracks, &count, &w, &h, &fps);
    if (!rc) rc = make_window(cpu, memory, w, h);
    if (rc) return rc;
    /* The first present gives the texture its image; frames land in it after. */
    present(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_st64(mv(MV_TEXTURE_WORD), object(OB_TEXTURE0));
    movie_kit_buffer(cpu, mv(MV_BUF_TEXTURE), mv(MV_TEXTURE_WORD), 8);
    demo_log("movie: %ux%u at %d fps, %d tracks; playing\n", w, h, fps, count);

    rc = play(cpu, tracks, count, fps);
    movie_kit_report("movie", tracks, count);
    movie_kit_close(cpu, tracks, count);
    movie_kit_report("movie", tracks, count);
    for (int i = 0; i < M_AFTER_PRESENTS; i++) present(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("movie: done after %d presents\n", g_presents);
    return rc;
}

DEMO_SCENARIO("movie", "plays romfs/movie/opening.webm through the movie library into a window texture",
              run_movie);
