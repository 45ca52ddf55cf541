/* "audout:u" and "IAudioOut": plain 16-bit PCM outputs. The game appends
 * buffers and collects their tags once played; a feeder thread puts each
 * buffer into an SDL stream (or keeps time on the clock without a device),
 * and in deterministic mode a virtual timer releases each buffer after its
 * playing time instead, so that runs repeat. */
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/audio.h"
#include "runtime/services/audio_internal.h"

namespace {

constexpr uint64_t k_ns = 1000000000ull;
constexpr uint32_t k_default_rate = 48000;
constexpr uint16_t k_default_channels = 2;
constexpr int k_default_period = 1024;
constexpr uint64_t k_poll_ns = 1000000;
// The longest single sleep of the clock path, so that a close is seen soon.
constexpr uint64_t k_sleep_step_ns = 5000000;
// A clock deadline further behind than this starts again from now.
constexpr uint64_t k_max_lag_ns = 100000000;
constexpr uint64_t k_underrun_grace = 200;
constexpr uint64_t k_wav_sync_buffers = 64;
constexpr uint64_t k_list_bytes = 256;
constexpr char k_device_name[] = "DeviceOut";
// SDL takes at most this many bytes per put.
constexpr uint64_t k_put_chunk = 1u << 30;

std::atomic<uint64_t> g_underruns{0};
std::atomic<uint64_t> g_underruns_reported{0};
std::atomic<int> g_wav_count{0};

// Wraps kernel_signal in g_klock because the feeder thread calls this without holding the kernel
// lock.
void signal_event(audout_output *o)
{
    pthread_mutex_lock(&g_klock);
    kernel_signal(&o->event->hdr);
    pthread_mutex_unlock(&g_klock);
}

// Snapshot of the queue head, copied out under o->lock so the buffer can be played without holding
// the lock.
struct head_buffer {
    uint64_t tag, size, addr;
};

// The played head goes to the released list (when it is still the head).
void release_head(audout_output *o, uint64_t tag, uint64_t frames)
{
    // If the queue is empty or its head no longer carries the played tag, nothing changes, so one
    // buffer is never released twice.
    if (!o->queued || o->tags[o->head] != tag) return;
    // The released list holds at most AUDOUT_QUEUE tags; when it is full the tag is dropped, yet
    // the head still advances and played still grows.
    if (o->released_count < AUDOUT_QUEUE) o->released[o->released_count++] = tag;
    o->head = (o->head + 1) % AUDOUT_QUEUE;
    o->queued--;
    o->played += frames;
}

// Buffers with no address, which are silent placeholders, are not written to the WAV dump.
void dump(audout_output *o, const head_buffer &b)
{
    if (!o->wav.file || !b.addr) return;
    audio_wav_write(&o->wav, (const void *)(uintptr_t)b.addr, b.size);
    if (++o->wav_buffers % k_wav_sync_buffers == 0) audio_wav_sync(&o->wav);
}

bool closing(const audout_output *o) { return o->closing.load(std::memory_order_acquire); }

// Sleeps in steps of at most 5 ms and checks closing between them, so a close waits at most one
// step; a 21 ms wait runs as steps of 5, 5, 5, 5 and 1 ms.
void nap(const audout_output *o, uint64_t until)
{
    for (uint64_t now = plat_now_ns(); now < until && !closing(o); now = plat_now_ns())
        plat_sleep_until_ns(std::min(until, now + k_sleep_step_ns));
}

void count_underrun(audout_output *o, uint64_t buffers)
{
    // An underrun is an empty SDL stream when the next buffer arrives; the first 200 buffers of a
    // feeder are never counted.
    if (buffers <= k_underrun_grace || SDL_GetAudioStreamQueued(o->stream) != 0) return;
    const uint64_t n = g_underruns.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t last = g_underruns_reported.load(std::memory_order_relaxed);
    // Prints only when the total passes twice the last printed total, so reports appear at 1, 3,
    // 7, 15 and so on; the compare-exchange keeps two outputs from printing the same step.
    if (n > 2 * last && g_underruns_reported.compare_exchange_strong(last, n))
        std::fprintf(stderr, "[audout] %llu underruns (buffer %llu, t=%.1f s)\n", (unsigned long long)n,
                     (unsigned long long)buffers, plat_now_ns() / 1e9);
}

void play_stream(audout_output *o, const head_buffer &b, uint64_t buffers, float *gain, uint64_t fill_limit)
{
    count_underrun(o, buffers);
    // The gain is set only when it changes; the feeder starts with -1, so the first buffer always
    // sets it.
    const float g = audio_stream_gain();
    if (g != *gain) {
        SDL_SetAudioStreamGain(o->stream, g);
        *gain = g;
    }
    // The data goes in pieces of at most 1 GiB because SDL takes an int byte count; a buffer with
    // no address puts nothing into the stream.
    for (uint64_t done = 0; b.addr && done < b.size;) {
        const uint64_t n = std::min(b.size - done, k_put_chunk);
        SDL_PutAudioStreamData(o->stream, (const void *)(uintptr_t)(b.addr + done), (int)n);
        done += n;
    }
    // Blocks until the stream holds no more than fill_limit bytes, so the head, and with it the
    // game's pacing, is released at the device's pace.
    while ((uint64_t)SDL_GetAudioStreamQueued(o->stream) > fill_limit && !closing(o))
        plat_sleep_until_ns(plat_now_ns() + k_poll_ns);
}

void play_clock(audout_output *o, const head_buffer &b)
{
    const uint64_t now = plat_now_ns();
    // Deadlines add up from the previous one so rounding does not drift; the first buffer, or one
    // more than 100 ms late, starts again from now.
    if (!o->deadline || o->deadline + k_max_lag_ns < now) o->deadline = now;
    // A 48000 Hz stereo buffer of 3840 bytes is 960 frames, so the deadline moves by 20 ms.
    o->deadline += audout_play_ns(b.size, o->channels, o->rate);
    nap(o, o->deadline);
}

uint64_t fill_limit_of(audout_output *o)
{
    SDL_AudioSpec fmt{};
    int frames = 0;
    // When the device format cannot be read, or reports no period, 1024 frames are assumed.
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(o->stream), &fmt, &frames) || frames <= 0)
        frames = k_default_period;
    // Two device periods of 16-bit samples: channels times frames times 2 bytes times 2; stereo
    // with 1024 frames gives 8192 bytes.
    return (uint64_t)o->channels * (uint64_t)frames * 4;
}

void feeder_thread(audout_output *o)
{
    plat_thread_name("audout feeder");
    plat_thread_audio();
    // Without an SDL stream the limit is unused, since play_clock paces the buffers.
    const uint64_t fill_limit = o->stream ? fill_limit_of(o) : 0;
    uint64_t buffers = 0;
    float gain = -1.0f;
    while (!closing(o)) {
        head_buffer b{};
        {
            std::lock_guard<std::mutex> g(o->lock);
            // A stopped output leaves its queue alone; the feeder only polls until it is started
            // again.
            if (o->state == AUDOUT_STARTED && o->queued)
                b = {o->tags[o->head], o->sizes[o->head], o->addrs[o->head]};
        }
        // Appended buffers always have a size, so a zero size means nothing was taken from the
        // queue.
        if (!b.size) {
            plat_sleep_until_ns(plat_now_ns() + k_poll_ns);
            continue;
        }
        if (o->stream)
            play_stream(o, b, ++buffers, &gain, fill_limit);
        else
            play_clock(o, b);
        dump(o, b);
        {
            std::lock_guard<std::mutex> g(o->lock);
            // Frames are bytes over channels times 2; 3840 stereo bytes add 960 to played.
            release_head(o, b.tag, b.size / ((uint64_t)o->channels * 2));
        }
        signal_event(o);
    }
}

// ---- the service objects ----

void out_append(audout_output *o, ipc_request *req)
{
    // The descriptor is copied only when the send buffer is big enough and readable; otherwise
    // audout_append gets null and queues a silent buffer.
    const ipc_buffer d = audio_send_buffer(req);
    uint8_t desc[AUDOUT_DESCRIPTOR_BYTES] = {};
    uint64_t desc_size = 0;
    if (d.size >= AUDOUT_DESCRIPTOR_BYTES && audio_guest_ok({d.addr, AUDOUT_DESCRIPTOR_BYTES}, false)) {
        std::memcpy(desc, (const void *)(uintptr_t)d.addr, sizeof desc);
        desc_size = sizeof desc;
    }
    const uint64_t tag = audio_arg<uint64_t>(req, 0);
    audout_append(o, tag, desc_size ? desc : nullptr, desc_size);
    if (audio_log_on()) {
        uint64_t w[5];
        std::memcpy(w, desc, sizeof w);
        std::fprintf(stderr, "[audout] append tag %llx buf %llx size %llx: %llx %llx %llx %llx %llx\n",
                     (unsigned long long)tag, (unsigned long long)d.addr, (unsigned long long)d.size,
                     (unsigned long long)w[0], (unsigned long long)w[1], (unsigned long long)w[2],
                     (unsigned long long)w[3], (unsigned long long)w[4]);
    }
    // In deterministic mode appending arms the virtual timer; audout_arm does nothing if it is
    // already armed or the output is stopped.
    if (o->det) audout_arm(o);
}

void out_released(audout_output *o, ipc_request *req, ipc_response *resp)
{
    const ipc_buffer b = audio_recv_buffer(req);
    uint32_t c = 0;
    // If the receive buffer fails the check, the reply is 0 and no tags are taken, so they wait
    // for a later call.
    if (audio_guest_ok(b, true)) {
        std::memset((void *)(uintptr_t)b.addr, 0, b.size);
        // Only whole 8-byte tags fit: a 64-byte buffer takes at most 8, and the rest of the buffer
        // stays zeroed.
        const uint64_t fit = b.size / 8;
        uint64_t tags[AUDOUT_QUEUE];
        c = audout_take_released(o, tags, (uint32_t)std::min<uint64_t>(fit, AUDOUT_QUEUE));
        std::memcpy((void *)(uintptr_t)b.addr, tags, (size_t)c * 8);
        if (audio_log_on() && c) std::fprintf(stderr, "[audout] released %d (first %llx)\n", (int)c, (unsigned long long)tags[0]);
    }
    audio_reply<uint32_t>(resp, 0, c);
}

void out_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    auto *o = static_cast<audout_output *>(svc->data);
    // Data is null once the output has been closed through either path.
    if (!o) {
        resp->result = AUDREN_RESULT_BAD_BUFFER;
        return;
    }
    const uint32_t cmd = req->cmd;
    // Append commands are not logged here because out_append logs them with their descriptor.
    if (audio_log_on() && cmd != 3 && cmd != 7) {
        const ipc_buffer b = audio_recv_buffer(req);
        std::fprintf(stderr, "[audout] cmd %u out %llx/%llx\n", cmd, (unsigned long long)b.addr,
                     (unsigned long long)b.size);
    }
    switch (cmd) {
    case 0: {
        std::lock_guard<std::mutex> g(o->lock);
        audio_reply<uint32_t>(resp, 0, o->state);
        break;
    }
    case 1:
        {
            std::lock_guard<std::mutex> g(o->lock);
            o->state = AUDOUT_STARTED;
        }
        if (o->det) audout_arm(o);
        break;
    case 2: {
        std::lock_guard<std::mutex> g(o->lock);
        // Stopping keeps the queue; the feeder and the timer simply stop taking its head.
        o->state = AUDOUT_STOPPED;
        break;
    }
    case 3:
    case 7: out_append(o, req); break;
    case 4:
        // The event handle is passed only while the response has room for another copied handle.
        if (resp->copy_count < IPC_MAX_ITEMS) resp->copy_handles[resp->copy_count++] = o->event_handle;
        break;
    case 5:
    case 8: out_released(o, req, resp); break;
    case 6: audio_reply<uint8_t>(resp, 0, 0); break;
    case 9: {
        std::lock_guard<std::mutex> g(o->lock);
        audio_reply<uint32_t>(resp, 0, o->queued);
        break;
    }
    case 10: {
        std::lock_guard<std::mutex> g(o->lock);
        audio_reply<uint64_t>(resp, 0, o->played);
        break;
    }
    case 11: audio_reply<uint8_t>(resp, 0, 1); break;
    case 12: break;
    case 13: audio_reply<float>(resp, 0, 1.0f); break;
    default: diag_unimplemented("ipc", "[audout] IAudioOut cmd %u", cmd); break;
    }
}

void out_close(service *svc)
{
    auto *o = static_cast<audout_output *>(svc->data);
    if (!o) return;
    // Both links are cleared first so that audout_close does not write into this closing service
    // object.
    svc->data = nullptr;
    o->object = nullptr;
    // Outputs past the registry's eight are closed as well: nothing else
    // would ever stop their feeders.
    audout_close(o);
    std::fprintf(stderr, "[audout] closed\n");
}

void copy_name(const ipc_buffer &b, uint64_t min_size)
{
    // Nothing is written when the buffer is smaller than min_size or not writable; otherwise the
    // name with its terminator is copied, cut to the buffer size.
    if (b.size < min_size || !audio_guest_ok(b, true)) return;
    std::memcpy((void *)(uintptr_t)b.addr, k_device_name, std::min<uint64_t>(b.size, sizeof k_device_name));
}

}  // namespace

uint64_t audout_play_ns(uint64_t size, uint32_t channels, uint32_t rate)
{
    const uint64_t frames = size / ((uint64_t)channels * 2);
    // The product is taken in 128 bits so frames times 10^9 cannot overflow; 960 frames at 48000
    // Hz give 20,000,000 ns.
    const unsigned __int128 ns = (unsigned __int128)frames * k_ns / rate;
    // A size no guest memory could hold must not wrap a deadline.
    return ns > AUDOUT_MAX_PLAY_NS ? AUDOUT_MAX_PLAY_NS : (uint64_t)ns;
}

audout_output *audout_open(uint32_t rate, uint16_t channels)
{
    auto *o = new (std::nothrow) audout_output();
    if (!o) return nullptr;
    // A rate of 0 becomes 48000 Hz and channel counts other than 1, 2 or 6 become stereo, so play
    // time never divides by zero.
    o->rate = rate ? rate : k_default_rate;
    o->channels = channels == 1 || channels == 2 || channels == 6 ? channels : k_default_channels;
    o->state = AUDOUT_STOPPED;
    o->det = kernel_det();
    // A dump file is opened only when the environment variable is set and not empty.
    if (const char *wav = std::getenv("TOLVENAR_AUDOUT_WAV"); wav && *wav) {
        // The first output writes the name itself, later ones "name.N".
        const int n = g_wav_count.fetch_add(1);
        char path[4096];
        if (n == 0)
            std::snprintf(path, sizeof path, "%s", wav);
        else
            std::snprintf(path, sizeof path, "%s.%d", wav, n);
        if (!audio_wav_open(&o->wav, path, AUDIO_WAV_PCM, 16, o->channels, o->rate))
            std::fprintf(stderr, "[audout] cannot write %s\n", path);
    }
    // Without an SDL stream, either in deterministic mode or with audio off, the feeder keeps time
    // on the clock.
    if (!o->det && !audio_off()) o->stream = audio_stream_open("audout", SDL_AUDIO_S16LE, o->channels, (int)o->rate);
    uint32_t writable = 0;
    o->event = kernel_create_event_pair(&writable, &o->event_handle);
    // Deterministic outputs have no feeder; the virtual timer releases their buffers.
    if (!o->det) o->feeder = std::thread(feeder_thread, o);
    o->registry_slot = audio_registry_add_output(o);
    return o;
}

void audout_close(audout_output *o)
{
    if (!o) return;
    // The order matters: unregister, detach the service object, raise closing, join the feeder,
    // which sees closing within one poll or sleep step, cancel the timer under g_klock, and only
    // then free the stream, the dump and the output.
    audio_registry_remove_output(o);
    if (o->object) o->object->data = nullptr;
    o->closing.store(true, std::memory_order_release);
    if (o->feeder.joinable()) o->feeder.join();
    if (o->det) {
        pthread_mutex_lock(&g_klock);
        kernel_timer_cancel(o);
        pthread_mutex_unlock(&g_klock);
    }
    audio_stream_close(o->stream);
    audio_wav_close(&o->wav);
    delete o;
}

bool audout_append(audout_output *o, uint64_t tag, const uint8_t *desc, uint64_t desc_size)
{
    uint64_t size = 0, addr = 0;
    if (desc && desc_size >= AUDOUT_DESCRIPTOR_BYTES) {
        // The descriptor holds the sample address, capacity, data size and offset at bytes 8, 16,
        // 24 and 32.
        const uint64_t sample = audio_rd<uint64_t>(desc, 8), cap = audio_rd<uint64_t>(desc, 16);
        const uint64_t data = audio_rd<uint64_t>(desc, 24), offset = audio_rd<uint64_t>(desc, 32);
        // Never more than the buffer holds.
        size = std::min(data, cap);
        // The offset applies only if it and the size fit in the capacity; with capacity 4096, data
        // 5000 and offset 100 the size becomes 4096 and 100 + 4096 does not fit, so the buffer
        // starts at the sample address.
        addr = offset < cap && size <= cap - offset ? sample + offset : sample;
        if (size && !plat_guest_contains(addr, size)) {
            audio_log_outside("[audout] buffer %" PRIx64 " (+%" PRIx64 ") is outside guest memory: silence\n", addr,
                              size);
            // A buffer outside guest memory keeps its size, so it still plays as silence for its
            // length and is released.
            addr = 0;
        }
    }
    if (!size) {
        // Empty or missing descriptors become AUDOUT_EMPTY_BYTES of silence, so their tags are
        // still released after some play time.
        size = AUDOUT_EMPTY_BYTES;
        addr = 0;
    }
    std::lock_guard<std::mutex> g(o->lock);
    // A full queue refuses the tag; out_append ignores the result, so that tag is never released.
    if (o->queued >= AUDOUT_QUEUE) return false;
    // The tail of the ring is head plus queued, modulo AUDOUT_QUEUE.
    const uint32_t at = (o->head + o->queued) % AUDOUT_QUEUE;
    o->tags[at] = tag;
    o->sizes[at] = size;
    o->addrs[at] = addr;
    o->queued++;
    o->appended++;
    return true;
}

uint32_t audout_take_released(audout_output *o, uint64_t *out, uint32_t max)
{
    std::lock_guard<std::mutex> g(o->lock);
    // Tags leave oldest first and the rest move down, so the order of release is kept.
    const uint32_t c = std::min(o->released_count, max);
    std::memcpy(out, o->released, (size_t)c * 8);
    std::memmove(o->released, o->released + c, (size_t)(o->released_count - c) * 8);
    o->released_count -= c;
    return c;
}

void audout_arm(audout_output *o)
{
    // g_klock is taken before o->lock; timer_armed keeps one timer per output, timed to the head
    // buffer's play time.
    pthread_mutex_lock(&g_klock);
    {
        std::lock_guard<std::mutex> g(o->lock);
        if (!o->timer_armed && o->state == AUDOUT_STARTED && o->queued) {
            o->timer_armed = 1;
            kernel_timer_at(kernel_vnow(0) + audout_play_ns(o->sizes[o->head], o->channels, o->rate),
                            audout_timer_fire, o);
        }
    }
    pthread_mutex_unlock(&g_klock);
}

void audout_timer_fire(void *output)
{
    auto *o = static_cast<audout_output *>(output);
    {
        std::lock_guard<std::mutex> g(o->lock);
        // Each firing releases the head, then re-arms for the next head's play time; when the
        // queue is empty or stopped it clears timer_armed so the next append or start arms it
        // again.
        if (o->queued && o->state == AUDOUT_STARTED) {
            const head_buffer b{o->tags[o->head], o->sizes[o->head], o->addrs[o->head]};
            dump(o, b);
            release_head(o, b.tag, b.size / ((uint64_t)o->channels * 2));
        }
        if (o->queued && o->state == AUDOUT_STARTED)
            kernel_timer_at(kernel_vnow(0) + audout_play_ns(o->sizes[o->head], o->channels, o->rate),
                            audout_timer_fire, o);
        else
            o->timer_armed = 0;
    }
    kernel_signal(&o->event->hdr);
}

void audout_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0:
    case 2:
        // List commands report one device and write its name only into a buffer of at least 256
        // bytes.
        copy_name(audio_recv_buffer(req), k_list_bytes);
        audio_reply<uint32_t>(resp, 0, 1);
        break;
    case 1:
    case 3: {
        // Rate comes from argument bytes 0 to 3 and channels from bytes 4 to 5; the reply gives
        // the rate and channel count audout_open actually chose.
        const uint32_t rate = audio_arg<uint32_t>(req, 0);
        const uint16_t channels = audio_arg<uint16_t>(req, 4);
        audout_output *o = audout_open(rate, channels);
        if (!o) {
            resp->result = AUDREN_RESULT_BAD_PARAMS;
            break;
        }
        copy_name(audio_recv_buffer(req), 1);
        audio_reply<uint32_t>(resp, 0, o->rate);
        audio_reply<uint32_t>(resp, 4, o->channels);
        audio_reply<uint32_t>(resp, 8, 2);
        audio_reply<uint32_t>(resp, 12, AUDOUT_STOPPED);
        service *obj = service_new("IAudioOut", out_handler, o);
        obj->close = out_close;
        // The output keeps its service object so that audout_close can clear the object's data.
        o->object = obj;
        ipc_return_object(resp, obj);
        std::fprintf(stderr, "[audout] opened %u Hz, %u ch\n", o->rate, o->channels);
        break;
    }
    default: diag_unimplemented("ipc", "[audout] cmd %u", req->cmd); break;
    }
}
