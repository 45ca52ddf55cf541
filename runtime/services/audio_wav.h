#pragma once
/* WAV dumps of what a renderer or an output plays: a 44-byte header whose
 * sizes are rewritten as data is appended, so a dump cut short by a crash
 * is still readable up to its last rewrite. */
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { AUDIO_WAV_PCM = 1, AUDIO_WAV_FLOAT = 3 };

struct audio_wav {
    FILE *file;
    uint64_t bytes;
    uint32_t rate;
    uint16_t channels;
    uint16_t format;
    uint16_t bits;
};

/* Creates the file and writes its header; false (file null) when it cannot
 * be created. */
bool audio_wav_open(audio_wav *w, const char *path, uint16_t format, uint16_t bits, uint16_t channels, uint32_t rate);
void audio_wav_write(audio_wav *w, const void *data, size_t size);
/* Writes the current sizes into the header and flushes the file. */
void audio_wav_sync(audio_wav *w);
/* Syncs and closes; nothing when no file is open. */
void audio_wav_close(audio_wav *w);
