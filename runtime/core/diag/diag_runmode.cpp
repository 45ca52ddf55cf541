/*
 * Provides the run-mode switches, the run clock, the random source and the report for
 * unimplemented calls behind the C interface of diag_runmode.h. Each switch reads its environment
 * variable once and caches 0 or 1 in an atomic. The clock and the random source keep their state
 * in process-wide atomics, so callers on every thread advance one shared sequence.
 * diag_runmode_reset puts all of this state back to its start values, so the next call reads the
 * environment again.
 */
#include "runtime/core/diag/diag_runmode.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"

namespace {

// Added to the random state on each deterministic draw; it is also the state's start value.
constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t k_clock_start = 1000000000ull;
constexpr uint64_t k_frame_ns = 33333333ull;
constexpr uint64_t k_clock_step = 1000ull;

// -1: not read yet. A race between two first readers only repeats the read.
std::atomic<int> g_det{-1};
std::atomic<int> g_strict{-1};

std::atomic<uint64_t> g_frame{0};
std::atomic<uint64_t> g_clock_last{0};
std::atomic<uint64_t> g_random_state{k_golden};

bool read_switch(std::atomic<int> &cached, const char *name)
{
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        // Every value counts as on except a missing one, an empty one or exactly "0". Relaxed
        // order is enough because every reader computes the same answer.
        v = diag_mode_value(std::getenv(name)) ? 1 : 0;
        cached.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

uint64_t splitmix_mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t system_random32()
{
    uint32_t v = 0;
    size_t got = 0;
    // Loops until all 4 bytes have arrived. A short read continues where it stopped, an
    // interrupted call is retried, and any other failure stops the run.
    while (got < sizeof v) {
        ssize_t n = getrandom(reinterpret_cast<char *>(&v) + got, sizeof v - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            rt_fatal("FATAL: the system random source failed (%d)\n", errno);
        }
    }
    return v;
}

}  // namespace

extern "C" {

bool diag_mode_value(const char *value) { return value && *value && std::strcmp(value, "0") != 0; }

bool diag_deterministic(void) { return read_switch(g_det, "TAVO_DETERMINISTIC"); }

bool diag_strict(void) { return read_switch(g_strict, "TAVO_STRICT"); }

uint64_t diag_frame(void) { return g_frame.load(std::memory_order_relaxed); }

void diag_frame_store(uint64_t frame) { g_frame.store(frame, std::memory_order_relaxed); }

uint64_t diag_now_ns(void)
{
    if (kernel_det()) return kernel_vnow(1);
    // Frame 3 gives 3 * 33333333 + 1000000000 = 1099999999 ns.
    const uint64_t by_frame = diag_frame() * k_frame_ns + k_clock_start;
    uint64_t last = g_clock_last.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t next = last + k_clock_step;
        if (by_frame > next) next = by_frame;
        // On failure compare_exchange_weak reloads last, so a racing caller retries from the newer
        // value. Each value returned is therefore at least 1000 above the one returned before it.
        if (g_clock_last.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
}

uint64_t diag_random64(void)
{
    // fetch_add returns the old state, and adding the step again gives the new state. The first
    // draw therefore mixes 2 * k_golden, exactly as it does in every run.
    if (diag_deterministic())
        return splitmix_mix(g_random_state.fetch_add(k_golden, std::memory_order_relaxed) + k_golden);
    uint64_t hi = system_random32();
    uint64_t lo = system_random32();
    return hi << 32 | lo;
}

void diag_unimplemented(const char *kind, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 255 characters are cut short.
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The call is counted before the message is printed, so strict mode still records it before
    // the run stops.
    diag_hle_hit(kind, msg);
    std::fprintf(stderr, "[unimplemented] %s %s\n", kind, msg);
    if (diag_strict()) {
        rt_fatal("STRICT MODE: stopping at %s %s\n", kind, msg);
    }
}

void diag_runmode_reset(void)
{
    g_det.store(-1);
    g_strict.store(-1);
    g_frame.store(0);
    g_clock_last.store(0);
    g_random_state.store(k_golden);
}

}  // extern "C"
