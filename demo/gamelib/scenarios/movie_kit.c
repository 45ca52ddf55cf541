/*
 * Keeps the movie library's objects in one zeroed block of guest memory and drives them as a game
 * would. Library functions are reached through the game's imports (row) and the objects' own
 * virtual tables (vcall), with results returned through 8-byte out-parameter slots in the block.
 * movie_kit_start must run first, since every address and call site comes from its globals. Then
 * open, tracks, a loop of feed, send_end, output, take or drop_sound and release, and finally
 * close.
 */
#include "movie_kit.h"

#include <string.h>

/* The kit's objects inside its block. */
enum {
    MV_MEDIA = 0x000,
    MV_FORMAT = 0x010,
    MV_EXTRACTOR = 0x020,
    /* Decoder i is constructed in place at +16*i, and its four events sit at MV_EVENTS + 64*i, so
       only two tracks fit. */
    MV_DECODERS = 0x040, /* two of 16 bytes */
    MV_BUF_IN = 0x080,
    MV_BUF_SOUND = 0x100,
    /* Slots 0 to 7 fill these 0x40 bytes. Slot 7 serves the MediaData lookups, 4 to 6 the output,
       and 1 to 3 the input; start_decoder also writes four event addresses across slots 0 to 3. */
    MV_OUTS = 0x180,   /* out-parameters, 8 bytes each */
    MV_EVENTS = 0x200, /* per decoder 4 events of 16 bytes */
    /* 0x100 bytes are left before MOVIE_KIT_BYTES (0x400), which is the limit movie_kit_open
       checks. */
    MV_PATH = 0x300,   /* up to 0x100 bytes */
};

/* Virtual slots of the extractor. */
enum {
    /* Slot numbers are entry indices in the object's table; vcall scales them by 8, so EX_READ
       reads the entry at +80. */
    EX_DESTROY = 0, EX_TRACK_COUNT = 4, EX_TRACK_FORMAT = 5, EX_SELECT = 6, EX_SAMPLE_TRACK = 9, EX_READ = 10,
    EX_ADVANCE = 11, EX_SAMPLE_TIME = 12, EX_SOURCE = 15,
};

/* Set by movie_kit_start: the block's base and the call site every library call is made from. */
static uint64_t g_block, g_site;

static uint64_t mv(uint64_t at) { return g_block + at; }
static uint64_t out_word(int i) { return demo_ld64(mv(MV_OUTS) + 8 * (uint64_t)i); }
/* Only the slot's first 4 bytes, read as signed, as the library's int out-parameters are. */
static int32_t out_i32(int i) { return *(volatile int32_t *)(uintptr_t)(mv(MV_OUTS) + 8 * (uint64_t)i); }
static uint32_t ld32(uint64_t a) { return *(volatile uint32_t *)(uintptr_t)a; }

/* One of the library's functions through the game's import. */
static uint64_t row(kestrum_cpu *cpu, uint64_t slot, uint64_t x0, uint64_t x1, uint64_t x2)
{
    cpu->x[0] = x0;
    cpu->x[1] = x1;
    cpu->x[2] = x2;
    demo_call_slot(cpu, slot, g_site);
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
    /* Two loads: the table address at obj+0, then the guest function at table + 8*slot. */
    demo_call(cpu, demo_ld64(demo_ld64(obj) + 8 * (uint64_t)slot), g_site);
    return cpu->x[0];
}

/* Out-parameter i's address, cleared. */
static uint64_t outp(int i)
{
    /* Cleared first, so a callee that writes nothing leaves 0 behind. */
    demo_st64(mv(MV_OUTS) + 8 * (uint64_t)i, 0);
    return mv(MV_OUTS) + 8 * (uint64_t)i;
}

static int find_int(kestrum_cpu *cpu, uint64_t media, const char *key, int *value)
{
    /* The lookup answers 1 when the key exists; any other answer leaves *value untouched. */
    if (row(cpu, DEMO_PLT_main__ZNK5movie9MediaData9FindInt32EPKcPi, media, (uint64_t)(uintptr_t)key, outp(7)) != 1)
        return 0;
    *value = out_i32(7);
    return 1;
}

static const char *find_text(kestrum_cpu *cpu, uint64_t media, const char *key)
{
    /* A missing key gives "", so describe treats that track as not video. */
    if (row(cpu, DEMO_PLT_main__ZNK5movie9MediaData10FindStringEPKcPS2_, media, (uint64_t)(uintptr_t)key, outp(7)) != 1)
        return "";
    return demo_str(out_word(7));
}

void movie_kit_start(uint64_t at, uint64_t site)
{
    g_block = at;
    g_site = site;
    /* The whole block is cleared before any object is constructed in it, including the
       out-parameters and the events. */
    memset((void *)(uintptr_t)at, 0, MOVIE_KIT_BYTES);
}

int movie_kit_open(kestrum_cpu *cpu, const char *path)
{
    const size_t n = strlen(path) + 1;
    /* n counts the terminator, so a path of 255 characters plus its NUL is the most that fits. */
    if (n > MOVIE_KIT_BYTES - MV_PATH) return 10;
    row(cpu, DEMO_PLT_main__ZN5movie11SetCoreMaskEm, 1, 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataC1Ev, mv(MV_MEDIA), 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataC1Ev, mv(MV_FORMAT), 0, 0);
    /* Both MediaData objects and the extractor must exist before the source is set and before any
       track is read. */
    row(cpu, DEMO_PLT_main__ZN5movie9ExtractorC1ENS_13ContainerTypeE, mv(MV_EXTRACTOR), 0, 0);
    memcpy((void *)(uintptr_t)mv(MV_PATH), path, n);
    /* The path goes as the second argument after the object; any nonzero answer is taken as
       refusal. */
    return vcall(cpu, mv(MV_EXTRACTOR), EX_SOURCE, 0, mv(MV_PATH), 0, 0, 0) != 0 ? 10 : 0;
}

/* The track's format read into t and the caller's size and rate. */
static int describe(kestrum_cpu *cpu, movie_track *t, uint32_t *w, uint32_t *h, int *fps)
{
    const char *mime = find_text(cpu, mv(MV_MEDIA), "mime");
    /* Only a "video/" prefix marks video; every other mime, the empty one included, is handled as
       audio. */
    t->video = strncmp(mime, "video/", 6) == 0;
    int v = 0;
    if (t->video) {
        /* For video, each of width, height and frame-rate is required; the first one missing gives
           13, though earlier ones are already written. */
        if (!find_int(cpu, mv(MV_MEDIA), "width", &v)) return 13;
        *w = (uint32_t)v;
        if (!find_int(cpu, mv(MV_MEDIA), "height", &v)) return 13;
        *h = (uint32_t)v;
        if (!find_int(cpu, mv(MV_MEDIA), "frame-rate", fps)) return 13;
    } else if (find_int(cpu, mv(MV_MEDIA), "channel-count", &v)) {
        /* channel-count is optional for audio: channels stays 0 without it, and drop_sound then
           counts no samples. */
        t->channels = v;
    }
    demo_log("movie: track %d %s\n", t->index, mime);
    return 0;
}

static int start_decoder(kestrum_cpu *cpu, movie_track *t, uint32_t w)
{
    cpu->x[0] = t->decoder;
    /* The decoder is built in place at t->decoder; its second argument is 1 for video and 0 for
       audio, and the rest are 0. */
    cpu->x[1] = t->video ? 1 : 0;
    cpu->x[2] = cpu->x[3] = cpu->x[4] = 0;
    demo_call_slot(cpu, DEMO_PLT_main__ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi,
                   g_site);
    /* Configured from MV_MEDIA, which still holds this track's format because movie_kit_tracks
       reads each format just before starting its decoder. */
    if (vcall(cpu, t->decoder, MOVIE_DEC_CONFIGURE, mv(MV_MEDIA), 0, 0, 0, 0) != 0) return 14;
    uint64_t addrs[4];
    for (int e = 0; e < 4; e++) addrs[e] = t->events + 16 * (uint64_t)e;
    /* The four event addresses, 16 bytes apart, go in as one array through MV_OUTS. */
    memcpy((void *)(uintptr_t)outp(0), addrs, sizeof addrs);
    vcall(cpu, t->decoder, MOVIE_DEC_EVENTS, mv(MV_OUTS), 0, 0, 0, 0);
    vcall(cpu, t->decoder, MOVIE_DEC_OUTPUT_FORMAT, mv(MV_FORMAT), 0, 0, 0, 0);
    int v = 0;
    /* The decoder's luma row stride must exist and be at least the width; for example, a width of
       1280 needs a stride of 1280 or more, otherwise 15. */
    if (t->video && (!find_int(cpu, mv(MV_FORMAT), "nv12-y-stride", &v) || v < (int)w)) return 15;
    vcall(cpu, t->decoder, MOVIE_DEC_START, 0, 0, 0, 0, 0);
    return 0;
}

int movie_kit_tracks(kestrum_cpu *cpu, movie_track *tracks, int *count, uint32_t *w, uint32_t *h, int *fps)
{
    const uint64_t ex = mv(MV_EXTRACTOR);
    vcall(cpu, ex, EX_TRACK_COUNT, outp(0), 0, 0, 0, 0);
    const int n = out_i32(0);
    /* Only 1 or 2 tracks are taken, matching the two decoder and event places in the block and the
       caller's array. */
    if (n < 1 || n > 2) return 11;
    *count = n;
    for (int i = 0; i < n; i++) {
        movie_track *t = &tracks[i];
        memset(t, 0, sizeof *t);
        t->index = i;
        /* Each track's format overwrites MV_MEDIA, so describe and start_decoder must finish with
           it before the next iteration. */
        if (vcall(cpu, ex, EX_TRACK_FORMAT, (uint64_t)i, mv(MV_MEDIA), 0, 0, 0) != 0) return 12;
        const int rc = describe(cpu, t, w, h, fps);
        if (rc) return rc;
        vcall(cpu, ex, EX_SELECT, (uint64_t)i, 0, 0, 0, 0);
        t->decoder = mv(MV_DECODERS) + 16 * (uint64_t)i;
        t->events = mv(MV_EVENTS) + 64 * (uint64_t)i;
        /* w is filled by describe for a video track before this check uses it; an audio decoder
           ignores it. */
        const int started = start_decoder(cpu, t, *w);
        if (started) return started;
    }
    return 0;
}

static movie_track *track_of(movie_track *tracks, int count, int index)
{
    for (int i = 0; i < count; i++)
        if (tracks[i].index == index) return &tracks[i];
    return NULL;
}

int movie_kit_feed(kestrum_cpu *cpu, movie_track *tracks, int count)
{
    const uint64_t ex = mv(MV_EXTRACTOR);
    /* A nonzero answer means the extractor has no further sample, which ends input. */
    if (vcall(cpu, ex, EX_SAMPLE_TRACK, outp(0), 0, 0, 0, 0) != 0) return -1;
    movie_track *t = track_of(tracks, count, out_i32(0));
    if (!t) return -1;
    /* With no free input buffer the sample is not advanced past, so the next feed retries the same
       one. */
    if (vcall(cpu, t->decoder, MOVIE_DEC_ACQUIRE_INPUT, outp(1), outp(2), 0, 0, 0) != 0) return 0;
    /* Only the low 32 bits of the slot hold the buffer index. */
    const uint64_t index = out_word(1) & 0xFFFFFFFFu;
    vcall(cpu, t->decoder, MOVIE_DEC_INPUT_BUFFER, index, mv(MV_BUF_IN), 0, 0, 0);
    vcall(cpu, ex, EX_READ, mv(MV_BUF_IN), 0, 0, 0, 0);
    vcall(cpu, ex, EX_SAMPLE_TIME, outp(3), 0, 0, 0, 0);
    /* The Buffer's 32-bit word at +20 is taken as the byte count the read left in it. */
    const uint32_t size = ld32(mv(MV_BUF_IN) + 20);
    /* Kept so that the end-of-stream send can carry the time of the last sample. */
    t->last_time = (long long)out_word(3);
    vcall(cpu, t->decoder, MOVIE_DEC_SEND, index, 0, size, (uint64_t)t->last_time, 0);
    /* The extractor advances only after the sample was sent. */
    vcall(cpu, ex, EX_ADVANCE, 0, 0, 0, 0, 0);
    return 1;
}

void movie_kit_send_end(kestrum_cpu *cpu, movie_track *t)
{
    /* Each track gets one end of stream; if no input buffer is free, nothing is sent and the
       caller tries again on a later loop. */
    if (t->eos_sent || vcall(cpu, t->decoder, MOVIE_DEC_ACQUIRE_INPUT, outp(1), 0, 0, 0, 0) != 0) return;
    /* An empty send (size 0) that carries only the end-of-stream flag. */
    vcall(cpu, t->decoder, MOVIE_DEC_SEND, out_word(1) & 0xFFFFFFFFu, 0, 0, (uint64_t)t->last_time,
          MOVIE_KIT_END_OF_STREAM);
    t->eos_sent = 1;
}

int movie_kit_output(kestrum_cpu *cpu, movie_track *t, uint64_t *slot, long long *time)
{
    /* Slots 4, 5 and 6 receive the output's index, time and flags; an ended track is never asked
       again. */
    if (t->ended || vcall(cpu, t->decoder, MOVIE_DEC_ACQUIRE_OUTPUT, outp(4), outp(5), outp(6), 0, 0) != 0) return 0;
    *slot = out_word(4) & 0xFFFFFFFFu;
    *time = (long long)out_word(5);
    if (!(out_word(6) & MOVIE_KIT_END_OF_STREAM)) return 1;
    t->ended = 1;
    /* The end-of-stream output is handed back here, so callers never see its slot. */
    movie_kit_release(cpu, t, *slot);
    return 0;
}

void movie_kit_take(kestrum_cpu *cpu, movie_track *t, uint64_t slot, uint64_t buffer)
{
    vcall(cpu, t->decoder, MOVIE_DEC_OUTPUT_BUFFER, slot, buffer, 0, 0, 0);
}

void movie_kit_buffer(kestrum_cpu *cpu, uint64_t buffer, uint64_t data, uint64_t bytes)
{
    if (data)
        row(cpu, DEMO_PLT_main__ZN5movie6BufferC1EPvm, buffer, data, bytes);
    else
        row(cpu, DEMO_PLT_main__ZN5movie6BufferC1Ev, buffer, 0, 0);
}

void movie_kit_drop_sound(kestrum_cpu *cpu, movie_track *t, uint64_t slot)
{
    /* The PCM Buffer is rebuilt empty before each take. */
    movie_kit_buffer(cpu, mv(MV_BUF_SOUND), 0, 0);
    movie_kit_take(cpu, t, slot, mv(MV_BUF_SOUND));
    /* Counts bytes over 2*channels; for example, 4096 bytes in stereo add 4096/(2*2) = 1024. With
       no channel count, nothing is added, which avoids a division by zero. */
    if (t->channels > 0) t->samples += ld32(mv(MV_BUF_SOUND) + 20) / (2u * (uint32_t)t->channels);
    movie_kit_release(cpu, t, slot);
}

void movie_kit_release(kestrum_cpu *cpu, movie_track *t, uint64_t slot)
{
    vcall(cpu, t->decoder, MOVIE_DEC_RELEASE, slot, 0, 0, 0, 0);
}

void movie_kit_report(const char *who, const movie_track *tracks, int count)
{
    for (int i = 0; i < count; i++) {
        const movie_track *t = &tracks[i];
        const uint64_t e = t->events;
        demo_log("%s: %s events: input %u, output %u, flags now %u %u %u %u\n", who, t->video ? "video" : "audio",
                 ld32(e + 4), ld32(e + 16 + 4), ld32(e), ld32(e + 16), ld32(e + 32), ld32(e + 48));
        if (t->video)
            demo_log("%s: %d video frames\n", who, t->frames);
        else
            demo_log("%s: %lld audio samples, %d ch\n", who, t->samples, t->channels);
    }
}

void movie_kit_close(kestrum_cpu *cpu, movie_track *tracks, int count)
{
    /* Decoders are destroyed first, then the extractor, then the two MediaData objects they were
       configured from. */
    for (int i = 0; i < count; i++) vcall(cpu, tracks[i].decoder, MOVIE_DEC_DESTROY, 0, 0, 0, 0, 0);
    vcall(cpu, mv(MV_EXTRACTOR), EX_DESTROY, 0, 0, 0, 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataD1Ev, mv(MV_MEDIA), 0, 0);
    row(cpu, DEMO_PLT_main__ZN5movie9MediaDataD1Ev, mv(MV_FORMAT), 0, 0);
}
