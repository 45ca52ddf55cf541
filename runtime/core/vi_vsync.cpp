/* The vsync tick: its period and the timing of each tick. */
#include "runtime/core/vi_vsync.h"

#include <cerrno>
#include <cstdlib>

extern "C" {

uint64_t g_vsync_count;

// A missing string, one without leading digits, or a rate below 30 gives VI_VSYNC_DEFAULT_NS;
// otherwise the period is one second divided by the rate, so "60" gives 16666666 ns, and a rate
// above 1e9 would divide to 0, so it becomes 1.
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

// A tick more than four periods behind restarts from now instead of bursting through the missed
// ticks: t=0, period=16, now=80 returns 80 with late_ns 64.
uint64_t vi_vsync_step(uint64_t t, uint64_t period, uint64_t now, uint64_t *late_ns)
{
    const uint64_t target = t + period;
    *late_ns = 0;
    if (now > t + 4 * period) {
        *late_ns = now - target;
        return now;
    }
    return target;
}

}  // extern "C"
