// Deterministic runs and frame diagnostics: the hand-over of the run right
// between two guest threads (compare BM_PthreadCondWake, a plain
// condition-variable ping-pong), the frame hash of a 1280x720 image
// against a memcpy of the same bytes, and the demo game's frame time
// through the program in deterministic mode against normal mode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_frame_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/svc.h"
#if TAVO_BENCH_PROGRAM
#include "tests/support/test_util.h"
#endif

namespace {

struct hand_over {
    benchmark::State *state;
    std::atomic<int> stop{0};
};

// The measuring thread: every SleepThread(0) gives the run right to the
// partner, which gives it straight back.
void measuring_thread(guest_cpu *cpu)
{
    auto *h = (hand_over *)cpu->x[0];
    for (auto _ : *h->state) bench_svc(cpu, 0x0B, 0);
    h->stop.store(1, std::memory_order_release);
}

void partner_thread(guest_cpu *cpu)
{
    auto *h = (hand_over *)cpu->x[0];
    while (!h->stop.load(std::memory_order_acquire)) bench_svc(cpu, 0x0B, 0);
}

uint32_t start(guest_cpu *cpu, uint64_t entry, hand_over *h)
{
    bench_svc(cpu, 0x08, 0, entry, (uint64_t)(uintptr_t)h, 0x7230000000ull, 44);
    const uint32_t thread = (uint32_t)cpu->x[1];
    bench_svc(cpu, 0x09, thread);
    return thread;
}

void BM_DetRunRightHandOver(benchmark::State &state)
{
    bench_reserve_guest();
    const uint8_t was = g_kdet;
    g_kdet = 1;
    guest_cpu cpu{};
    hand_over h;
    h.state = &state;
    // Both become ready before either runs only when a guest thread starts
    // them; from this host thread the first may already run: either way
    // the pair settles into strict alternation.
    const uint32_t a = start(&cpu, hle_register("bench.det_measure", measuring_thread), &h);
    const uint32_t b = start(&cpu, hle_register("bench.det_partner", partner_thread), &h);
    const uint64_t handles = hle_alloc(8);
    for (uint32_t t : {a, b}) {
        *(uint32_t *)handles = t;
        bench_svc(&cpu, 0x18, 0, handles, 1, ~0ull);
        bench_svc(&cpu, 0x16, t);
    }
    g_kdet = was;
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("per hand-over");
}
BENCHMARK(BM_DetRunRightHandOver)->UseRealTime();

constexpr uint32_t kWidth = 1280, kHeight = 720;

std::vector<uint8_t> test_image()
{
    std::vector<uint8_t> px((size_t)kWidth * kHeight * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 2654435761u >> 24);
    return px;
}

void BM_DiagFrameHash720p(benchmark::State &state)
{
    setenv("TAVO_FRAME_HASH", "/dev/null", 1);
    diag_frame_reset();
    if (!diag_hash_wanted()) {
        state.SkipWithError("cannot write the frame hashes to /dev/null");
        return;
    }
    const std::vector<uint8_t> px = test_image();
    uint64_t frame = 1;
    for (auto _ : state) diag_frame_hash(frame++, px.data(), kWidth, kHeight);
    diag_frame_reset();
    unsetenv("TAVO_FRAME_HASH");
    state.SetBytesProcessed(state.iterations() * (int64_t)px.size());
}
BENCHMARK(BM_DiagFrameHash720p);

void BM_Memcpy720p(benchmark::State &state)
{
    const std::vector<uint8_t> px = test_image();
    std::vector<uint8_t> out(px.size());
    for (auto _ : state) {
        std::memcpy(out.data(), px.data(), px.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)px.size());
}
BENCHMARK(BM_Memcpy720p);

#if TAVO_BENCH_PROGRAM
// One run of the det-frames scenario with n frames; its wall time in
// seconds, or a negative number when it failed.
double det_frames_run(bool deterministic, int frames)
{
    if (!std::getenv("TAVO_PACKAGE_DIR")) setenv("TAVO_PACKAGE_DIR", TAVO_BENCH_PACKAGE_DIR, 1);
    tavo_test::TempDir cwd;
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "det-frames"},
                   {"TAVO_DEMO_FRAMES", std::to_string(frames)},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"SDL_VIDEO_DRIVER", "offscreen"},
                   {"SDL_AUDIO_DRIVER", "dummy"},
                   // A fast display, so that normal mode is not held to 60 frames a second.
                   {"TAVO_VSYNC_HZ", "1000"},
                   // The mode switch is off when it is exactly "0".
                   {"TAVO_DETERMINISTIC", deterministic ? "1" : "0"}};
    const auto t0 = std::chrono::steady_clock::now();
    const tavo_test::RunResult r =
        tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r.exit_code == 0 ? s : -1.0;
}

// The time of one frame: the difference of a long and a short run divided
// by the frames between them, so that start-up and exit drop out.
void BM_DetFramesFrameTime(benchmark::State &state)
{
    const bool deterministic = state.range(0) != 0;
    constexpr int kShort = 20, kLong = 140;
    for (auto _ : state) {
        const double a = det_frames_run(deterministic, kShort), b = det_frames_run(deterministic, kLong);
        if (a < 0 || b < 0) {
            state.SkipWithError("the det-frames run failed");
            return;
        }
        state.SetIterationTime((b - a) / (kLong - kShort));
    }
    state.SetLabel(deterministic ? "per frame, deterministic" : "per frame, normal (1000 Hz display)");
}
BENCHMARK(BM_DetFramesFrameTime)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
