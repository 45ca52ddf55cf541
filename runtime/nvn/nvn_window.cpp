/* Windows and present. The game rotates through a few window textures:
 * acquire hands out the next one once the renderer has finished its last
 * present, present hands it to the frame presentation, on this thread or
 * as a render-worker job. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/ipc/vi_vsync.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/nvn_window.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"

// Declared with C linkage; window_initialize passes it the pixel size of a window's first texture.
extern "C" void output_scale_set_base(int32_t width, int32_t height);

namespace {

using namespace nvn;

// Caps how many set_interval calls print, counted across every window; later calls still set the
// interval without printing.
constexpr int k_interval_log_limit = 20;
// log_pace prints on presents 1, 31, 61 and so on.
constexpr uint64_t k_pace_every = 30;
// Capacity of g_noted, shared by all windows rather than counted per window.
constexpr uint32_t k_noted_textures = 64;

/* The window textures: appended under the lock, each entry written before
 * the count that publishes it, read without the lock. */
struct noted_texture {
    const nvn_texture *texture;
    uint64_t debug_id;
};
noted_texture g_noted[k_noted_textures];
std::atomic<uint32_t> g_noted_count{0};
std::mutex g_noted_lock;

// Null textures and textures already noted are skipped, so two windows over the same textures
// record each texture once. Only this locked writer stores the count, so a relaxed load is enough
// here. The release store pairs with the acquire load in nvn_window_texture: a reader that sees
// count n also sees every entry below n.
void note_window_textures(const nvn_window &w)
{
    std::lock_guard<std::mutex> g(g_noted_lock);
    for (int32_t i = 0; i < w.count; i++) {
        const nvn_texture *t = host<nvn_texture>(w.textures[i]);
        const uint32_t n = g_noted_count.load(std::memory_order_relaxed);
        if (!t || nvn_window_texture(t)) continue;
        // Past the table a texture is known as presented from its first present on.
        if (n == k_noted_textures) return;
        g_noted[n] = {t, t->debug_id};
        g_noted_count.store(n + 1, std::memory_order_release);
    }
}

// The guest's builder address is used directly as a host pointer.
nvn_window_builder &builder_at(uint64_t a) { return *reinterpret_cast<nvn_window_builder *>(a); }
nvn_window *window_of(uint64_t obj) { return host<nvn_window>(obj); }

void builder_defaults(guest_cpu *c)
{
    nvn_window_builder &b = builder_at(c->x[0]);
    // Zeroes every byte after the first 8, which hold device, so the device survives SetDefaults.
    // active_count becomes 0, which active_for later turns into every texture.
    memset(reinterpret_cast<uint8_t *>(&b) + 8, 0, sizeof b - 8);
    b.present_interval = 1;
}
void builder_interval(guest_cpu *c)
{
    // The guest passes an int, so only the low 32 bits of x1 are used.
    builder_at(c->x[0]).present_interval = (int32_t)c->x[1];
    fprintf(stderr, "[nvn] window builder present interval %d\n", (int32_t)c->x[1]);
}
void builder_texture(guest_cpu *c)
{
    const nvn_window_builder &b = builder_at(c->x[0]);
    const int64_t i = (int32_t)c->x[1];
    // i is sign-extended from the low 32 bits, so a negative index fails the check instead of
    // wrapping. An index out of range, or an entry outside guest memory, returns 0.
    const bool in = b.textures && i >= 0 && i < b.texture_count && guest_range(b.textures + 8 * (uint64_t)i, 8);
    ret(c, in ? ld64(b.textures + 8 * (uint64_t)i) : 0);
}

/* The active count the window takes: n when 1 <= n <= count, else count. */
int32_t active_for(int32_t n, int32_t count) { return n >= 1 && n <= count ? n : count; }

void window_initialize(guest_cpu *c)
{
    const nvn_window_builder &b = builder_at(c->x[1]);
    // Allocated before the checks and freed on each early exit; a window that initialises is never
    // freed, since Finalize is no_effect.
    auto *w = static_cast<nvn_window *>(calloc(1, sizeof(nvn_window)));
    if (!w) rt_fatal("FATAL: [nvn] cannot allocate window\n");
    // Without textures, the call returns 0 and writes nothing into the guest's window object.
    if (b.texture_count == 0 || b.textures == 0) {
        free(w);
        ret(c, 0);
        return;
    }
    // A negative count, read unsigned, is over the limit too.
    const uint32_t n = (uint32_t)b.texture_count;
    // For example, 3 textures stay 3, while 12 keep only the first 8.
    w->count = n > NVN_WINDOW_MAX_TEXTURES ? NVN_WINDOW_MAX_TEXTURES : (int32_t)n;
    if (!guest_range(b.textures, 8 * (uint64_t)w->count)) {
        fprintf(stderr, "[nvn] window texture array %llx lies outside guest memory: not initialised\n",
                (unsigned long long)b.textures);
        free(w);
        ret(c, 0);
        return;
    }
    // The texture object addresses are copied, so later changes to the guest array do not reach
    // the window.
    for (int32_t i = 0; i < w->count; i++) w->textures[i] = ld64(b.textures + 8 * (uint64_t)i);
    w->interval = b.present_interval;
    w->active = active_for(b.active_count, w->count);
    // The host window's pointer goes into the guest's window object, and every later call reads it
    // back through window_of.
    st64(c->x[0], reinterpret_cast<uint64_t>(w));
    nvn_host_add(NVN_HOST_WINDOW, w);
    // Noted at initialisation, so nvn_window_texture recognises these textures before their first
    // present.
    note_window_textures(*w);
    fprintf(stderr, "[nvn] window with %d textures\n", w->count);
    // Only texture 0 sets the output scale base, and only when it resolves to a host texture.
    if (const nvn_texture *t = host<nvn_texture>(w->textures[0]))
        output_scale_set_base((int32_t)t->width, (int32_t)t->height);
    ret(c, 1);
}

void set_active(guest_cpu *c)
{
    nvn_window *w = window_of(c->x[0]);
    if (!w) return;
    const int64_t n = (int64_t)c->x[1];
    // Same rule as active_for, applied to the full 64-bit argument. If the acquire position now
    // lies past the active set, rotation restarts at 0; for example, going from 4 to 2 active with
    // current 3 resets current to 0.
    w->active = n >= 1 && n <= w->count ? (int32_t)n : w->count;
    if (w->current >= w->active) w->current = 0;
}
void set_interval(guest_cpu *c)
{
    static std::atomic<int> lines{0};
    nvn_window *w = window_of(c->x[0]);
    if (!w) return;
    w->interval = (int32_t)c->x[1];
    if (lines.fetch_add(1) < k_interval_log_limit)
        fprintf(stderr, "[nvn] window present interval %d\n", w->interval);
}
void set_crop(guest_cpu *c)
{
    nvn_window *w = window_of(c->x[0]);
    if (!w) return;
    // x1 to x4 become x, y, width and height, each cut to 32 bits.
    for (int i = 0; i < 4; i++) w->crop[i] = (int32_t)c->x[1 + i];
}
void get_crop(guest_cpu *c)
{
    const nvn_window *w = window_of(c->x[0]);
    // Copies the 16 crop bytes to the guest pointer in x1; a null pointer or one outside guest
    // memory gets nothing.
    if (w && c->x[1] && guest_range(c->x[1], sizeof w->crop))
        memcpy(reinterpret_cast<void *>(c->x[1]), w->crop, sizeof w->crop);
}

/* Hands out the current index once its slot's last present is done. */
void acquire(nvn_window *w, uint64_t sync, uint64_t index_out)
{
    const int32_t i = w->current;
    nvn_present_fence &f = w->fences[i];
    // The ticket first: with the worker, the sequence is only known once
    // the present job has run.
    if (f.ticket) backend_wait_ticket(f.ticket);
    // Both fields are cleared after the waits, so acquiring the slot again without a present in
    // between does not wait.
    if (f.seq) renderer_wait_seq(f.seq);
    f.ticket = 0;
    f.seq = 0;
    // The sync, if one was given, gets state 1 only after the waits above have returned on this
    // thread.
    if (nvn_sync *s = sync ? nvn_sync_get(sync) : nullptr) s->state = 1;
    if (index_out && guest_range(index_out, 4)) st32(index_out, (uint32_t)i);
    // The index handed out is the one before advancing. The rotation runs modulo active, with
    // active below 1 treated as 1; with 3 active, acquires return 0, 1, 2, 0 and so on.
    w->current = (i + 1) % (w->active > 1 ? w->active : 1);
}
void window_acquire(guest_cpu *c)
{
    // Window form: x0 is the window, x1 the sync and x2 the index pointer. It returns 0 whether or
    // not the window resolves.
    if (nvn_window *w = window_of(c->x[0])) acquire(w, c->x[1], c->x[2]);
    ret(c, 0);
}
void queue_acquire(guest_cpu *c)
{
    // Queue form: x1 is the window and x2 the index pointer; no sync is touched.
    if (nvn_window *w = window_of(c->x[1])) acquire(w, 0, c->x[2]);
    ret(c, 0);
}

void log_pace(const nvn_window *w)
{
    // The environment is read once, on the first present.
    static const bool on = env_present("TAVO_LOG_PACE");
    if (!on) return;
    static std::atomic<uint64_t> presents{0}, last_vsync{0};
    const uint64_t n = presents.fetch_add(1) + 1;
    const uint64_t now = __atomic_load_n(&g_vsync_count, __ATOMIC_RELAXED);
    // The vsync difference is measured since the previous present, not since the previous printed
    // line.
    const uint64_t before = last_vsync.exchange(now);
    if ((n - 1) % k_pace_every == 0)
        fprintf(stderr, "[pace] present %llu: %llu vsyncs since the last, interval %d\n", (unsigned long long)n,
                (unsigned long long)(now - before), w ? w->interval : 0);
}

void queue_present(guest_cpu *c)
{
    nvn_window *w = window_of(c->x[1]);
    // The index is sign-extended; a bad index skips the present, but log_pace still counts it.
    const int64_t index = (int32_t)c->x[2];
    if (w && index >= 0 && index < w->count) {
        const uint64_t texture = reinterpret_cast<uint64_t>(host<nvn_texture>(w->textures[index]));
        nvn_present_fence &f = w->fences[index];
        // With the worker, the ticket is stored now and f.seq is passed by address for the backend
        // to fill. Otherwise only the sequence of the completed submission is kept. acquire later
        // waits on whichever is set.
        if (backend_async())
            f.ticket = backend_queue_present_fenced(texture, &f.seq);
        else
            f.seq = backend_present_fenced_sync(texture);
    }
    log_pace(w);
}

#define WB_(f) NVN_FIELD(nvn_window_builder, f)
#define W_(f) NVN_FIELD(nvn_window, f), in_host<nvn_window>

}  // namespace

extern "C" int nvn_window_texture(const nvn_texture *texture)
{
    if (!texture) return 0;
    // Pairs with the release store in note_window_textures; a linear scan over at most 64 entries.
    const uint32_t n = g_noted_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++)
        if (g_noted[i].texture == texture && g_noted[i].debug_id == texture->debug_id) return 1;
    return 0;
}

// In SetTextures, 16 and 24 match the offsets of texture_count and textures that the header
// asserts.
NVN_HLE_TABLE(g_window_rows) = {
    NVN_ACCESSORS(WindowBuilder, Device, WB_(device)),
    NVN_ROW(WindowBuilder, SetDefaults, builder_defaults),
    NVN_ACCESSORS(WindowBuilder, NativeWindow, WB_(native_window)),
    NVN_ROW(WindowBuilder, SetTextures, (set_fields<uint64_t, 16, 24>)),
    NVN_ROW(WindowBuilder, SetPresentInterval, builder_interval),
    NVN_ACCESSORS(WindowBuilder, NumActiveTextures, WB_(active_count)),
    NVN_ROW(WindowBuilder, GetNumTextures, get_field<WB_(texture_count)>),
    NVN_ROW(WindowBuilder, GetTexture, builder_texture),
    NVN_ROW(WindowBuilder, GetPresentInterval, get_field<WB_(present_interval)>),

    NVN_ROW(Window, Initialize, window_initialize),
    NVN_ROW(Window, Finalize, no_effect),
    NVN_ROW(Window, SetDebugLabel, no_effect),
    NVN_ROW(Window, GetNativeWindow, return_zero),
    NVN_ROW(Window, GetNumTextures, get_field<W_(count)>),
    NVN_ROW(Window, GetNumActiveTextures, get_field<W_(active)>),
    NVN_ROW(Window, GetPresentInterval, get_field<W_(interval)>),
    NVN_ROW(Window, SetNumActiveTextures, set_active),
    NVN_ROW(Window, SetPresentInterval, set_interval),
    NVN_ROW(Window, SetCrop, set_crop),
    NVN_ROW(Window, GetCrop, get_crop),
    NVN_ROW(Window, AcquireTexture, window_acquire),
    NVN_ROW(Queue, AcquireTexture, queue_acquire),
    NVN_ROW(Queue, PresentTexture, queue_present),
};
