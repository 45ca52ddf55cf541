/* The renderers and outputs that a reset closes (8 of each), the reset row
 * itself, the three service rows, and the guest-buffer rules the audio
 * services share. */
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/audio.h"
#include "runtime/services/audio_internal.h"

TAVO_SVC_ROW("audren:u", audren_handler);
TAVO_SVC_ROW("audout:u", audout_handler);
TAVO_SVC_ROW("hwopus", hwopus_handler);

namespace {

// One lock guards both slot arrays. add, remove, audio_reset and audio_shutdown each take it.
constinit std::mutex g_registry_lock;
audren_renderer *g_renderers[AUDIO_REGISTRY_SLOTS];
audout_output *g_outputs[AUDIO_REGISTRY_SLOTS];

// Stores item in the lowest empty slot and returns that index, or -1 when all AUDIO_REGISTRY_SLOTS
// are taken. A pointer that is already present is not detected, so adding it twice fills two
// slots. The static once_flag belongs to each instantiation of the template, so the first add of
// each slot type registers audio_shutdown with atexit.
template <class T>
int add(T **slots, T *item)
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(audio_shutdown); });
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++)
        if (!slots[i]) {
            slots[i] = item;
            return i;
        }
    return -1;
}

// Clears only the first slot that holds item. A second remove of the same pointer returns false
// and changes nothing.
template <class T>
bool remove(T **slots, T *item)
{
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++)
        if (slots[i] == item) {
            slots[i] = nullptr;
            return true;
        }
    return false;
}

}  // namespace

int audio_registry_add_renderer(audren_renderer *r) { return add(g_renderers, r); }
int audio_registry_add_output(audout_output *o) { return add(g_outputs, o); }
void audio_registry_remove_renderer(audren_renderer *r) { remove(g_renderers, r); }
bool audio_registry_remove_output(audout_output *o) { return remove(g_outputs, o); }

// The slots are copied out and cleared under the lock, and the objects are closed only after it is
// released. audren_close calls audio_registry_remove_renderer, which takes this same non-recursive
// mutex, so closing while holding it would block. By then the slot is already empty, so that
// remove finds nothing. A renderer or output whose add returned -1 is not in any slot, so a reset
// does not close it.
void audio_reset(void)
{
    audren_renderer *renderers[AUDIO_REGISTRY_SLOTS];
    audout_output *outputs[AUDIO_REGISTRY_SLOTS];
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++) {
            renderers[i] = g_renderers[i];
            outputs[i] = g_outputs[i];
            g_renderers[i] = nullptr;
            g_outputs[i] = nullptr;
        }
    }
    int closed = 0;
    for (audren_renderer *r : renderers)
        if (r) {
            audren_close(r);
            closed++;
        }
    for (audout_output *o : outputs)
        if (o) {
            audout_close(o);
            closed++;
        }
    std::fprintf(stderr, "[audio] reboot: %d outputs closed\n", closed);
}

TAVO_RST_ROW(audio_reset);

// Holds the lock throughout. It stops and joins each mixer and feeder thread, then closes their
// streams and WAV files, but leaves the objects in their slots. SDL audio is quit only when the
// audio_stream_open counter has dropped to zero.
void audio_shutdown(void)
{
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (audren_renderer *r : g_renderers) {
        if (!r) continue;
        r->stop.store(true, std::memory_order_release);
        if (r->mixer.joinable()) r->mixer.join();
        audio_stream_close(r->stream);
        r->stream = nullptr;
        audio_wav_close(&r->wav);
    }
    for (audout_output *o : g_outputs) {
        if (!o) continue;
        o->closing.store(true, std::memory_order_release);
        if (o->feeder.joinable()) o->feeder.join();
        audio_stream_close(o->stream);
        o->stream = nullptr;
        audio_wav_close(&o->wav);
    }
    if (audio_streams_open() == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool audio_log_on(void)
{
    // The environment is read on the first call only; later changes to the variable are not seen.
    static const bool on = std::getenv("TOLVENAR_AUDIO_LOG") != nullptr;
    return on;
}

void audio_log_outside(const char *fmt, ...)
{
    constexpr int k_lines = 32;
    static std::atomic<int> lines{0};
    // Each caller gets a distinct n from the atomic counter. Calls 0 through 31 print, n == 32
    // prints the notice once, and every later call returns early while the counter keeps rising.
    const int n = lines.fetch_add(1, std::memory_order_relaxed);
    if (n > k_lines) return;
    if (n == k_lines) {
        std::fprintf(stderr, "[audio] further buffers outside guest memory are not logged\n");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Prefers a[0] and falls back to x[0]. A returned size of 0 means neither descriptor was present
// with a nonzero size.
ipc_buffer audio_send_buffer(const ipc_request *req)
{
    if (req->a_count && req->a[0].size) return req->a[0];
    if (req->x_count && req->x[0].size) return req->x[0];
    return ipc_buffer{};
}

ipc_buffer audio_recv_buffer(const ipc_request *req)
{
    if (req->b_count && req->b[0].size) return req->b[0];
    if (req->c_count && req->c[0].size) return req->c[0];
    return ipc_buffer{};
}

// True only for a nonzero range that lies inside guest memory and that plat_guest_io_prepare
// accepts. write picks whether the range is prepared for writing (1) or reading (0).
bool audio_guest_ok(const ipc_buffer &b, bool write)
{
    return b.size && plat_guest_contains(b.addr, b.size) && plat_guest_io_prepare(b.addr, b.size, write ? 1 : 0);
}
