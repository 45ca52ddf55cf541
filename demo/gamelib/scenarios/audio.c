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

#include "audio_kit.h"
#include "demo_ipc.h"

#define AU_SITE (DEMO_FN_main_nnMain + 0x7C)
#define AU_HEAP_SIZE 0x400000ull

/* The heap, by use; the kit's block comes first. */
#define AU_OUT_DESC AUDIO_KIT_BYTES
#define AU_PCM 0x40000ull
#define AU_ADPCM 0x80000ull
#define AU_COEFS 0x90000ull
#define AU_CTX 0x90100ull
#define AU_OUT_PCM 0xA0000ull
#define AU_PACKETS 0xB0000ull
#define AU_OPUS_PCM 0xC0000ull
#define AU_OPUS_PCM_SIZE (5760 * 2 * 2)
#define AU_SCRATCH 0xE0000ull

#define AU_RATE AUDIO_KIT_RATE
#define AU_VOICES 4
#define AU_FRAMES_2S ((int)(2 * AU_RATE / AUDIO_KIT_SAMPLES))
#define AU_TICKS 19200000ull /* system ticks per second */
#define AU_OUT_FRAMES 2400

static uint64_t g_heap;

static uint8_t *at(uint64_t off) { return (uint8_t *)(uintptr_t)(g_heap + off); }
static void put64(uint64_t off, uint64_t v) { audio_kit_put64(g_heap + off, v); }
static uint64_t get64(uint64_t off) { return audio_kit_get64(g_heap + off); }

/* ---- the renderer's update ---- */

/* Writes the update: channel resources, two voices, two mixes and a sink. */
static uint32_t write_update(uint64_t pcm_samples, uint64_t adpcm_bytes, int play, int first)
{
    const uint32_t total = audio_kit_header(2, 2, 2);
    /* Channel resources: voice 0 to buffers 0 and 1 at 1/2 and 1/4, voice 1 at 1/4 and 1/2. */
    const uint64_t c = audio_kit_update_in() + AUDIO_KIT_HEADER;
    audio_kit_channel(c, 0, 0.5f, 0.25f);
    audio_kit_channel(c + AUDIO_KIT_CHRES, 1, 0.25f, 0.5f);
    /* Voice 0 (PCM16) to the sub-mix, voice 1 (ADPCM) to the final mix;
     * each buffer sent once. */
    const audio_kit_voice voices[2] = {
        {.id = 0, .format = AUDIO_KIT_PCM16, .mix = 1, .channel = 0, .samples = (uint32_t)pcm_samples,
         .volume = 1.0f, .data = g_heap + AU_PCM, .bytes = pcm_samples * 2},
        {.id = 1, .format = AUDIO_KIT_ADPCM, .mix = 0, .channel = 1, .samples = (uint32_t)(adpcm_bytes / 8 * 14),
         .volume = 0.5f, .data = g_heap + AU_ADPCM, .bytes = adpcm_bytes, .coefs = g_heap + AU_COEFS,
         .ctx = g_heap + AU_CTX},
    };
    const uint64_t v = c + 2 * AUDIO_KIT_CHRES;
    for (int i = 0; i < 2; i++) {
        audio_kit_voice e = voices[i];
        e.fresh = e.send = first;
        e.state = play ? AUDIO_KIT_PLAY : AUDIO_KIT_PAUSE;
        audio_kit_write_voice(v + i * AUDIO_KIT_VOICE, &e);
    }
    /* Mix 0 (final): 2 buffers at volume 1. Mix 1: 2 buffers at 1/2 into mix 0. */
    const uint64_t m = v + 2 * AUDIO_KIT_VOICE;
    audio_kit_mix(m, 1.0f, AUDIO_KIT_NONE);
    audio_kit_mix(m + AUDIO_KIT_MIX, 0.5f, 0);
    audio_kit_sink(m + 2 * AUDIO_KIT_MIX);
    return total;
}

/* One update per renderer event for 2 s (and on until the PCM voice has
 * played out, should the machine be slow); then the renderer stops and the
 * game waits a while, so nothing of the mix is still queued. */
static int play_renderer(kestrum_cpu *cpu, uint32_t audren, uint64_t pcm_samples, uint64_t adpcm_bytes)
{
    const uint32_t ren = audio_kit_open_renderer(cpu, audren, AU_VOICES, 1);
    if (!ren) return 1;
    const uint32_t event = audio_kit_event(cpu, ren);
    /* The voices start paused, until the renderer has mixed a frame with
     * them (its frame counter counts only frames mixed while started), so
     * their volumes are in place when they play. */
    int ok = event && audio_kit_update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 0, 1));
    audio_kit_start_renderer(cpu, ren);
    for (int i = 0; ok && i < 100 && audio_kit_frames_mixed() == 0; i++)
        ok = audio_kit_wait(cpu, event, 1000000000) == 0 &&
             audio_kit_update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 0, 0));
    int updates = 0;
    uint32_t consumed = 0;
    const uint64_t t0 = audio_kit_ticks(cpu);
    while (ok && (audio_kit_ticks(cpu) - t0 < 2 * AU_TICKS || !consumed) &&
           audio_kit_ticks(cpu) - t0 < 10 * AU_TICKS) {
        ok = audio_kit_wait(cpu, event, 1000000000) == 0 &&
             audio_kit_update(cpu, ren, write_update(pcm_samples, adpcm_bytes, 1, 0));
        updates += ok;
        /* Voice 0's status: samples played, buffers consumed. */
        consumed = audio_kit_get32(audio_kit_update_out() + 64 + 8);
    }
    const uint64_t played = audio_kit_get64(audio_kit_update_out() + 64);
    audio_kit_stop_renderer(cpu, ren);
    for (int i = 0; ok && i < 30; i++) ok = audio_kit_wait(cpu, event, 1000000000) == 0;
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
    while (got < 3 && event && audio_kit_wait(cpu, event, 1000000000) == 0) {
        q = demo_ipc_request(5, NULL, 0);
        q.b.addr = g_heap + AU_SCRATCH + 0x200;
        q.b.size = 8 * 4;
        a = demo_ipc_call(cpu, out, &q, AU_SITE);
        for (uint32_t i = 0; i < demo_ipc_r32(a.data, 0) && got < 3; i++) back[got++] = get64(AU_SCRATCH + 0x200 + 8 * i);
    }
    /* The last buffer is in the device's stream: give it time to play. */
    for (int i = 0; i < 3; i++) audio_kit_wait(cpu, event, 40000000);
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

/* Reads romfs/audio/<name> to the heap at off; its size, or 0. */
static uint64_t load(kestrum_cpu *cpu, const audio_kit_romfs *fs, const char *name, uint64_t off, uint64_t max)
{
    return audio_kit_romfs_load(cpu, fs, "audio", name, g_heap + off, max);
}

static int run_audio(kestrum_cpu *cpu)
{
    cpu->x[1] = AU_HEAP_SIZE;
    rt_svc(cpu, 0x01, AU_SITE);
    if (cpu->x[0] != 0) return 1;
    g_heap = cpu->x[1];
    audio_kit_start(g_heap, AU_SITE);
    const uint32_t sm = demo_ipc_connect_sm(cpu, g_heap + AU_SCRATCH, AU_SITE);
    const uint32_t fsp = demo_ipc_get_service(cpu, sm, "fsp-srv", AU_SITE);
    audio_kit_romfs fs;
    if (!fsp || !audio_kit_romfs_open(cpu, fsp, &fs)) {
        demo_log("audio: cannot read the RomFS\n");
        return 1;
    }
    const uint64_t pcm = load(cpu, &fs, "pcm.raw", AU_PCM, AU_ADPCM - AU_PCM);
    const uint64_t adpcm = load(cpu, &fs, "adpcm.bin", AU_ADPCM, AU_COEFS - AU_ADPCM);
    const uint64_t coefs = load(cpu, &fs, "adpcm_coefs.bin", AU_COEFS, 32);
    const uint64_t ctx = load(cpu, &fs, "adpcm_ctx.bin", AU_CTX, 6);
    const uint64_t out = load(cpu, &fs, "out.raw", AU_OUT_PCM, AU_PACKETS - AU_OUT_PCM);
    const uint64_t packets = load(cpu, &fs, "packets.bin", AU_PACKETS, AU_OPUS_PCM - AU_PACKETS);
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
