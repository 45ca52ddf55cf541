/* The per-present diagnostics of the present path's middle steps: present
 * trace and memory watch, test hitch, the hitch log, present statistics,
 * the interval file and the slow-frame delay. Each keeps its own state and
 * runs only when its switch is on. */
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/diag/diag_sampler.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"

namespace {

// Nanoseconds per millisecond.
constexpr uint64_t kMs = 1000000ull;
// Present gaps above this count as late.
constexpr uint64_t kHitchNs = 25 * kMs;
// Gaps of this length or longer are left out of the running average.
constexpr uint64_t kAverageCapNs = 200 * kMs;
// A late gap is sampled above this multiple of the average and logged above kLogRatio times it.
constexpr double kSampleRatio = 1.35;
constexpr double kLogRatio = 2.0;
// Presents up to this count are never treated as late.
constexpr uint64_t kHitchAfterFrames = 300;
constexpr int kHitchLines = 300;
constexpr int kStatFrames = 120;
constexpr uint64_t kIntervalFlushEvery = 30;
constexpr long kSlowAfterFrames = 2600;
constexpr uint64_t kWatchBytes = 16;

struct hitch_log {
    uint64_t last_ns;
    // Starts near one 60 fps frame, so early gaps are judged before any have been averaged.
    double average_ns = 16700000.0;
    // Same layout as vk_hitch_counters: [0] build wait ns, [1] wait count, then ns and count pairs
    // for cached, linked and whole pipelines, [8] upload bytes.
    uint64_t counters[9];
    int lines;
};

struct present_stats {
    uint64_t prev_ns, min_ns, max_ns, sum_ns;
    // Gaps under 25 ms, from 25 to under 41.7 ms, and 41.7 ms or more.
    uint64_t below, middle, above;
    int count;
};

struct interval_file {
    bool tried;
    FILE *file;
    uint64_t last_ns;
};

hitch_log g_hitch;
present_stats g_stats;
interval_file g_iv;

bool in_range(uint64_t c, long first, long last)
{
    // A last value of 0 switches the range off; otherwise both ends are inclusive.
    return last != 0 && (long)c >= first && (long)c <= last;
}

void watch_line(uint64_t present, const vk_pdiag_config &cfg)
{
    // Reads only when the 16 bytes at the address pass the guest range check.
    if (!vk_exec_guest_range(cfg.watch_address, kWatchBytes, 0)) return;
    float v[4];
    std::memcpy(v, reinterpret_cast<const void *>(cfg.watch_address), sizeof v);
    std::fprintf(stderr, "[watchmem] present %llu: %g %g %g %g%c", (unsigned long long)present, (double)v[0],
                 (double)v[1], (double)v[2], (double)v[3], '\n');
}

void hitch_line(uint64_t present, uint64_t dt, const uint64_t *now)
{
    // The differences against the counters saved at the previous present give this frame's share.
    const uint64_t *was = g_hitch.counters;
    std::fprintf(stderr,
                 "[hitch] frame %llu: %.1f ms | draws waited %.1f ms (%llu) | pipelines cached %llu (%.1f ms) "
                 "linked %llu (%.1f ms) whole %llu (%.1f ms) | upload %.1f MB\n",
                 (unsigned long long)present, (double)dt / 1e6, (double)(now[0] - was[0]) / 1e6,
                 (unsigned long long)(now[1] - was[1]), (unsigned long long)(now[3] - was[3]),
                 (double)(now[2] - was[2]) / 1e6, (unsigned long long)(now[5] - was[5]),
                 (double)(now[4] - was[4]) / 1e6, (unsigned long long)(now[7] - was[7]),
                 (double)(now[6] - was[6]) / 1e6, (double)(now[8] - was[8]) / 1048576.0);
}

uint64_t file_hash(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    // A missing file gives the basis value instead of a hash of its bytes.
    if (!f) return VK_CONFIG_HASH_BASIS;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return vk_config_hash(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void open_intervals(const vk_pdiag_config &cfg)
{
    // Set before opening, so a failed open is not retried on every frame.
    g_iv.tried = true;
    g_iv.file = std::fopen(cfg.intervals.c_str(), "w");
    if (!g_iv.file) {
        std::fprintf(stderr, "[intervals] cannot write %s\n", cfg.intervals.c_str());
        return;
    }
    // The config hash covers the whole ini file's bytes.
    std::fprintf(g_iv.file, "#mode=native-intervals\n#gpu=%s\n#driver=%u\n#config=%016llx\nframe,frame_ms,gpu_ms\n",
                 g_vk.props.deviceName, g_vk.props.driverVersion, (unsigned long long)file_hash(cfg.ini));
}

void stats_restart()
{
    // Keeps the last present time, so the next gap still measures from it; min starts at the
    // largest value so the first gap sets it.
    const uint64_t prev = g_stats.prev_ns;
    g_stats = present_stats{};
    g_stats.prev_ns = prev;
    g_stats.min_ns = ~0ull;
}

}  // namespace

// Rereads the settings, then clears every diagnostic's state and closes the interval file.
void vk_pdiag_reload(void)
{
    vk_pdiag_cfg_reparse();
    g_hitch = hitch_log{};
    g_stats = present_stats{};
    if (g_iv.file) std::fclose(g_iv.file);
    g_iv = interval_file{};
    vk_capture_reset();
    vk_pdiag_tail_reset();
}

extern "C" {

void vk_pdiag_enter(nvn_texture *texture, uint64_t present, uint64_t draws_since_present)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    if (in_range(present, cfg.trace_first, cfg.trace_last)) {
        std::fprintf(stderr, "[present] frame %llu: texture %p (%ux%u), %llu draws since the last present\n",
                     (unsigned long long)present, (void *)texture, texture ? texture->width : 0,
                     texture ? texture->height : 0, (unsigned long long)draws_since_present);
        if (cfg.watch_enable) watch_line(present, cfg);
    }
    // Test hitch: sleeps hitch_ms on each present in its range.
    if (in_range(present, cfg.hitch_first, cfg.hitch_last) && cfg.hitch_ms > 0)
        plat_sleep_until_ns(plat_now_ns() + (uint64_t)cfg.hitch_ms * kMs);
}

void vk_pdiag_hitch(uint64_t present)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    const uint64_t now = plat_now_ns();
    // The first call has no earlier present, so its gap is 0.
    const uint64_t dt = g_hitch.last_ns ? now - g_hitch.last_ns : 0;
    uint64_t counters[9];
    vk_hitch_counters(counters);
    const bool late = dt > kHitchNs && present > kHitchAfterFrames;
    if (late && (double)dt > kSampleRatio * g_hitch.average_ns) diag_hitch_sample((double)dt / 1e6);
    if (late && (double)dt > kLogRatio * g_hitch.average_ns && cfg.log_hitch && g_hitch.lines < kHitchLines) {
        g_hitch.lines++;
        hitch_line(present, dt, counters);
    }
    // Running average weighted 0.95 old and 0.05 new: average 16.7 ms and gap 33.3 ms give about
    // 17.5 ms.
    if (dt > 0 && dt < kAverageCapNs) g_hitch.average_ns = 0.95 * g_hitch.average_ns + 0.05 * (double)dt;
    g_hitch.last_ns = now;
    std::memcpy(g_hitch.counters, counters, sizeof counters);
}

void vk_pdiag_stats(void)
{
    if (!vk_pdiag_cfg().present_stats) return;
    const uint64_t now = plat_now_ns();
    const uint64_t prev = g_stats.prev_ns;
    g_stats.prev_ns = now;
    // The first present only records its time.
    if (!prev) return stats_restart();
    const uint64_t dt = now - prev;
    if (g_stats.count == 0) g_stats.min_ns = ~0ull;
    if (dt < g_stats.min_ns) g_stats.min_ns = dt;
    if (dt > g_stats.max_ns) g_stats.max_ns = dt;
    g_stats.sum_ns += dt;
    const double ms = (double)dt / 1e6;
    (ms < 25.0 ? g_stats.below : ms < 41.7 ? g_stats.middle : g_stats.above)++;
    // Prints every kStatFrames gaps, then starts over.
    if (++g_stats.count < kStatFrames) return;
    std::fprintf(stderr, "[present] 120 frames: min %.1f avg %.1f max %.1f ms | <25 ms %llu, 25-42 %llu, >42 %llu\n",
                 (double)g_stats.min_ns / 1e6, (double)g_stats.sum_ns / kStatFrames / 1e6,
                 (double)g_stats.max_ns / 1e6, (unsigned long long)g_stats.below, (unsigned long long)g_stats.middle,
                 (unsigned long long)g_stats.above);
    stats_restart();
}

void vk_pdiag_interval(uint64_t frame, int flush)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    if (cfg.intervals.empty()) return;
    if (!g_iv.tried) open_intervals(cfg);
    if (!g_iv.file) return;
    const uint64_t now = plat_now_ns();
    // The first row reports 0 ms.
    const double ms = g_iv.last_ns ? (double)(now - g_iv.last_ns) / 1e6 : 0.0;
    g_iv.last_ns = now;
    // The gpu_ms column is always -1 here.
    std::fprintf(g_iv.file, "%llu,%.6f,-1\n", (unsigned long long)frame, ms);
    if (flush || frame % kIntervalFlushEvery == 0) std::fflush(g_iv.file);
}

void vk_pdiag_slow(uint64_t frame)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    // Delays presents only after frame 2600; a slow_until of 0 means the delay has no end.
    if (cfg.slow_ms <= 0 || frame <= (uint64_t)kSlowAfterFrames) return;
    if (cfg.slow_until != 0 && (uint64_t)cfg.slow_until <= frame) return;
    plat_sleep_until_ns(plat_now_ns() + (uint64_t)cfg.slow_ms * kMs);
}

}  // extern "C"
