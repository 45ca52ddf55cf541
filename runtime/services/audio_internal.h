#pragma once
/* The audio renderer's host state, shared by its units (service, update
 * parser, mixer, reverb, output thread), the tests and the benchmarks.
 *
 * Everything the guest sends is parsed into these records at update time,
 * with every index and guest range checked there, so the mixer (which runs
 * on a host thread of its own) only ever reads checked values. */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/core/ipc/ipc.h"
#include "runtime/services/audio_reverb.h"
#include "runtime/services/audio_wav.h"

struct SDL_AudioStream;
struct kernel_event;

/* Fixed caps of a renderer. Voice counts above the cap are cut to it (the
 * game sizes its update from the count it asked for and the status header
 * tells it the count it got); the others are refused above their caps. */
constexpr uint32_t AUDREN_MAX_VOICES = 1024;
constexpr uint32_t AUDREN_MAX_SAMPLES = 4096;
constexpr uint32_t AUDREN_MAX_SUBMIXES = 255;
constexpr uint32_t AUDREN_MAX_EFFECTS = 256;
constexpr uint32_t AUDREN_MAX_SINKS = 64;
constexpr uint32_t AUDREN_MIX_BUFFERS = 24;
constexpr uint32_t AUDREN_MAX_CHANNELS = 6;
constexpr uint32_t AUDREN_WAVE_BUFFERS = 4;
/* Mixes that the sub-mix pass routes (1 to 63) and the longest chain it follows. */
constexpr uint32_t AUDREN_ROUTED_MIXES = 64;
constexpr uint32_t AUDREN_MAX_DEPTH = 63;
/* Renderers and outputs that the reset row tracks. */
constexpr int AUDIO_REGISTRY_SLOTS = 8;

/* Results of refused requests: the audio module (153) with descriptions of
 * this runtime's own. */
constexpr uint32_t AUDIO_RESULT_MODULE = 153;
constexpr uint32_t AUDREN_RESULT_BAD_PARAMS = AUDIO_RESULT_MODULE | (2u << 9);
constexpr uint32_t AUDREN_RESULT_BAD_UPDATE = AUDIO_RESULT_MODULE | (41u << 9);
constexpr uint32_t AUDREN_RESULT_BAD_BUFFER = AUDIO_RESULT_MODULE | (42u << 9);

/* Play states of a voice record. */
enum { AUDREN_PLAYING = 0, AUDREN_STOPPED = 1, AUDREN_STOP_REQUESTED = 2, AUDREN_PAUSED = 3 };
/* Sample formats. */
enum { AUDREN_PCM16 = 2, AUDREN_FLOAT = 3, AUDREN_ADPCM = 6 };
enum { AUDREN_EFFECT_REVERB = 4 };
enum { AUDREN_SINK_DEVICE = 1 };
/* Renderer states. */
enum { AUDREN_STARTED = 0, AUDREN_STATE_STOPPED = 1 };

/* The parameter record of OpenAudioRenderer. */
struct audren_params {
    uint32_t sample_rate;
    uint32_t sample_count;
    uint32_t mix_buffer_count;
    uint32_t submix_count;
    uint32_t voice_count;
    uint32_t sink_count;
    uint32_t effect_count;
    uint32_t perf_frames;
    uint32_t splitter_count;
    uint32_t revision;
};

struct audren_biquad {
    uint8_t enabled;
    uint8_t just_enabled;
    float b0, b1, b2, a1, a2;
};

/* The host copy of a wave buffer. Offsets are never negative; `bad` marks a
 * buffer whose range lies outside guest memory (it is consumed unplayed). */
struct audren_wavebuf {
    uint64_t addr;
    uint64_t size;
    uint64_t ctx_addr;       /* ADPCM start context, 0 when none */
    int32_t start, end;
    int32_t loop_start, loop_end;
    int32_t loop_count;
    uint8_t loop;
    uint8_t eos;
    uint8_t handed_over;
    uint8_t bad;
};

struct audren_voice {
    uint8_t in_use;
    uint8_t is_new;
    uint8_t play_state;
    uint8_t format;
    uint8_t channels;
    uint8_t dropped;
    uint32_t sample_rate;
    uint32_t wb_count;
    uint32_t pending_flush;
    float pitch;
    float volume;
    float prev_volume;
    int32_t mix_id;
    int32_t splitter_id;
    uint32_t res_ids[AUDREN_MAX_CHANNELS];
    uint64_t ctx_addr;       /* ADPCM coefficients; 0 when none or outside guest memory */
    uint32_t flags;
    audren_biquad bq[2];
    audren_wavebuf wb[AUDREN_WAVE_BUFFERS];
    float hf_energy;         /* TOLVENAR_AUDIO_HF */
};

struct audren_chan_res {
    float vol[AUDREN_MIX_BUFFERS];
    float prev[AUDREN_MIX_BUFFERS];
    uint8_t in_use;
};

struct audren_chan_state {
    uint8_t valid[AUDREN_WAVE_BUFFERS];
    uint32_t index;
    int32_t consumed;
    uint64_t played;
    uint32_t offset;
    int32_t loop_counter;
    float frac;
    int16_t hist[4];
    int16_t adpcm[3];        /* predictor-scale, h1, h2 */
    float bq[2][2];
};

struct audren_mix {
    uint8_t in_use;
    uint8_t reported;
    float volume;
    uint32_t buffer_count;
    int32_t dest_mix;
    int32_t dest_splitter;
    float matrix[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];
    float *samples;          /* AUDREN_MIX_BUFFERS x sample count, from the first update */
};

struct audren_effect {
    uint8_t type;
    uint8_t enabled;
    int32_t mix_id;
    int32_t order;
    uint8_t params[AUDIO_REVERB_PARAM_BYTES];
    audio_reverb reverb;     /* initialised flag inside */
};

struct audren_sink {
    uint8_t in_use;
    uint8_t channels;
    uint8_t inputs[AUDREN_MAX_CHANNELS];
};

/* One renderer. `lock` guards everything from `frame` to `sink` against
 * the mixer; the rest belongs to the output side (audio_output.cpp). */
struct audren_renderer {
    audren_params p;
    std::mutex lock;
    uint64_t frame;
    uint8_t state;
    audren_voice *voices;
    audren_chan_res *res;
    audren_chan_state *states;
    audren_mix *mixes;       /* submix_count + 1; 0 is the final mix */
    uint32_t mix_count;
    audren_effect *effects;  /* at least 1 */
    uint32_t effect_count;
    audren_sink sink;
    uint64_t updates;
    uint32_t effect_types_reported;
    uint8_t splitter_reported;

    /* Output side. */
    kernel_event *event;
    uint32_t event_handle;
    SDL_AudioStream *stream;
    audio_wav wav;
    float *block;            /* 2 x sample count */
    float *scratch;          /* AUDREN_MAX_CHANNELS x sample count, for effects */
    std::thread mixer;
    std::atomic<bool> stop{false};
    uint8_t timer_armed;     /* deterministic mode: a virtual timer drives the frames */
    uint64_t timer_base;
    uint64_t timer_frames;
    int registry_slot;
    service *object;         /* the IAudioRenderer object, forgotten at close */
};

/* ---- state (audio_renderer_state.cpp) ---- */

/* Checks and caps a parameter record: 0, or AUDREN_RESULT_BAD_PARAMS for a
 * rate of 0, a sample count of 0 or above 4096, no voices, or sub-mix,
 * effect or sink counts above their caps. Voice counts above 1024 become
 * 1024. */
uint32_t audren_params_check(audren_params *p);
/* A renderer's tables for checked parameters, without thread, stream or
 * event (null when memory runs out). */
audren_renderer *audren_state_new(const audren_params *p);
void audren_state_free(audren_renderer *r);
/* The parameter record at data (at least 52 bytes). */
audren_params audren_params_read(const uint8_t *data);

/* ---- update (audio_update.cpp) ---- */

/* Applies one update to the renderer under its lock and writes the status
 * into out (cleared first, never written past out_size). An empty input or
 * output changes nothing and answers 0; a layout whose sections do not fit
 * the input answers AUDREN_RESULT_BAD_UPDATE and changes nothing. */
uint32_t audren_update(audren_renderer *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size);

/* ---- mixing (audio_mix.cpp) ---- */

/* Mixes one frame into out (2 x sample count floats, interleaved stereo
 * in [-1, 1]) and counts it; the caller holds r->lock. Silence while the
 * renderer is stopped. */
void audren_mix_frame(audren_renderer *r, float *out);
/* The voice that TOLVENAR_AUDIO_SOLO names, or -1 (read once). */
int64_t audren_solo_voice(void);
/* For tests: reads TOLVENAR_AUDIO_SOLO, TOLVENAR_NO_REVERB and
 * TOLVENAR_REVERB_TOGGLE again. */
void audren_mix_env_reset(void);

/* ---- the renderer's output side (audio_renderer_out.cpp) ---- */

/* A running renderer: tables, event, stream (unless audio is off), WAV
 * dump, mixer thread or deterministic timer, registry slot. Null with
 * *result set when the parameters are refused. */
audren_renderer *audren_open(const audren_params *p, uint32_t *result);
/* Stops the mixer (or cancels its timer), destroys the stream, finishes
 * the WAV dump and frees the renderer. */
void audren_close(audren_renderer *r);
/* The deterministic frame: mixes, dumps, signals, re-arms. Runs with
 * g_klock held (virtual timer callback). */
void audren_timer_fire(void *renderer);
/* The absolute clock deadline of frame k after base: base + k x n x 10^9 / rate
 * without drift. */
uint64_t audren_frame_deadline(uint64_t base, uint64_t frames, uint32_t sample_count, uint32_t rate);
/* Stream queue target in bytes (a multiple of 8): four frames, or more when
 * the device's period needs it (d device frames per period at rate r; d or
 * r of 0 means unknown). */
uint32_t audren_queue_target(uint32_t sample_count, uint32_t rate, int device_rate, int device_frames);
/* The stream gain: TOLVENAR_AUDIO_GAIN (default 1) x the volume setting. */
float audio_stream_gain(void);
/* Empty-stream underruns counted by all mixers so far. */
uint64_t audren_underruns(void);
/* Whether TOLVENAR_NO_AUDIO turns sound off ("0" does not). */
bool audio_off(void);
/* Opens a stream on the default playback device (SDL's audio subsystem
 * initialised once); null with the reason printed under tag. */
SDL_AudioStream *audio_stream_open(const char *tag, int sdl_format, int channels, int rate);
/* Destroys a stream of audio_stream_open (null: nothing). */
void audio_stream_close(SDL_AudioStream *s);
/* Streams open now. */
int audio_streams_open(void);

/* ---- registry (audio_registry.cpp) ---- */

/* At process exit: stops every registered mixer and feeder, destroys their
 * streams, finishes their WAV dumps and, when no stream is left, closes
 * SDL's audio (so a device's last buffers are written). Nothing is freed:
 * guest threads may still be running. */
void audio_shutdown(void);

/* A free slot for the renderer or output (-1 when all 8 are taken). */
int audio_registry_add_renderer(audren_renderer *r);
struct audout_output;
int audio_registry_add_output(audout_output *o);
/* Removes the output; true when it was registered. */
bool audio_registry_remove_output(audout_output *o);
void audio_registry_remove_renderer(audren_renderer *r);

/* ---- audio outputs (audio_out.cpp) ---- */

constexpr uint32_t AUDOUT_QUEUE = 64;
constexpr uint64_t AUDOUT_DESCRIPTOR_BYTES = 40;
/* Playing time of a buffer appended with size 0 (it carries no data). */
constexpr uint64_t AUDOUT_EMPTY_BYTES = 4096;
enum { AUDOUT_STARTED = 0, AUDOUT_STOPPED = 1 };

/* One output. `lock` guards the queue, the released list, the state and
 * the counts against the feeder (or the deterministic timer). */
struct audout_output {
    uint32_t rate;
    uint16_t channels;
    uint8_t state;
    std::mutex lock;
    uint64_t tags[AUDOUT_QUEUE], sizes[AUDOUT_QUEUE], addrs[AUDOUT_QUEUE];
    uint32_t head, queued;
    uint64_t released[AUDOUT_QUEUE];
    uint32_t released_count;
    uint64_t played;
    uint64_t appended;
    kernel_event *event;
    uint32_t event_handle;
    SDL_AudioStream *stream;
    audio_wav wav;
    uint64_t wav_buffers;
    uint64_t deadline;
    uint8_t det;
    uint8_t timer_armed;
    std::thread feeder;
    std::atomic<bool> closing{false};
    int registry_slot;
    service *object;         /* the IAudioOut object, forgotten at close */
};

/* A new output (rate 0 gives 48000; channel counts other than 1, 2 and 6
 * give 2): WAV dump, stream, feeder thread (none in deterministic mode),
 * registry slot. */
audout_output *audout_open(uint32_t rate, uint16_t channels);
/* Stops the feeder (or cancels its timer), destroys the stream, finishes
 * the WAV dump and frees the output. */
void audout_close(audout_output *o);
/* Appends the buffer a 40-byte descriptor names (desc null or shorter: a
 * buffer without data); false when 64 are queued. */
bool audout_append(audout_output *o, uint64_t tag, const uint8_t *desc, uint64_t desc_size);
/* Moves up to max released tags into out; returns how many. */
uint32_t audout_take_released(audout_output *o, uint64_t *out, uint32_t max);
/* Deterministic mode: arms the release timer when it is not armed, the
 * output is started and a buffer is queued. Takes g_klock. */
void audout_arm(audout_output *o);
/* The release timer's callback (g_klock held). */
void audout_timer_fire(void *output);
/* ns a buffer of size bytes plays for, at most AUDOUT_MAX_PLAY_NS. */
constexpr uint64_t AUDOUT_MAX_PLAY_NS = 1ull << 62;
uint64_t audout_play_ns(uint64_t size, uint32_t channels, uint32_t rate);

/* ---- requests (audio_registry.cpp) ---- */

/* TOLVENAR_AUDIO_LOG (read once). */
bool audio_log_on(void);

/* A value of type T at byte off of p, at any alignment. */
template <class T>
T audio_rd(const uint8_t *p, uint64_t off)
{
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

/* The raw argument of type T at off; zero when the request is shorter. */
template <class T>
T audio_arg(const ipc_request *req, uint64_t off)
{
    T v{};
    if (req->data && off + sizeof v <= req->data_size) std::memcpy(&v, req->data + off, sizeof v);
    return v;
}

template <class T>
void audio_reply(ipc_response *resp, uint32_t off, T v)
{
    ipc_response_put(resp, off, &v, sizeof v);
}

/* One line about a buffer outside guest memory, tagged ("[audren] ..."):
 * the first 32 of the process are printed, then one saying the rest are
 * not. */
void audio_log_outside(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The send buffer: the first A buffer when it is not empty, else the first
 * X buffer (empty when neither). */
ipc_buffer audio_send_buffer(const ipc_request *req);
/* The receive buffer: the first B buffer when it is not empty, else the
 * first C buffer. */
ipc_buffer audio_recv_buffer(const ipc_request *req);
/* Whether a non-empty buffer lies in guest memory with the access asked
 * (write: read-write), committed so host code can use it. */
bool audio_guest_ok(const ipc_buffer &b, bool write);
