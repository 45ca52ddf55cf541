/* What the scenarios that play a movie share: the movie library's objects in
 * a block of guest memory, an extractor over a RomFS file, one decoder per
 * track with its four events, and samples fed from the extractor into the
 * decoders. The library is reached through the game's imports and the
 * objects' virtual tables, as a game reaches it. One movie at a time. */
#ifndef MOVIE_KIT_H
#define MOVIE_KIT_H

#include "demo.h"

#define MOVIE_KIT_BYTES 0x400ull
#define MOVIE_KIT_END_OF_STREAM 4u

typedef struct movie_track {
    int index; /* in the extractor's list */
    int video;
    int channels;
    uint64_t decoder;
    uint64_t events;
    int eos_sent, ended;
    int frames;
    long long samples, last_time;
} movie_track;

/* Virtual slots of the decoder. */
enum {
    MOVIE_DEC_DESTROY = 0, MOVIE_DEC_CONFIGURE = 2, MOVIE_DEC_EVENTS = 3, MOVIE_DEC_OUTPUT_FORMAT = 4,
    MOVIE_DEC_START = 5, MOVIE_DEC_ACQUIRE_INPUT = 9, MOVIE_DEC_INPUT_BUFFER = 10, MOVIE_DEC_SEND = 11,
    MOVIE_DEC_ACQUIRE_OUTPUT = 12, MOVIE_DEC_OUTPUT_BUFFER = 13, MOVIE_DEC_RELEASE = 15,
};

/* Starts with the MOVIE_KIT_BYTES of guest memory at `at`; calls are made
 * from `site`. */
DEMO_HIDDEN void movie_kit_start(uint64_t at, uint64_t site);
/* The media objects and an extractor over `path` ("rom:/..."); 0, or 10
 * when the source is refused. */
DEMO_HIDDEN int movie_kit_open(kestrum_cpu *cpu, const char *path);
/* One decoder per track, started: 0, or a code from 11 on. The video's
 * size and frame rate go to w, h and fps. */
DEMO_HIDDEN int movie_kit_tracks(kestrum_cpu *cpu, movie_track *tracks, int *count, uint32_t *w, uint32_t *h,
                                 int *fps);
/* One sample from the extractor into its track's decoder; 0 when the
 * decoder takes no input now, -1 at the end of input. */
DEMO_HIDDEN int movie_kit_feed(kestrum_cpu *cpu, movie_track *tracks, int count);
/* The end of stream into a decoder that has not had it yet. */
DEMO_HIDDEN void movie_kit_send_end(kestrum_cpu *cpu, movie_track *t);
/* The next output of a decoder: 1 with its slot and time, 0 when none is
 * ready. An end-of-stream output marks the track ended and is released. */
DEMO_HIDDEN int movie_kit_output(kestrum_cpu *cpu, movie_track *t, uint64_t *slot, long long *time);
/* Copies the output in slot to the Buffer object `buffer`. */
DEMO_HIDDEN void movie_kit_take(kestrum_cpu *cpu, movie_track *t, uint64_t slot, uint64_t buffer);
/* A Buffer object over (data, bytes); a PCM buffer has neither. */
DEMO_HIDDEN void movie_kit_buffer(kestrum_cpu *cpu, uint64_t buffer, uint64_t data, uint64_t bytes);
/* The bytes of the audio output in slot counted in t->samples, released. */
DEMO_HIDDEN void movie_kit_drop_sound(kestrum_cpu *cpu, movie_track *t, uint64_t slot);
DEMO_HIDDEN void movie_kit_release(kestrum_cpu *cpu, movie_track *t, uint64_t slot);
/* Prints what each track's events and outputs were. */
DEMO_HIDDEN void movie_kit_report(const char *who, const movie_track *tracks, int count);
/* The decoders, the extractor and the media objects destroyed. */
DEMO_HIDDEN void movie_kit_close(kestrum_cpu *cpu, movie_track *tracks, int count);

#endif
