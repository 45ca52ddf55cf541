/* The frame pacer: separates the presenting thread's busy time from the
 * time it spent blocked (kernel waits, the render worker's wait for jobs)
 * and, when the game's frames keep needing more than a 60 fps budget, puts
 * the game into its own 30 fps mode (its timestamp reports then read at
 * least 20 ms apart) until two seconds of headroom show it can go back. */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/exec/vk_timing_internal.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kGapNs = 100 * kMs;
constexpr double kBudgetMs = 16.2;
constexpr double kHeadroomMs = 13.0;
constexpr double kAverageStep = 0.05;
constexpr int kEnterOver = 11;   // more than this many of the last 60
constexpr int kHeadroomOver = 3; // fewer than this many of the last 60
constexpr int kLeaveRun = 119;   // more than this many frames with headroom

vk_pacer g_pacer;
std::atomic<int> g_thirty{0};
std::atomic<uint64_t> g_over{0};

struct pace_switches {
    bool on, log;
};

// TAVO_FPS_INTERVAL belongs to the frame limiter: when it is set, the
// limiter paces and this pacer stays out unless asked for.
pace_switches read_switches()
{
    pace_switches r{};
    const char *v = std::getenv("TOLVENAR_PACE");
    if (v)
        r.on = std::strtol(v, nullptr, 10) != 0;
    else
        r.on = g_settings.fps == 30 && std::getenv("TAVO_FPS_INTERVAL") == nullptr;
    r.log = std::getenv("TOLVENAR_LOG_PACE") != nullptr;
    return r;
}

bool g_switches_read;
pace_switches g_switches;

const pace_switches &switches()
{
    if (!g_switches_read) {
        g_switches = read_switches();
        g_switches_read = true;
    }
    return g_switches;
}

void push_over(vk_pacer *p, bool over)
{
    p->sum += (int)over - p->over[p->pos];
    p->over[p->pos] = over;
    p->pos = (p->pos + 1) % VK_PACE_WINDOW;
}

vk_pace_event thirty_mode(vk_pacer *p)
{
    if (p->average_ms < kHeadroomMs && p->sum < kHeadroomOver)
        p->headroom++;
    else
        p->headroom = 0;
    if (p->headroom <= kLeaveRun) return VK_PACE_MEASURED;
    p->thirty = false;
    p->headroom = 0;
    for (uint8_t &o : p->over) o = 0;
    p->sum = 0;
    std::fprintf(stderr, "[pace] 2 s with headroom: back to the game's own choice\n");
    return VK_PACE_LEAVE;
}

}  // namespace

vk_pace_event vk_pace_step(vk_pacer *p, uint64_t now_ns, uint64_t blocked_ns, int pacing_on, int log, int *over)
{
    *over = 0;
    const uint64_t period = now_ns - p->prev_ns;
    const uint64_t blocked = blocked_ns - p->prev_blocked;
    const bool first = !p->started;
    p->started = true;
    p->prev_ns = now_ns;
    p->prev_blocked = blocked_ns;
    if (first || period > kGapNs) return VK_PACE_SKIP;

    const double busy = period > blocked ? (double)(period - blocked) / 1e6 : 0.0;
    p->average_ms = p->have_average ? p->average_ms + kAverageStep * (busy - p->average_ms) : busy;
    p->have_average = true;
    if (log)
        std::fprintf(stderr, "[pace] period %.2f blocked %.2f busy %.2f ms\n", (double)period / 1e6,
                     (double)blocked / 1e6, busy);
    *over = busy > kBudgetMs;
    push_over(p, *over);
    if (!pacing_on) return VK_PACE_MEASURED;
    vk_pace_event ev = VK_PACE_MEASURED;
    if (!p->thirty && p->sum > kEnterOver) {
        p->thirty = true;
        p->headroom = 0;
        std::fprintf(stderr,
                     "[pace] frames don't fit 60 fps (%d of the last 60 over 16.2 ms busy): the game's 30 fps mode\n",
                     p->sum);
        ev = VK_PACE_ENTER;
    }
    if (p->thirty && thirty_mode(p) == VK_PACE_LEAVE) ev = VK_PACE_LEAVE;
    return ev;
}

vk_pacer *vk_pacer_global(void) { return &g_pacer; }

void vk_pace_thirty_sync(void) { g_thirty.store(g_pacer.thirty ? 1 : 0); }

void vk_pace_reload(void)
{
    g_switches_read = false;
    g_pacer = vk_pacer{};
    vk_pace_thirty_sync();
}

extern "C" {

void vk_pace_frame(void)
{
    if (diag_deterministic()) return;
    const pace_switches &sw = switches();
    int over = 0;
    vk_pace_step(&g_pacer, plat_now_ns(), g_blocked_ns, sw.on, sw.log, &over);
    if (over) g_over.fetch_add(1, std::memory_order_relaxed);
    vk_pace_thirty_sync();
}

int vk_pace_thirty(void) { return g_thirty.load(std::memory_order_relaxed); }

uint64_t vk_pace_over_take(void) { return g_over.exchange(0, std::memory_order_relaxed); }

}  // extern "C"
