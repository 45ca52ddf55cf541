// Diagnostics: the function profiler's hook against the plain atomic add it
// is built around, and a busy loop over 16 spinning threads with the
// sampling profiler at 1000 Hz against without it (the sampler's own CPU
// time is reported as a share of one core; the aim is under 3 %).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "runtime/core/diag/diag_fnprof.h"
#include "runtime/core/diag/diag_fnprof_internal.h"
#include "runtime/core/diag/diag_sampler.h"
#include "runtime/core/diag/diag_sampler_internal.h"
#include "runtime/core/plat/plat.h"

namespace {

// Must be a power of two: the loops wrap i with & (kFunctions - 1), so 255 is followed by 256 &
// 255 = 0.
constexpr int kFunctions = 256;

// Addresses 0x40 apart, one per function, so the hits cycle through 256 different functions.
uint64_t function_address(int i) { return 0x7100000000ull + (uint64_t)i * 0x40; }

void BM_FnprofHit(benchmark::State &state)
{
    setenv("TOLVENAR_FNPROF", "1:1000000000", 1);
    fnprof_reset();
    fnprof_frame(1);
    int i = 0;
    for (auto _ : state) {
        fnprof_hit(function_address(i), 0x7100000004ull, 0);
        i = (i + 1) & (kFunctions - 1);
    }
    fnprof_reset();
    unsetenv("TOLVENAR_FNPROF");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per guest function entry");
}
// ThreadRange runs it on 1, 2, 4 and 8 threads, so contention on shared counts shows in the time
// per hit.
BENCHMARK(BM_FnprofHit)->ThreadRange(1, 8);

void BM_AtomicAddPeer(benchmark::State &state)
{
    // Static, so every benchmark thread adds into the same array; the counters are 4 entries, or
    // 32 bytes, apart.
    static uint64_t counts[kFunctions * 4];
    int i = 0;
    for (auto _ : state) {
        __atomic_fetch_add(&counts[i * 4], 1, __ATOMIC_RELAXED);
        i = (i + 1) & (kFunctions - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per plain atomic add");
}
BENCHMARK(BM_AtomicAddPeer)->ThreadRange(1, 8);

uint64_t thread_cpu_ns(pid_t tid)
{
    // The clock id is built from the thread id; when clock_gettime rejects it, 0 is returned.
    const clockid_t clock = (clockid_t)((~(unsigned)tid << 3) | 6);
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Scans this process's threads for one named "sampler"; 0 when none is found, and with several,
// the last one listed wins.
pid_t sampler_tid()
{
    pid_t found = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string comm = "/proc/self/task/" + std::string(e->d_name) + "/comm";
            char name[32] = "";
            if (FILE *f = fopen(comm.c_str(), "r")) {
                if (!fgets(name, sizeof name, f)) name[0] = 0;
                fclose(f);
            }
            // fgets keeps the newline that ends the comm file.
            if (std::string(name) == "sampler\n") found = (pid_t)atoi(e->d_name);
        }
        closedir(d);
    }
    return found;
}

void BM_BusyLoop16Threads(benchmark::State &state)
{
    const bool sampled = state.range(0) != 0;
    std::atomic<int> stop{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 16; i++)
        spinners.emplace_back([&stop] {
            volatile uint64_t x = 1;
            while (!stop.load(std::memory_order_relaxed)) x = x * 3 + 1;
        });
    diag_sampler_reset();
    pid_t tid = 0;
    uint64_t cpu0 = 0, wall0 = 0;
    if (sampled) {
        setenv("TAVO_SAMPLE", "1:2", 1);
        setenv("TAVO_SAMPLE_OUT", "/dev/null", 1);
        diag_sampler_frame(1);
        while (diag_sampler_ticks() == 0) std::this_thread::yield();
        tid = sampler_tid();
        cpu0 = thread_cpu_ns(tid);
        wall0 = plat_now_ns();
    }
    uint64_t x = 1;
    for (auto _ : state) {
        for (int i = 0; i < 100000; i++) x = x * 6364136223846793005ull + 1;
        benchmark::DoNotOptimize(x);
    }
    if (sampled) {
        // Sampler CPU time over wall time, in percent of one core: 20 ms of CPU over 1 s of wall
        // time gives 2.0.
        const double share = 100.0 * (double)(thread_cpu_ns(tid) - cpu0) / (double)(plat_now_ns() - wall0);
        state.counters["sampler_core_pct"] = share;
        diag_sampler_frame(2);
        diag_sampler_stop();
        unsetenv("TAVO_SAMPLE");
        unsetenv("TAVO_SAMPLE_OUT");
    }
    diag_sampler_reset();
    // The spinners stop only after the sampler is torn down, so they load the machine for the
    // whole measured span.
    stop = 1;
    for (std::thread &t : spinners) t.join();
    state.SetItemsProcessed(state.iterations() * 100000);
    state.SetLabel(sampled ? "sampler at 1000 Hz" : "no sampler");
}
// Arg 0 runs without the sampler and 1 with it; real time is reported, so slowdowns caused by the
// spinners and the sampler show.
BENCHMARK(BM_BusyLoop16Threads)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
