/* What the scenarios that play sound share: sound files read from the
 * game's RomFS (through "fsp-srv" and the RomFS tables, as the SDK's file
 * library does), an audio renderer opened through "audren:u", and the
 * pieces of its update (header, channel resources, voices, mixes, a
 * sink) written into guest memory. The kit keeps its scratch words, the
 * RomFS tables and the update's input and output in the AUDIO_KIT_BYTES
 * of guest memory it is started with. */
#ifndef AUDIO_KIT_H
#define AUDIO_KIT_H

#include "demo.h"

#define AUDIO_KIT_BYTES 0x38000ull
#define AUDIO_KIT_RATE 48000u
#define AUDIO_KIT_SAMPLES 240u
/* Sizes of an update's records. */
#define AUDIO_KIT_HEADER 64u
#define AUDIO_KIT_CHRES 112u
#define AUDIO_KIT_VOICE 368u
#define AUDIO_KIT_MIX 2352u
#define AUDIO_KIT_SINK 320u
#define AUDIO_KIT_NONE 0xFFFFFFFFu

enum { AUDIO_KIT_PCM16 = 2, AUDIO_KIT_ADPCM = 6 };
enum { AUDIO_KIT_PLAY = 0, AUDIO_KIT_PAUSE = 2 };

typedef struct audio_kit_romfs {
    uint32_t storage;
    uint64_t dir_meta, file_meta, data; /* guest addresses (tables), an offset in the image (data) */
} audio_kit_romfs;

/* One voice of an update, with one wave buffer. `fresh` marks the voice
 * new; `send` hands the wave buffer over in slot `slot` (the other three
 * are marked as already sent). A buffer of `samples` samples at `data`
 * (`bytes` long); ADPCM takes its coefficients and start context. */
typedef struct audio_kit_voice {
    uint32_t id, format, mix, channel, samples, slot;
    float volume;
    uint64_t data, bytes, coefs, ctx;
    int fresh, send, loop, state;
} audio_kit_voice;

/* Starts with the AUDIO_KIT_BYTES of guest memory at `at`; calls are made
 * from `site`. */
DEMO_HIDDEN void audio_kit_start(uint64_t at, uint64_t site);
DEMO_HIDDEN uint64_t audio_kit_update_in(void);
DEMO_HIDDEN uint64_t audio_kit_update_out(void);
DEMO_HIDDEN void audio_kit_put32(uint64_t addr, uint32_t v);
DEMO_HIDDEN void audio_kit_put64(uint64_t addr, uint64_t v);
DEMO_HIDDEN void audio_kit_putf(uint64_t addr, float v);
DEMO_HIDDEN uint32_t audio_kit_get32(uint64_t addr);
DEMO_HIDDEN uint64_t audio_kit_get64(uint64_t addr);
DEMO_HIDDEN uint64_t audio_kit_ticks(kestrum_cpu *cpu);
/* Waits for `handle` up to `timeout` ns and clears it, as the SDK does
 * after a wake; the wait's result. */
DEMO_HIDDEN uint32_t audio_kit_wait(kestrum_cpu *cpu, uint32_t handle, int64_t timeout);
/* The RomFS's header, folder table and file table: 1, or 0. */
DEMO_HIDDEN int audio_kit_romfs_open(kestrum_cpu *cpu, uint32_t fsp, audio_kit_romfs *fs);
/* Reads "<folder>/<name>" (a folder of the root) to the guest address dst;
 * its size, or 0 when it is missing or larger than max. */
DEMO_HIDDEN uint64_t audio_kit_romfs_load(kestrum_cpu *cpu, const audio_kit_romfs *fs, const char *folder,
                                          const char *name, uint64_t dst, uint64_t max);
/* A 48 kHz renderer of 240-sample frames with `voices` voices and
 * `mixes` sub-mixes; its handle, or 0. */
DEMO_HIDDEN uint32_t audio_kit_open_renderer(kestrum_cpu *cpu, uint32_t audren, uint32_t voices, uint32_t mixes);
/* The renderer's system event, or 0. */
DEMO_HIDDEN uint32_t audio_kit_event(kestrum_cpu *cpu, uint32_t ren);
/* Sends the `size` bytes of the update input; 1 when accepted. */
DEMO_HIDDEN int audio_kit_update(kestrum_cpu *cpu, uint32_t ren, uint32_t size);
/* The renderer started (or stopped). */
DEMO_HIDDEN void audio_kit_start_renderer(kestrum_cpu *cpu, uint32_t ren);
DEMO_HIDDEN void audio_kit_stop_renderer(kestrum_cpu *cpu, uint32_t ren);
/* Frames the renderer has mixed while started, from the last update's
 * output. */
DEMO_HIDDEN uint64_t audio_kit_frames_mixed(void);
/* Zeroes the update input and writes its header; the update's size. */
DEMO_HIDDEN uint32_t audio_kit_header(uint32_t chres, uint32_t voices, uint32_t mixes);
DEMO_HIDDEN void audio_kit_channel(uint64_t rec, uint32_t id, float left, float right);
DEMO_HIDDEN void audio_kit_write_voice(uint64_t rec, const audio_kit_voice *v);
/* A two-buffer mix at `volume` into `dest` (AUDIO_KIT_NONE: the final
 * mix), its matrix the identity. */
DEMO_HIDDEN void audio_kit_mix(uint64_t rec, float volume, uint32_t dest);
/* The device sink on buffers 0 and 1. */
DEMO_HIDDEN void audio_kit_sink(uint64_t rec);

#endif
