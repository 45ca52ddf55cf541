/* The game's sound: its data comes from its RomFS (read through "fsp-srv"
 * and the RomFS tables, as the SDK's file library does); a 48 kHz audio
 * renderer plays a 16-bit PCM voice through a sub-mix and an ADPCM voice
 * straight into the final mix, with one update per renderer event for
 * 2 s; then an audio output plays three buffers; then Opus packets are
 * decoded through "hwopus" and a CRC of each packet's samples is printed.
 *
 * Volumes are powers of two, so every mixed sample is exact and a test can
 * compute the whole mix from the same RomFS files. */
#include <stdlib.h>
#include <string.h>

#include "demo_ipc.h"

#define AU_SITE (DEMO_FN_main_nnMain + 0x7C)
#define AU_HEAP_SIZE 0x400000ull

/* The heap, by use. */
#define AU_SCRATCH 0x0ull
#define AU_TABLES 0x10000ull /* RomFS header and tables, 64 KiB */
#define AU_UPDATE_IN 0x20000ull
#define AU_UPDATE_OUT 0x30000ull
#define AU_OUT_DESC 0x38000ull
#define AU_PCM 0x40000ull
#define AU_ADPCM 0x80000ull
#define AU_COEFS 0x90000ull
#define AU_CTX 0x90100ull
#define AU_OUT_PCM 0xA0000ull
#define AU_PACKETS 0xB0000ull
#define AU_OPUS_PCM 0xC0000ull
#define AU_OPUS_PCM_SIZE (5760 * 2 * 2)

#define AU_RATE 48000
#define AU_SAMPLES 240
#define AU_VOICES 4
#define AU_FRAMES_2S (2 * AU_RATE / AU_SAMPLES)
#define AU_TICKS 19200000ull /* system ticks per second */
#define AU_OUT_FRAMES 2400

static uint64_t g_heap;

static uint8_t *at(uint64_t off) { return (uint8_t *)(uintptr_t)(g_heap + off); }
static void put32(uint64_t off, uint32_t v) { memcpy(at(off), &v, 4); }
static void put64(uint64_t off, uint64_t v) { memcpy(at(off), &v, 8); }
static void putf(uint64_t off, float v) { memcpy(at(off), &v, 4); }
static uint32_t get32(uint64_t off) { return demo_ipc_r32(at(off), 0); }
static uint64_t get64(uint64_t off)
{
    uint64_t v;
    memcpy(&v, at(off), 8);
    return v;
}

static uint32_t svc_wait(kestrum_cpu *cpu, uint32_t handle, int64_t timeout)
{
    put32(AU_SCRATCH + 0x40, handle);
    cpu->x[1] = g_heap + AU_SCRATCH + 0x40;
    cpu->x[2] = 1;
    cpu->x[3] = (uint64_t)timeout;
    rt_svc(cpu, 0x18, AU_SITE);
    const uint32_t rc = (uint32_t)cpu->x[0];
    cpu->x[0] = handle;
    rt_svc(cpu, 0x17, AU_SITE); /* the SDK clears the event after a wake */
    return rc;
}

/* ---- the RomFS ---- */

typedef struct romfs {
    uint32_t storage;
    uint64_t dir_meta, file_meta, data; /* offsets into AU_TABLES (tables) / the image (data) */
} romfs;

static int storage_read(kestrum_cpu *cpu, uint32_t storage, uint64_t offset, uint64_t size, uint64_t dst)
{
    const uint64_t args[2] = {offset, size};
    demo_ipc_msg q = demo_ipc_request(0, args, sizeof args);
    q.b.addr = g_heap + dst;
    q.b.size = size;
    const ipc_answer a = demo_ipc_call(cpu, storage, &q, AU_SITE);
    return a.rc == 0 && a.result == 0;
}

/* Reads the header, the folder table and the file table. */
static int romfs_open(kestrum_cpu *cpu, uint32_t fsp, romfs *fs)
{
    const ipc_answer a = demo_ipc_send(cpu, fsp, 200, NULL, 0, AU_SITE);
    if (a.rc || a.result || a.moves != 1) return 0;
    fs->storage = a.move[0];
    if (!storage_read(cpu, fs->storage, 0, 0x50, AU_TABLES)) return 0;
    const uint64_t dir_off = get64(AU_TABLES + 0x18), dir_size = get64(AU_TABLES + 0x20);
    const uint64_t file_off = get64(AU_TABLES + 0x38), file_size = get64(AU_TABLES + 0x40);
    fs->data = get64(AU_TABLES + 0x48);
    if (0x100 + dir_size + file_size > 0x10000) return 0;
    fs->dir_meta = AU_TABLES + 0x100;
    fs->file_meta = fs->dir_meta + dir_size;
    return storage_read(cpu, fs->storage, dir_off, dir_size, fs->dir_meta) &&
           storage_read(cpu, fs->storage, file_off, file_size, fs->file_meta);
}

static int name_is(uint64_t entry_name, uint32_t len, const char *name)
{
    return len == strlen(name) && memcmp(at(entry_name), name, len) == 0;
}

/* Reads "<folder>/<name>" (a folder of the root) to dst; its size, or 0. */
static uint64_t romfs_load(kestrum_cpu *cpu, const romfs *fs, const char *folder, const char *name, uint64_t dst,
                           uint64_t max)
{
    uint32_t dir = get32(fs->dir_meta + 8); /* the root's first child folder */
    while (dir != 0xFFFFFFFFu && !name_is(fs->dir_meta + dir + 24, get32(fs->dir_meta + dir + 20), folder))
        dir = get32(fs->dir_meta + dir + 4);
    if (dir == 0xFFFFFFFFu) return 0;
    for (uint32_t f = get32(fs->dir_meta + dir + 12); f != 0xFFFFFFFFu; f = get32(fs->file_meta + f + 4)) {
        const uint64_t e = fs->file_meta + f;
        if (!name_is(e + 32, get32(e + 28), name)) continue;
        const uint64_t off = get64(e + 8), size = get64(e + 16);
        if (size > max || !storage_read(cpu, fs->storage, fs->data + off, size, dst)) return 0;
        return size;
    }
    return 0;
}

/* ---- the renderer's update ---- */

#define U_VOICE 368
#define U_CHRES 112
#define U_MIX 2352
#define U_SINK 320

/* Writes the update: channel resources, two voices, two mixes and a sink. */
static uint32_t write_update(uint64_t pcm_samples, uint64_t adpcm_bytes, int play, int first)
{
    const uint32_t chres = 2 * U_CHRES, voices = 2 * U_VOICE, mixes = 2 * U_MIX, sinks = U_SINK;
    const uint32_t total = 64 + chres + voices + mixes + sinks;
    memset(at(AU_UPDATE_IN), 0, total);
    const uint64_t h = AU_UPDATE_IN;
    put32(h, 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24);
    put32(h + 12, voices);
    put32(h + 16, chres);
    put32(h + 24, mixes);
    put32(h + 28, sinks);
    put32(h + 60, total);
    /* Channel resources: voice 0 to buffers 0 and 1 at 1/2 and 1/4, voice 1 at 1/4 and 1/2. */
    const uint64_t c = h + 64;
    const float vols[2][2] = {{0.5f, 0.25f}, {0.25f, 0.5f}};
    for (int i = 0; i < 2; i++) {
        put32(c + i * U_CHRES, (uint32_t)i);
        putf(c + i * U_CHRES + 4, vols[i][0]);
        putf(c + i * U_CHRES + 8, vols[i][1]);
        at(c + i * U_CHRES + 100)[0] = 1;
    }
    const uint64_t v = c + chres;
    for (int i = 0; i < 2; i++) {
        const uint64_t r = v + i * U_VOICE;
        put32(r, (uint32_t)i);
        at(r + 8)[0] = (uint8_t)first;
        at(r + 9)[0] = 1;
        at(r + 10)[0] = play ? 0 : 2;
        at(r + 11)[0] = i == 0 ? 2 : 6; /* PCM16, ADPCM */
        put32(r + 12, AU_RATE);
        put32(r + 24, 1);
        putf(r + 28, 1.0f);
        putf(r + 32, i == 0 ? 1.0f : 0.5f);
        put32(r + 60, 1);
        if (i == 1) put64(r + 72, g_heap + AU_COEFS);
        put32(r + 88, i == 0 ? 1 : 0); /* voice 0 to the sub-mix, voice 1 to the final mix */
        put32(r + 92, 0xFFFFFFFFu);
        const uint64_t w = r + 96;
        put64(w, g_heap + (i == 0 ? AU_PCM : AU_ADPCM));
        put64(w + 8, i == 0 ? pcm_samples * 2 : adpcm_bytes);
        put32(w + 20, (uint32_t)(i == 0 ? pcm_samples : adpcm_bytes / 8 * 14));
        if (i == 1) put64(w + 32, g_heap + AU_CTX);
        /* Sent once; the other three slots are never used. */
        at(w + 26)[0] = (uint8_t)!first;
        for (int k = 1; k < 4; k++) at(w + 56 * k + 26)[0] = 1;
        put32(r + 320, (uint32_t)i);
    }
    /* Mix 0 (final): 2 buffers at volume 1. Mix 1: 2 buffers at 1/2 into mix 0. */
    const uint64_t m = v + voices;
    for (int i = 0; i < 2; i++) {
        const uint64_t r = m + i * U_MIX;
        putf(r, i == 0 ? 1.0f : 0.5f);
        put32(r + 8, 2);
        at(r + 12)[0] = 1;
        putf(r + 36, 1.0f);           /* matrix[0][0] */
        putf(r + 36 + 25 * 4, 1.0f);  /* matrix[1][1] */
        put32(r + 2340, i == 0 ? 0xFFFFFFFFu : 0);
        put32(r + 2344, 0xFFFFFFFFu);
    }
    const uint64_t s = m + mixes;
    at(s)[0] = 1;
    at(s + 1)[0] = 1;
    put32(s + 288, 2);
    at(s + 292)[0] = 0;
    at(s + 293)[0] = 1;
    return total;
}

static int update(kestrum_cpu *cpu, uint32_t ren, uint32_t size)
{
    demo_ipc_msg q = demo_ipc_request(4, NULL, 0);
    q.a.addr = g_heap + AU_UPDATE_IN;
    q.a.size = size;
    q.b.addr = g_heap + AU_UPDATE_OUT;
    q.b.size = 0x1000;
    const ipc_answer a = demo_ipc_call(cpu, ren, &q, AU_SITE);
    return a.rc == 0 && a.result == 0;
}

static uint32_t open_renderer(kestrum_cpu *cpu, uint32_t audren)
{
    uint32_t p[13] = {AU_RATE, AU_SAMPLES, 24, 1, AU_VOICES, 1, 1, 0, 0, 0, 0, 0, 0};
    p[12] = 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24;
    const ipc_answer a = demo_ipc_send(cpu, audren, 0, p, sizeof p, AU_SITE);
    return a.rc == 0 && a.result == 0 && a.moves == 1 ? a.move[0] : 0;
}

static uint64_t ticks(kestrum_cpu *cpu)
{
    rt_svc(cpu, 0x1E, AU_SITE);
    return cpu->x[0];
}

/* One update per renderer event for 2 s (and on until the PCM voice has
 * played out, should the machine be slow); then the renderer stops and the
 * game waits a while, so nothing of the mix is still queued. */
static int play_renderer(kestrum_cpu *cpu, uint32_t audren, uint64_t pcm_samples, uint64_t adpcm_bytes)
{
    const uint32_t ren = open_renderer(cpu, audren);
    if (!ren) return 1;
    const ipc_answer ev = demo_ipc_send(cpu, ren, 7, NULL, 0, AU_SITE);
    const uint32_t event = ev.copies == 1 ? ev.copy[0] : 0;
    /* The voices start paused, until the renderer has mixed a frame with
     * them (its frame counter, in the status's last 16 bytes, counts only
     * frames mixed while started), so their volumes are in place when they
     * play. */
    int ok = event && update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 0, 1));
    demo_ipc_send(cpu, ren, 5, NULL, 0, AU_SITE);
    for (int i = 0; ok && i < 100 && get64(AU_UPDATE_OUT + get32(AU_UPDATE_OUT + 60) - 16) == 0; i++)
        ok = svc_wait(cpu, event, 1000000000) == 0 && update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 0, 0));
    int updates = 0;
    uint32_t consumed = 0;
    const uint64_t t0 = ticks(cpu);
    while (ok && (ticks(cpu) - t0 < 2 * AU_TICKS || !consumed) && ticks(cpu) - t0 < 10 * AU_TICKS) {
        ok = svc_wait(cpu, event, 1000000000) == 0 &&
             update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 1, 0));
        updates += ok;
        /* Voice 0's status: samples played, buffers consumed. */
        consumed = get32(AU_UPDATE_OUT + 64 + 8);
    }
    const uint64_t played = get64(AU_UPDATE_OUT + 64);
    demo_ipc_send(cpu, ren, 6, NULL, 0, AU_SITE);
    for (int i = 0; ok && i < 30; i++) ok = svc_wait(cpu, event, 1000000000) == 0;
    demo_log("audio: renderer %s, voice 0 played %llu samples, %u buffer consumed\n",
             updates >= AU_FRAMES_2S / 8 ? "updated" : "NOT UPDATED", (unsigned long long)played, consumed);
    return ok && updates >= AU_FRAMES_2S / 8 && played == pcm_samples && consumed == 1 ? 0 : 1;
}

static int play_output(kestrum_cpu *cpu, uint32_t audout)
{
    const uint32_t args[2] = {AU_RATE, 2};
    demo_ipc_msg q = demo_ipc_request(1, args, sizeof args);
    q.b.addr = g_heap + AU_SCRATCH + 0x100;
    q.b.size = 0x20;
    ipc_answer a = demo_ipc_call(cpu, audout, &q, AU_SITE);
    if (a.rc || a.result || a.moves != 1) return 1;
    const uint32_t out = a.move[0];
    demo_log("audio: output %s, %u Hz, %u channels\n", (const char *)at(AU_SCRATCH + 0x100), demo_ipc_r32(a.data, 0),
             demo_ipc_r32(a.data, 4));
    a = demo_ipc_send(cpu, out, 4, NULL, 0, AU_SITE);
    const uint32_t event = a.copies == 1 ? a.copy[0] : 0;
    const uint64_t bytes = AU_OUT_FRAMES * 2 * 2;
    for (uint64_t tag = 0; tag < 3; tag++) {
        const uint64_t d = AU_OUT_DESC + tag * 0x40;
        put64(d, 0);
        put64(d + 8, g_heap + AU_OUT_PCM + tag * bytes);
        put64(d + 16, bytes);
        put64(d + 24, bytes);
        put64(d + 32, 0);
        const uint64_t t = 0x100 + tag;
        q = demo_ipc_request(3, &t, sizeof t);
        q.a.addr = g_heap + d;
        q.a.size = 40;
        demo_ipc_call(cpu, out, &q, AU_SITE);
    }
    demo_ipc_send(cpu, out, 1, NULL, 0, AU_SITE);
    uint64_t back[3];
    int got = 0;
    while (got < 3 && event && svc_wait(cpu, event, 1000000000) == 0) {
        q = demo_ipc_request(5, NULL, 0);
        q.b.addr = g_heap + AU_SCRATCH + 0x200;
        q.b.size = 8 * 4;
        a = demo_ipc_call(cpu, out, &q, AU_SITE);
        for (uint32_t i = 0; i < demo_ipc_r32(a.data, 0) && got < 3; i++) back[got++] = get64(AU_SCRATCH + 0x200 + 8 * i);
    }
    /* The last buffer is in the device's stream: give it time to play. */
    for (int i = 0; i < 3; i++) svc_wait(cpu, event, 40000000);
    demo_ipc_close(cpu, out, AU_SITE);
    demo_log("audio: output released %d buffers: %llx %llx %llx\n", got, (unsigned long long)back[0],
             (unsigned long long)(got > 1 ? back[1] : 0), (unsigned long long)(got > 2 ? back[2] : 0));
    return got == 3 && back[0] == 0x100 && back[1] == 0x101 && back[2] == 0x102 ? 0 : 1;
}

static int decode_opus(kestrum_cpu *cpu, uint32_t hwopus, uint64_t size)
{
    const uint32_t args[2] = {AU_RATE, 2};
    const ipc_answer o = demo_ipc_send(cpu, hwopus, 0, args, sizeof args, AU_SITE);
    if (o.rc || o.moves != 1) return 1;
    const uint32_t dec = o.move[0];
    int failures = 0, packets = 0;
    for (uint64_t off = 0; off + 8 <= size; packets++) {
        const uint8_t *f = at(AU_PACKETS + off);
        const uint64_t n = (uint64_t)f[0] << 24 | f[1] << 16 | f[2] << 8 | f[3];
        demo_ipc_msg q = demo_ipc_request(4, NULL, 0);
        q.a.addr = g_heap + AU_PACKETS + off;
        q.a.size = n + 8;
        q.b.addr = g_heap + AU_OPUS_PCM;
        q.b.size = AU_OPUS_PCM_SIZE;
        const ipc_answer a = demo_ipc_call(cpu, dec, &q, AU_SITE);
        const uint32_t consumed = demo_ipc_r32(a.data, 0), samples = demo_ipc_r32(a.data, 4);
        if (a.rc || a.result || consumed != n + 8) {
            failures++;
            break;
        }
        demo_log("audio: opus %d: %u bytes, %u samples, crc %08x\n", packets, consumed, samples,
                 demo_crc32(0, at(AU_OPUS_PCM), (size_t)samples * 4));
        off += consumed;
    }
    demo_ipc_close(cpu, dec, AU_SITE);
    return failures + (packets == 0);
}

static int run_audio(kestrum_cpu *cpu)
{
    cpu->x[1] = AU_HEAP_SIZE;
    rt_svc(cpu, 0x01, AU_SITE);
    if (cpu->x[0] != 0) return 1;
    g_heap = cpu->x[1];
    const uint32_t sm = demo_ipc_connect_sm(cpu, g_heap + AU_SCRATCH, AU_SITE);
    const uint32_t fsp = demo_ipc_get_service(cpu, sm, "fsp-srv", AU_SITE);
    romfs fs;
    if (!fsp || !romfs_open(cpu, fsp, &fs)) {
        demo_log("audio: cannot read the RomFS\n");
        return 1;
    }
    const uint64_t pcm = romfs_load(cpu, &fs, "audio", "pcm.raw", AU_PCM, AU_ADPCM - AU_PCM);
    const uint64_t adpcm = romfs_load(cpu, &fs, "audio", "adpcm.bin", AU_ADPCM, AU_COEFS - AU_ADPCM);
    const uint64_t coefs = romfs_load(cpu, &fs, "audio", "adpcm_coefs.bin", AU_COEFS, 32);
    const uint64_t ctx = romfs_load(cpu, &fs, "audio", "adpcm_ctx.bin", AU_CTX, 6);
    const uint64_t out = romfs_load(cpu, &fs, "audio", "out.raw", AU_OUT_PCM, AU_PACKETS - AU_OUT_PCM);
    const uint64_t packets = romfs_load(cpu, &fs, "audio", "packets.bin", AU_PACKETS, AU_OPUS_PCM - AU_PACKETS);
    demo_log("audio: RomFS pcm %llu, adpcm %llu, coefficients %llu, context %llu, output %llu, opus %llu bytes\n",
             (unsigned long long)pcm, (unsigned long long)adpcm, (unsigned long long)coefs, (unsigned long long)ctx,
             (unsigned long long)out, (unsigned long long)packets);
    int failures = !pcm || !adpcm || coefs != 32 || ctx != 6 || out != 3 * AU_OUT_FRAMES * 4 || !packets;
    if (!failures) {
        failures += play_renderer(cpu, demo_ipc_get_service(cpu, sm, "audren:u", AU_SITE), pcm / 2, adpcm);
        failures += play_output(cpu, demo_ipc_get_service(cpu, sm, "audout:u", AU_SITE));
        failures += decode_opus(cpu, demo_ipc_get_service(cpu, sm, "hwopus", AU_SITE), packets);
    }
    demo_log("audio: %d failures\n", failures);
    return failures;
}

DEMO_SCENARIO("audio", "a renderer with two voices and a sub-mix, an output, and Opus decoding", run_audio);
