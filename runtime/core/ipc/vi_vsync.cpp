/* The vsync event and its tick: a host thread at a fixed rate, or in
 * deterministic mode a virtual timer, so that vsync is part of the
 * reproducible schedule. */
#include "runtime/core/ipc/vi_vsync.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"

extern "C" {
// Ticks since start, raised by one relaxed atomic add per tick, so readers on other threads see a
// count that never goes back.
uint64_t g_vsync_count;
}

namespace {

// Guards the event and its handles.
constinit std::mutex g_vsync_lock;
// Made once by the first vi_vsync_open and never freed or cleared; a reset keeps it and its tick
// running.
kernel_event *g_vsync_event;
uint32_t g_vsync_writable;
// Atomic so that vi_vsync_handle can read it without g_vsync_lock; its release stores pair with
// the acquire load there.
std::atomic<uint32_t> g_vsync_readable{0};
// Counts every late tick of the whole run; only the first VI_VSYNC_LATE_REPORTS (20) are printed.
std::atomic<uint32_t> g_late_ticks{0};

// The caller holds g_klock, as kernel_signal requires.
void tick(kernel_event *ev)
{
    __atomic_add_fetch(&g_vsync_count, 1, __ATOMIC_RELAXED);
    kernel_signal(&ev->hdr);
}

// Runs detached for the life of the process. t is the time of the last tick, and the period is
// read again on each pass, so a change of TAVO_VSYNC_HZ takes effect at the next tick.
void vsync_thread(kernel_event *ev)
{
    plat_thread_name("vsync");
    plat_thread_realtime();
    uint64_t t = plat_now_ns();
    for (;;) {
        const uint64_t period = vi_vsync_period_ns();
        plat_sleep_until_ns(t + period);
        uint64_t late = 0;
        t = vi_vsync_step(t, period, plat_now_ns(), &late);
        // fetch_add returns the count before this tick, so the reports stop after counts 0 to 19.
        if (late && g_late_ticks.fetch_add(1, std::memory_order_relaxed) < VI_VSYNC_LATE_REPORTS)
            std::fprintf(stderr, "[vi] vsync timer late by %llums (host throttling?)\n",
                         (unsigned long long)(late / 1000000));
        pthread_mutex_lock(&g_klock);
        tick(ev);
        pthread_mutex_unlock(&g_klock);
    }
}

}  // namespace

extern "C" {

// Only the leading digits count: "144" gives 1000000000 / 144 = 6944444 ns and "75x" gives 75 Hz.
// "29", "-5" and "" fall back to the 60 Hz default; a rate above 10^9 divides to 0 and is raised
// to 1.
uint64_t vi_vsync_period_from(const char *hz)
{
    if (!hz) return VI_VSYNC_DEFAULT_NS;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(hz, &end, 10);
    if (end == hz || v < 30) return VI_VSYNC_DEFAULT_NS;
    const uint64_t period = 1000000000ull / (uint64_t)v;
    return period ? period : 1;
}

uint64_t vi_vsync_period_ns(void) { return vi_vsync_period_from(std::getenv("TAVO_VSYNC_HZ")); }

uint64_t vi_vsync_step(uint64_t t, uint64_t period, uint64_t now, uint64_t *late_ns)
{
    const uint64_t target = t + period;
    *late_ns = 0;
    // Measured from t, not from the target: with a 16666667 ns period and t = 0, waking at 80 ms
    // is late by 80 - 16.67 = 63.33 ms, and the next tick is then measured from 80 ms.
    if (now > t + 4 * period) {
        *late_ns = now - target;
        return now;
    }
    return target;
}

uint32_t vi_vsync_handle(void) { return g_vsync_readable.load(std::memory_order_acquire); }

uint32_t vi_vsync_open(void)
{
    std::lock_guard<std::mutex> guard(g_vsync_lock);
    // The first call makes the pair and starts the tick. kernel_timer_at needs g_klock, so the
    // lock is held around the first virtual timer.
    if (!g_vsync_event) {
        uint32_t w = 0, r = 0;
        kernel_event *ev = kernel_create_event_pair(&w, &r);
        g_vsync_event = ev;
        g_vsync_writable = w;
        g_vsync_readable.store(r, std::memory_order_release);
        if (kernel_det()) {
            pthread_mutex_lock(&g_klock);
            kernel_timer_at(kernel_vnow(0) + vi_vsync_period_ns(), vi_vsync_timer_fire, ev);
            pthread_mutex_unlock(&g_klock);
        } else {
            std::thread(vsync_thread, ev).detach();
        }
    } else if (g_vsync_readable.load(std::memory_order_relaxed) == 0) {
        // After a reset the event and its tick stay; only the handles are new.
        g_vsync_writable = kernel_new_handle(&g_vsync_event->hdr);
        // The release store publishes the new handle to vi_vsync_handle only after the slot is
        // filled.
        g_vsync_readable.store(kernel_new_handle(&g_vsync_event->hdr), std::memory_order_release);
    }
    return g_vsync_readable.load(std::memory_order_relaxed);
}

void vi_vsync_forget_handles(void)
{
    std::lock_guard<std::mutex> guard(g_vsync_lock);
    g_vsync_writable = 0;
    g_vsync_readable.store(0, std::memory_order_release);
}

// Runs with g_klock held, which both tick and the rescheduling call need; each firing queues the
// next one a full period after the current virtual time.
void vi_vsync_timer_fire(void *event)
{
    auto *ev = static_cast<kernel_event *>(event);
    tick(ev);
    kernel_timer_at(kernel_vnow(0) + vi_vsync_period_ns(), vi_vsync_timer_fire, ev);
}

}  // extern "C"
