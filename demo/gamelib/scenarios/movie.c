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
#include <string.h>

#include "demo.h"
#include "demo_kernel.h"
#include "nvn_calls.h"

#define M_BASE (DEMO_OBJ_main_g_demo_heap)
#define M_NAMES (M_BASE + 0x100)
#define M_OBJECTS (M_BASE + 0x1000) /* NVN objects, 0x100 bytes each */
#define M_MOVIE (M_BASE + 0x3000)   /* movie objects */
#define M_SITE (DEMO_FN_main_nnMain + 0xC4)
#define M_HEAP_SIZE 0x200000ull
#define M_PATH "rom:/movie/opening.webm"
#define M_FORMAT_RGBA8 37u
#define M_AFTER_PRESENTS 30
#define M_LOOPS_MAX 100000
#define M_BUTTON_PLUS (1ull << 10)
#define M_END_OF_STREAM 4u

/* Movie objects inside M_MOVIE. */
enum {
    MV_MEDIA = 0x000,
    MV_FORMAT = 0x010,
    MV_EXTRACTOR = 0x020,
    MV_DECODERS = 0x040, /* two of 16 bytes */
    MV_BUF_IN = 0x080,
    MV_BUF_TEXTURE = 0x0C0,
    MV_BUF_SOUND = 0x100,
    MV_TEXTURE_WORD = 0x140,
    MV_OUTS = 0x180,   /* out-parameters, 8 bytes each */
    MV_EVENTS = 0x200, /* per decoder 4 events of 16 bytes */
    MV_PATH = 0x300,
    MV_PAD = 0x380, /* the pad state; the id at +0x40 */
};

/* Virtual slots of the library's objects. */
enum {
    EX_TRACK_COUNT = 4, EX_TRACK_FORMAT = 5, EX_SELECT = 6, EX_SAMPLE_TRACK = 9, EX_READ = 10, EX_ADVANCE = 11,
    EX_SAMPLE_TIME = 12, EX_SOURCE = 15,
    DEC_DESTROY = 0, DEC_CONFIGURE = 2, DEC_EVENTS = 3, DEC_OUTPUT_FORMAT = 4, DEC_START = 5, DEC_ACQUIRE_INPUT = 9,
    DEC_INPUT_BUFFER = 10, DEC_SEND = 11, DEC_ACQUIRE_OUTPUT = 12, DEC_OUTPUT_BUFFER = 13, DEC_RELEASE = 15,
};

enum { OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_WINDOW, OB_ARRAY, OB_INDEX, OB_SYNC, OB_TEXTURE0, OB_COUNT = OB_TEXTURE0 + 2 };

typedef struct track {
    int index; /* in the extractor's list */
    int video;
    int channels;
    uint64_t decoder;
    uint64_t events;
    int eos_sent, ended;
    int frames;
    long long samples, last_time;
} track;

static uint64_t object(int i) { return M_OBJECTS + 0x100 * (uint64_t)i; }
static uint64_t mv(uint64_t at) { return M_MOVIE + at; }
static uint64_t out_word(int i) { return demo_ld64(mv(MV_OUTS) + 8 * (uint64_t)i); }
static int32_t out_i32(int i) { return *(volatile int32_t *)(uintptr_t)(mv(MV_OUTS) + 8 * (uint64_t)i); }
static uint32_t ld32(uint64_t a) { return *(volatile uint32_t *)(uintptr_t)a; }

/* One of the library's functions through the game's import. */
static uint64_t row(kestrum_cpu *cpu, uint64_t slot, uint64_t x0, uint64_t x1, uint64_t x2)
{
    cpu->x[0] = x0;
    cpu->x[1] = x1;
    cpu->x[2] = x2;
    demo_call_slot(cpu, slot, M_SITE);
    return cpu->x[0];
}

/* A virtual call: the object's +0 is its class's table of guest addresses. */
static uint64_t vcall(kestrum_cpu *cpu, uint64_t obj, int slot, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4,
                      uint64_t x5)
{
    cpu->x[0] = obj;
    cpu->x[1] = x1;
    cpu->x[2] = x2;
    cpu->x[3] = x3;
    cpu->x[4] = x4;
    cpu->x[5] = x5;
    demo_call(cpu, demo_ld64(demo_ld64(obj) + 8 * (uint64_t)slot), M_SITE);
    return cpu->x[0];
}

/* Out-parameter i's address, cleared. */
static uint64_t outp(int i)
{
    demo_st64(mv(MV_OUTS) + 8 * (uint64_t)i, 0);
    return mv(MV_OUTS) + 8 * (uint64_t)i;
}

static int find_int(kestrum_cpu *cpu, uint64_t media, const char *key, int *value)
{
    if (row(cpu, DEMO_PLT_main__ZNK5movie9MediaData9FindInt32EPKcPi, media, (uint64_t)(uintptr_t)key, outp(7)) != 1)
        return 0;
    *value = out_i32(7);
    return 1;
}

static const char *find_text(kestrum_cpu *cpu, uint64_t media, const char *key)
{
    if (row(cpu, DEMO_PLT_main__ZNK5movie9MediaData10FindStringEPKcPS2_, media, (uint64_t)(uintptr_t)key, outp(7)) != 1)
        return "";
    return demo_str(out_word(7));
}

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

/* ---- the movie ---- */

static int open_tracks(kestrum_cpu *cpu, track *tracks, int *count, uint32_t *w, uint32_t *h, int *fps)
{
    const uint64_t ex = mv(MV_EXTRACTOR);
    vcall(cpu, ex, EX_TRACK_COUNT, outp(0), 0, 0, 0, 0);
    const int n = out_i32(0);
    if (n < 1 || n > 2) return 11;
    *count = n;
    for (int i = 0; i < n; i++) {
        track *t = &tracks[i];
        memset(t, 0, sizeof *t);
        t->index = i;
        if (vcall(cpu, ex, EX_TRACK_FORMAT, (uint64_t)i, mv(MV_MEDIA), 0, 0, 0) != 0) return 12;
        const char *mime = find_text(cpu, mv(MV_MEDIA), "mime");
        t->video = strncmp(mime, "video/", 6) == 0;
        int v = 0;
        if (t->video) {
            if (!find_int(cpu, mv(MV_MEDIA), "width", &v)) return 13;
            *w = (uint32_t)v;
            if (!find_int(cpu, mv(MV_MEDIA), "height", &v)) return 13;
            *h = (uint32_t)v;
            if (!find_int(cpu, mv(MV_MEDIA), "frame-rate", fps)) return 13;
        } else if (find_int(cpu, mv(MV_MEDIA), "channel-count", &v)) {
            t->channels = v;
        }
        demo_log("movie: track %d %s\n", i, mime);
        vcall(cpu, ex, EX_SELECT, (uint64_t)i, 0, 0, 0, 0);
        t->decoder = mv(MV_DECODERS) + 16 * (uint64_t)i;
        t->events = mv(MV_EVENTS) + 64 * (uint64_t)i;
        cpu->x[0] = t->decoder;
        cpu->x[1] = t->video ? 1 : 0;
        cpu->x[2] = cpu->x[3] = cpu->x[4] = 0;
        demo_call_slot(cpu, DEMO_PLT_main__ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi,
                       M_SITE);
        if (vcall(cpu, t->decoder, DEC_CONFIGURE, mv(MV_MEDIA), 0, 0, 0, 0) != 0) return 14;
        uint64_t addrs[4];
        for (int e = 0; e < 4; e++) addrs[e] = t->events + 16 * (uint64_t)e;
        memcpy((void *)(uintptr_t)outp(0), addrs, sizeof addrs);
        vcall(cpu, t->decoder, DEC_EVENTS, mv(MV_OUTS), 0, 0, 0, 0);
        vcall(cpu, t->decoder, DEC_OUTPUT_FORMAT, mv(MV_FORMAT), 0, 0, 0, 0);
        if (t->video && (!find_int(cpu, mv(MV_FORMAT), "nv12-y-stride", &v) || v < (int)*w)) return 15;
        vcall(cpu, t->decoder, DEC_START, 0, 0, 0, 0, 0);
    }
    return 0;
}

static track *track_of(track *tracks, int count, int index)
{
    for (int i = 0; i < count; i++)
        if (tracks[i].index == index) return &tracks[i];
    return NULL;
}

/* One sample from the extractor into its track's decoder; 0 when the
 * decoder takes no input now, -1 at the end of input. */
static int feed(kestrum_cpu *cpu, track *tracks, int count)
{
    const uint64_t ex = mv(MV_EXTRACTOR);
    if (vcall(cpu, ex, EX_SAMPLE_TRACK, outp(0), 0, 0, 0, 0) != 0) return -1;
    track *t = track_of(tracks, count, out_i32(0));
    if (!t) return -1;
    if (vcall(cpu, t->decoder, DEC_ACQUIRE_INPUT, outp(1), outp(2), 0, 0, 0) != 0) return 0;
    const uint64_t index = out_word(1) & 0xFFFFFFFFu;
    vcall(cpu, t->decoder, DEC_INPUT_BUFFER, index, mv(MV_BUF_IN), 0, 0, 0);
    vcall(cpu, ex, EX_READ, mv(MV_BUF_IN), 0, 0, 0, 0);
    vcall(cpu, ex, EX_SAMPLE_TIME, outp(3), 0, 0, 0, 0);
    const uint32_t size = ld32(mv(MV_BUF_IN) + 20);
    t->last_time = (long long)out_word(3);
    vcall(cpu, t->decoder, DEC_SEND, index, 0, size, (uint64_t)t->last_time, 0);
    vcall(cpu, ex, EX_ADVANCE, 0, 0, 0, 0, 0);
    return 1;
}

static void send_end(kestrum_cpu *cpu, track *t)
{
    if (t->eos_sent || vcall(cpu, t->decoder, DEC_ACQUIRE_INPUT, outp(1), 0, 0, 0, 0) != 0) return;
    vcall(cpu, t->decoder, DEC_SEND, out_word(1) & 0xFFFFFFFFu, 0, 0, t->last_time, M_END_OF_STREAM);
    t->eos_sent = 1;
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
static void drain(kestrum_cpu *cpu, track *t, int fps, int *plus_seen)
{
    while (!t->ended && vcall(cpu, t->decoder, DEC_ACQUIRE_OUTPUT, outp(4), outp(5), outp(6), 0, 0) == 0) {
        const uint64_t slot = out_word(4) & 0xFFFFFFFFu;
        if (out_word(6) & M_END_OF_STREAM) {
            t->ended = 1;
        } else if (t->video) {
            vcall(cpu, t->decoder, DEC_OUTPUT_BUFFER, slot, mv(MV_BUF_TEXTURE), 0, 0, 0);
            present(cpu);
            t->frames++;
            demo_log("movie: present %d shows t %lld us\n", g_presents, (long long)out_word(5));
            poll_pad(cpu, plus_seen);
            cpu->x[0] = 1000000000ull / (uint64_t)fps;
            demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2os11SleepThreadENS_8TimeSpanE, M_SITE);
        } else {
            row(cpu, DEMO_PLT_main__ZN5movie6BufferC1Ev, mv(MV_BUF_SOUND), 0, 0);
            vcall(cpu, t->decoder, DEC_OUTPUT_BUFFER, slot, mv(MV_BUF_SOUND), 0, 0, 0);
            if (t->channels > 0) t->samples += ld32(mv(MV_BUF_SOUND) + 20) / (2u * (uint32_t)t->channels);
        }
        vcall(cpu, t->decoder, DEC_RELEASE, slot, 0, 0, 0, 0);
        if (t->video) break;
    }
}

static int play(kestrum_cpu *cpu, track *tracks, int count, int fps)
{
    int input_done = 0, plus_seen = 0;
    for (int loop = 0; loop < M_LOOPS_MAX; loop++) {
        int done = 1;
        for (int i = 0; i < count; i++) done = done && tracks[i].ended;
        if (done) return 0;
        if (!input_done && feed(cpu, tracks, count) < 0) input_done = 1;
        for (int i = 0; i < count; i++) {
            if (input_done) send_end(cpu, &tracks[i]);
            drain(cpu, &tracks[i], fps, &plus_seen);
        }
    }
    return 20;
}

static void report(const track *tracks, int count)
{
    for (int i = 0; i < count; i++) {
        const track *t = &tracks[i];
        const uint64_t e = t->events;
        demo_log("movie: %s events: input %u, output %u, flags now %u %u %u %u\n", t->video ? "video" : "audio",
                 ld32(e + 4), ld32(e + 16 + 4), ld32(e), ld32(e + 16), ld32(e + 32), ld32(e + 48));
        if (t->video)
            demo_log("movie: %d video frames\n", t->frames);
        else
            demo_log("movie: %lld audio samples, %d ch\n", t->samples, t->channels);
    }
}

static int run_movie(kestrum_cpu *cpu)
{
    if (!nvn_calls_open(cpu, M_NAMES, M_SITE)) return 1;
    if (demo_svc(cpu, 0x01, M_SITE, 0, M_HEAP_SIZE, 0, 0) != DEMO_SVC_OK) return 2;
    const uint64_t memory = cpu->x[1];
    row(cpu, DEMO_PLT_main__ZN5movie11SetCoreMaskEm, 1, 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataC1Ev, mv(MV_MEDIA), 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataC1Ev, mv(MV_FORMAT), 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9ExtractorC1ENS_13ContainerTypeE, mv(MV_EXTRACTOR), 0, 0);
    memcpy((void *)(uintptr_t)mv(MV_PATH), M_PATH, sizeof M_PATH);
    if (vcall(cpu, mv(MV_EXTRACTOR), EX_SOURCE, 0, mv(MV_PATH), 0, 0, 0) != 0) return 10;

    track tracks[2];
    int count = 0, fps = 30;
    uint32_t w = 0, h = 0;
    int rc = open_tracks(cpu, tracks, &count, &w, &h, &fps);
    if (!rc) rc = make_window(cpu, memory, w, h);
    if (rc) return rc;
    /* The first present gives the texture its image; frames land in it after. */
    present(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_st64(mv(MV_TEXTURE_WORD), object(OB_TEXTURE0));
    row(cpu, DEMO_PLT_main__ZN5movie6BufferC1EPvm, mv(MV_BUF_TEXTURE), mv(MV_TEXTURE_WORD), 8);
    demo_log("movie: %ux%u at %d fps, %d tracks; playing\n", w, h, fps, count);

    rc = play(cpu, tracks, count, fps);
    report(tracks, count);
    for (int i = 0; i < count; i++) vcall(cpu, tracks[i].decoder, DEC_DESTROY, 0, 0, 0, 0, 0);
    vcall(cpu, mv(MV_EXTRACTOR), 0, 0, 0, 0, 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataD1Ev, mv(MV_MEDIA), 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataD1Ev, mv(MV_FORMAT), 0, 0);
    report(tracks, count);
    for (int i = 0; i < M_AFTER_PRESENTS; i++) present(cpu);
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("movie: done after %d presents\n", g_presents);
    return rc;
}

DEMO_SCENARIO("movie", "plays romfs/movie/opening.webm through the movie library into a window texture",
              run_movie);
