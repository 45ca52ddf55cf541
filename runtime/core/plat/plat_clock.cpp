/* The one monotonic nanosecond clock and the precise sleep.
 *
 * The system counter here is CLOCK_MONOTONIC (a nanosecond count, frequency
 * 10^9). When reading it is slow and the processor's time-stamp counter is
 * invariant, the time-stamp counter is used instead, calibrated against the
 * system counter and recalibrated three times as the process ages. */
#include <atomic>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <x86intrin.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_clock.h"

namespace {

std::atomic<int> g_mode{-1};  // -1 not chosen, 0 system counter, 1 time-stamp counter
std::atomic_flag g_choice_lock = ATOMIC_FLAG_INIT;
constexpr uint64_t kFrequency = 1000000000ull;

// Time-stamp conversion, read under the sequence word.
std::atomic<uint32_t> g_seq{0};
std::atomic<uint64_t> g_base_tsc, g_base_ns, g_ratio;
uint64_t g_cal_tsc, g_cal_ns;  // first calibration, never changed afterwards
std::atomic<uint64_t> g_next_recal{UINT64_MAX};
std::atomic<int> g_recal_count{0};
std::atomic_flag g_recal_lock = ATOMIC_FLAG_INIT;

uint64_t read_counter()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The system counter already counts nanoseconds: converting at 10^9 is the identity.
uint64_t counter_ns() { return read_counter(); }

bool tsc_invariant()
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
    __cpuid(0x80000007u, a, b, c, d);
    return (d >> 8) & 1;
}

uint64_t tsc_read_ns()
{
    uint64_t t;
    for (;;) {
        uint32_t s0 = g_seq.load(std::memory_order_acquire);
        if (s0 & 1) {
            __builtin_ia32_pause();
            continue;
        }
        uint64_t tsc = __rdtsc();
        // Acquire loads keep the re-read of the sequence word after them.
        uint64_t bt = g_base_tsc.load(std::memory_order_acquire);
        uint64_t bn = g_base_ns.load(std::memory_order_acquire);
        uint64_t r = g_ratio.load(std::memory_order_acquire);
        if (g_seq.load(std::memory_order_relaxed) != s0) continue;
        t = plat_tsc_to_ns(tsc, bt, bn, r);
        break;
    }
    if (t >= g_next_recal.load(std::memory_order_relaxed) && g_recal_count.load(std::memory_order_relaxed) < 3) {
        if (!g_recal_lock.test_and_set(std::memory_order_acquire)) {
            if (t >= g_next_recal.load(std::memory_order_relaxed) && g_recal_count.load(std::memory_order_relaxed) < 3) {
                uint64_t now = counter_ns(), s = __rdtsc();
                uint64_t ratio = plat_tsc_ratio(now - g_cal_ns, s - g_cal_tsc);
                g_seq.fetch_add(1, std::memory_order_acq_rel);
                uint64_t bt = g_base_tsc.load(std::memory_order_relaxed);
                uint64_t bn = g_base_ns.load(std::memory_order_relaxed);
                g_base_ns.store(plat_tsc_to_ns(s, bt, bn, g_ratio.load(std::memory_order_relaxed)), std::memory_order_release);
                g_base_tsc.store(s, std::memory_order_release);
                g_ratio.store(ratio, std::memory_order_release);
                g_seq.fetch_add(1, std::memory_order_release);
                int n = g_recal_count.fetch_add(1, std::memory_order_relaxed);
                g_next_recal.store(plat_next_recalibration(g_cal_ns, n), std::memory_order_relaxed);
            }
            g_recal_lock.clear(std::memory_order_release);
        }
    }
    return t;
}

void choose()
{
    const char *want = getenv("TAVO_CLOCK");
    uint64_t first = read_counter();
    for (int i = 0; i < 199; i++) (void)read_counter();
    uint64_t last = read_counter();
    double cost = (double)plat_counter_to_ns(last - first, kFrequency) / 200.0;
    bool inv = tsc_invariant();
    bool use_tsc = plat_clock_use_tsc(want, inv, cost);
    if (use_tsc) {
        uint64_t t0 = counter_ns(), s0 = __rdtsc();
        struct timespec d = {0, 20 * 1000000};
        while (nanosleep(&d, &d) != 0) {}
        uint64_t t1 = counter_ns(), s1 = __rdtsc();
        g_ratio.store(plat_tsc_ratio(t1 - t0, s1 - s0));
        g_base_tsc.store(s1);
        g_base_ns.store(t1);
        g_cal_tsc = s1;
        g_cal_ns = t1;
        g_next_recal.store(t1 + 2000000000ull);
        g_recal_count.store(0);
    }
    std::fprintf(stderr, "[clock] QPC read %.0f ns, invariant TSC %s: using %s\n", cost, inv ? "yes" : "no",
                 use_tsc ? "the TSC" : "QPC");
    g_mode.store(use_tsc ? 1 : 0, std::memory_order_release);
}

}  // namespace

extern "C" {

uint64_t plat_counter_to_ns(uint64_t count, uint64_t freq)
{
    if (freq == 0) return 0;
    if (freq <= 18000000000ull) return (count / freq) * 1000000000ull + ((count % freq) * 1000000000ull) / freq;
    return (uint64_t)(((unsigned __int128)count * 1000000000ull) / freq);
}

uint64_t plat_tsc_ratio(uint64_t ns_span, uint64_t tsc_span)
{
    if (tsc_span == 0) tsc_span = 1;
    return (uint64_t)(((unsigned __int128)ns_span << 32) / tsc_span);
}

uint64_t plat_tsc_to_ns(uint64_t tsc, uint64_t base_tsc, uint64_t base_ns, uint64_t ratio)
{
    return base_ns + (uint64_t)(((unsigned __int128)(tsc - base_tsc) * ratio) >> 32);
}

uint64_t plat_next_recalibration(uint64_t cal_ns, int done_before)
{
    // After the first recalibration the next is 30 s past the first
    // calibration, after the second 600 s, after the third never.
    if (done_before == 0) return cal_ns + 30000000000ull;
    if (done_before == 1) return cal_ns + 600000000000ull;
    return UINT64_MAX;
}

bool plat_clock_use_tsc(const char *clock_env, bool invariant, double read_cost_ns)
{
    if (!invariant) return false;
    if (clock_env && std::strcmp(clock_env, "tsc") == 0) return true;
    if (clock_env && std::strcmp(clock_env, "qpc") == 0) return false;
    return read_cost_ns > 250.0;
}

int plat_clock_mode(void) { return g_mode.load(std::memory_order_acquire); }

void plat_clock_recalibrate_soon(void) { g_next_recal.store(0, std::memory_order_relaxed); }

int plat_clock_recalibrations(void) { return g_recal_count.load(std::memory_order_relaxed); }

uint64_t plat_now_ns(void)
{
    int mode = g_mode.load(std::memory_order_acquire);
    if (__builtin_expect(mode < 0, 0)) {
        if (!g_choice_lock.test_and_set(std::memory_order_acquire)) {
            choose();
        } else {
            while (g_mode.load(std::memory_order_acquire) < 0) __builtin_ia32_pause();
        }
        mode = g_mode.load(std::memory_order_acquire);
    }
    return mode == 1 ? tsc_read_ns() : counter_ns();
}

uint64_t plat_sleep_until_ns(uint64_t target)
{
    // The system counter is the clock the kernel sleeps on, so an absolute
    // sleep needs no timer object: it ends 100 us early and we spin the rest.
    uint64_t now = plat_now_ns();
    while (now < target) {
        uint64_t left = target - now;
        if (left < 200000) {
            __builtin_ia32_pause();
        } else {
            struct timespec d;
            uint64_t nap = left - 100000;
            d.tv_sec = (time_t)(nap / 1000000000ull);
            d.tv_nsec = (long)(nap % 1000000000ull);
            clock_nanosleep(CLOCK_MONOTONIC, 0, &d, nullptr);
        }
        now = plat_now_ns();
    }
    return now;
}

}  // extern "C"
