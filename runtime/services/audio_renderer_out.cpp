/* A renderer's life and its frames' way out: the mixer thread paced by the
 * SDL stream's fill (or by the clock without a device), the WAV dump, the
 * system event the game waits on, and in deterministic mode a virtual
 * timer that drives each frame instead of a thread, so that a run repeats. */
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/services/audio_internal.h"

namespace {

constexpr uint64_t k_ns = 1000000000ull;
constexpr uint32_t k_frame_bytes_per_sample = 8;  // stereo float
// Queue target in frames when the device format is unknown.
constexpr uint32_t k_queue_frames = 4;
constexpr uint64_t k_poll_ns = 1000000;
// Underruns in the first 200 produced frames are not counted, which covers the start of playback.
constexpr uint64_t k_underrun_grace = 200;
// The WAV dump is synced whenever r->frame is a multiple of 256.
constexpr uint64_t k_wav_sync_frames = 256;

// Counts streams opened by audio_stream_open and not yet closed; audio_shutdown quits SDL audio
// only at zero.
std::atomic<int> g_streams{0};
std::atomic<uint64_t> g_underruns{0};
std::atomic<uint64_t> g_underruns_reported{0};

// Counts an empty stream as an underrun once playback is under way, and
// reports each doubling of the count.
void count_underrun(SDL_AudioStream *s, uint64_t produced)
{
    // A report fires when n exceeds twice the last reported count. Starting from 0, that happens
    // at 1, 3, 7, 15 and so on. The compare-exchange lets only one thread report a given step.
    if (produced <= k_underrun_grace || SDL_GetAudioStreamQueued(s) != 0) return;
    const uint64_t n = g_underruns.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t last = g_underruns_reported.load(std::memory_order_relaxed);
    if (n > 2 * last && g_underruns_reported.compare_exchange_strong(last, n))
        std::fprintf(stderr, "[audren] %llu underruns (frame %llu)\n", (unsigned long long)n,
                     (unsigned long long)produced);
}

// mixer_thread starts current at -1, so the first call always applies the gain. Later calls reach
// SDL only when the setting-derived value changes, for example after g_settings.volume is altered.
void set_gain(SDL_AudioStream *s, float *current)
{
    const float gain = audio_stream_gain();
    if (gain == *current) return;
    SDL_SetAudioStreamGain(s, gain);
    *current = gain;
}

// Used from the mixer thread, which does not hold g_klock, so the lock is taken around
// kernel_signal.
void signal_event(audren_renderer *r)
{
    pthread_mutex_lock(&g_klock);
    kernel_signal(&r->event->hdr);
    pthread_mutex_unlock(&g_klock);
}

// One frame mixed under the renderer's lock; true when it was started.
bool mix_one(audren_renderer *r)
{
    // The frame is mixed whatever the state. The state is read under the same lock that commands 5
    // and 6 write it under, and the result tells callers whether to dump the block.
    std::lock_guard<std::mutex> g(r->lock);
    audren_mix_frame(r, r->block);
    return r->state == AUDREN_STARTED;
}

void dump_block(audren_renderer *r, bool started)
{
    if (!r->wav.file || !started) return;
    // The byte count is 8 per sample. For example, 240 samples give 1920 bytes.
    audio_wav_write(&r->wav, r->block, (size_t)r->p.sample_count * k_frame_bytes_per_sample);
    if (r->frame % k_wav_sync_frames == 0) audio_wav_sync(&r->wav);
}

// If the device format cannot be read, this falls back to the device-less target. Otherwise it
// logs the target in samples, which is bytes divided by 8.
uint32_t device_target(audren_renderer *r)
{
    const uint32_t n = r->p.sample_count;
    SDL_AudioSpec fmt{};
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(r->stream), &fmt, &frames) || frames <= 0)
        return audren_queue_target(n, r->p.sample_rate, 0, 0);
    const uint32_t target = audren_queue_target(n, r->p.sample_rate, fmt.freq, frames);
    std::fprintf(stderr, "[audren] device %d Hz, %d frames/period; queue target %d samples\n", fmt.freq, frames,
                 (int)(target / k_frame_bytes_per_sample));
    return target;
}

// With a stream, the thread waits in 1 ms polls until the queued bytes drop below target, so the
// device's consumption paces mixing. Without a stream, it sleeps until the absolute deadline of
// frame `produced` counted from base, so waking late does not add drift. Every frame is fed,
// dumped and signalled, whether or not the renderer is started.
void mixer_thread(audren_renderer *r)
{
    plat_thread_name("audren mixer");
    plat_thread_audio();
    const uint32_t n = r->p.sample_count;
    // The target is fixed when the thread starts and is not recomputed if the device changes.
    const uint32_t target = r->stream ? device_target(r) : 0;
    const uint64_t base = plat_now_ns();
    uint64_t produced = 0;
    float gain = -1.0f;
    while (!r->stop.load(std::memory_order_acquire)) {
        if (r->stream) {
            while ((uint32_t)SDL_GetAudioStreamQueued(r->stream) >= target && !r->stop.load(std::memory_order_acquire))
                plat_sleep_until_ns(plat_now_ns() + k_poll_ns);
        } else {
            const uint64_t deadline = audren_frame_deadline(base, produced, n, r->p.sample_rate);
            if (deadline > plat_now_ns()) plat_sleep_until_ns(deadline);
        }
        // stop is checked again after the wait, so a close does not trigger one more mix.
        if (r->stop.load(std::memory_order_acquire)) break;
        const bool started = mix_one(r);
        produced++;
        if (r->stream) {
            count_underrun(r->stream, produced);
            set_gain(r->stream, &gain);
            SDL_PutAudioStreamData(r->stream, r->block, (int)(n * k_frame_bytes_per_sample));
        }
        dump_block(r, started);
        signal_event(r);
    }
}

// An unparsable or negative value gives 1.0: "0.5" yields 0.5 and "abc" yields 1.0. The
// environment is read on every call, and audio_stream_gain runs once per mixed frame.
double gain_setting()
{
    const char *s = std::getenv("TOLVENAR_AUDIO_GAIN");
    if (!s) return 1.0;
    char *end = nullptr;
    const double g = std::strtod(s, &end);
    return end != s && g >= 0 ? g : 1.0;
}

}  // namespace

uint64_t audren_frame_deadline(uint64_t base, uint64_t frames, uint32_t sample_count, uint32_t rate)
{
    // The deadline is base + frames·sample_count·1e9/rate, computed in 128 bits so the product
    // cannot overflow. Because each deadline is computed from base instead of being added frame by
    // frame, rounding does not accumulate. Example: frame 200 with 240 samples at 48000 Hz gives
    // 48000·1e9/48000, which is 1 s after base.
    const unsigned __int128 ns = (unsigned __int128)frames * sample_count * k_ns / rate;
    return base + (uint64_t)ns;
}

uint32_t audren_queue_target(uint32_t sample_count, uint32_t rate, int device_rate, int device_frames)
{
    // Example: 240 samples at 48000 Hz with a 48000 Hz device and 1024 frames per period. four is
    // 4·8·240 = 7680. period is 1024·48000·2/48000 = 2048. The result is max(7680, (240+2048)·8) =
    // 18304 bytes.
    const uint64_t four = (uint64_t)k_queue_frames * k_frame_bytes_per_sample * sample_count;
    if (device_rate <= 0 || device_frames <= 0) return (uint32_t)four;
    // The device takes a period at a time: keep a frame plus two periods
    // (in the renderer's samples) queued.
    const uint64_t period = (uint64_t)device_frames * rate * 2 / (uint64_t)device_rate;
    return (uint32_t)std::max<uint64_t>(four, (sample_count + period) * k_frame_bytes_per_sample);
}

uint64_t audren_underruns(void) { return g_underruns.load(std::memory_order_relaxed); }

float audio_stream_gain(void) { return (float)(gain_setting() * g_settings.volume); }

bool audio_off(void)
{
    // Audio is off when the variable is set to any value other than "0".
    const char *s = std::getenv("TOLVENAR_NO_AUDIO");
    return s && std::strcmp(s, "0") != 0;
}

// The SDL audio subsystem is initialised once, on the first call. A failure is remembered, and
// every later call fails with the same message without retrying. The gain is applied only when
// TOLVENAR_AUDIO_GAIN is set. The device is resumed because SDL3 opens device streams paused. The
// counter rises only on success.
SDL_AudioStream *audio_stream_open(const char *tag, int sdl_format, int channels, int rate)
{
    static std::once_flag once;
    static bool ready;
    static std::string init_error;
    std::call_once(once, [] {
        ready = SDL_InitSubSystem(SDL_INIT_AUDIO);
        if (!ready) init_error = SDL_GetError();
        // SDL may bring its own fault handlers; ours must stay first.
        plat_fault_handler_check();
    });
    if (!ready) {
        std::fprintf(stderr, "[%s] SDL audio init failed: %s\n", tag, init_error.c_str());
        return nullptr;
    }
    SDL_AudioSpec fmt{};
    fmt.format = (SDL_AudioFormat)sdl_format;
    fmt.channels = channels;
    fmt.freq = rate;
    SDL_AudioStream *s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &fmt, nullptr, nullptr);
    if (!s) {
        std::fprintf(stderr, "[%s] SDL audio open failed: %s\n", tag, SDL_GetError());
        return nullptr;
    }
    if (std::getenv("TOLVENAR_AUDIO_GAIN")) SDL_SetAudioStreamGain(s, (float)gain_setting());
    SDL_ResumeAudioStreamDevice(s);
    g_streams.fetch_add(1);
    return s;
}

void audio_stream_close(SDL_AudioStream *s)
{
    // A null stream is ignored, so the counter only tracks streams that were really opened.
    if (!s) return;
    SDL_DestroyAudioStream(s);
    g_streams.fetch_sub(1);
}

int audio_streams_open(void) { return g_streams.load(); }

// audren_params_check may clamp voice_count in the local copy, so the renderer is built from the
// checked values. A stream opens only outside deterministic mode when audio is enabled. Then
// either the first virtual timer is armed or the mixer thread starts. Registration comes last, and
// registry_slot is -1 when the registry is full.
audren_renderer *audren_open(const audren_params *params, uint32_t *result)
{
    audren_params p = *params;
    *result = audren_params_check(&p);
    if (*result) {
        std::fprintf(stderr, "[audren] renderer refused: %u Hz, %u samples/frame, %u voices, %u sub-mixes, %u sinks, "
                             "%u effects\n",
                     p.sample_rate, p.sample_count, p.voice_count, p.submix_count, p.sink_count, p.effect_count);
        return nullptr;
    }
    audren_renderer *r = audren_state_new(&p);
    if (!r) {
        std::fprintf(stderr, "[audren] renderer: out of memory\n");
        *result = AUDREN_RESULT_BAD_PARAMS;
        return nullptr;
    }
    if (const char *wav = std::getenv("TOLVENAR_AUDIO_WAV"); wav && *wav)
        if (!audio_wav_open(&r->wav, wav, AUDIO_WAV_FLOAT, 32, 2, p.sample_rate))
            std::fprintf(stderr, "[audren] cannot write %s\n", wav);
    const bool det = kernel_det();
    if (!det && !audio_off()) r->stream = audio_stream_open("audren", SDL_AUDIO_F32, 2, (int)p.sample_rate);
    uint32_t writable = 0;
    // The writable handle is not kept. r->event_handle is the end that IAudioRenderer command 7
    // hands to the guest.
    r->event = kernel_create_event_pair(&writable, &r->event_handle);
    if (det) {
        pthread_mutex_lock(&g_klock);
        // Frame k's timer fires at audren_frame_deadline(timer_base, k, ...), the same formula the
        // mixer thread uses, measured in virtual time.
        r->timer_base = kernel_vnow(0);
        r->timer_frames = 1;
        r->timer_armed = 1;
        kernel_timer_at(audren_frame_deadline(r->timer_base, 1, p.sample_count, p.sample_rate), audren_timer_fire, r);
        pthread_mutex_unlock(&g_klock);
    } else {
        r->mixer = std::thread(mixer_thread, r);
    }
    r->registry_slot = audio_registry_add_renderer(r);
    std::fprintf(stderr,
                 "[audren] renderer %u Hz, %u samples/frame, %u voices, %u mixes, %u mix buffers, %u splitters, %u "
                 "effects\n",
                 p.sample_rate, p.sample_count, p.voice_count, r->mix_count, p.mix_buffer_count, p.splitter_count,
                 p.effect_count);
    return r;
}

// Each shot mixes, dumps and signals one frame, then arms the timer for the next frame index.
// There is no stream to feed here and no underrun count.
void audren_timer_fire(void *renderer)
{
    auto *r = static_cast<audren_renderer *>(renderer);
    const bool started = mix_one(r);
    dump_block(r, started);
    kernel_signal(&r->event->hdr);
    r->timer_frames++;
    kernel_timer_at(audren_frame_deadline(r->timer_base, r->timer_frames, r->p.sample_count, r->p.sample_rate),
                    audren_timer_fire, r);
}

void audren_close(audren_renderer *r)
{
    if (!r) return;
    // Detaching the service object first makes later IAudioRenderer calls see null data and fail
    // with BAD_PARAMS instead of touching freed state.
    if (r->object) r->object->data = nullptr;
    if (r->timer_armed) {
        pthread_mutex_lock(&g_klock);
        kernel_timer_cancel(r);
        pthread_mutex_unlock(&g_klock);
    }
    // The mixer thread is joined before its stream and WAV file are closed, because it writes to
    // both.
    r->stop.store(true, std::memory_order_release);
    if (r->mixer.joinable()) r->mixer.join();
    audio_stream_close(r->stream);
    r->stream = nullptr;
    audio_wav_close(&r->wav);
    audio_registry_remove_renderer(r);
    audren_state_free(r);
}
