/* The metrics file (TAVO_METRICS): a CSV file of one row per presented
 * frame after "#key=value" header lines that describe the machine and the
 * settings of the run. Rows are buffered (64 KiB) and flushed every 30
 * frames and before a screenshot frame, so that a run ended by a shot keeps
 * them; every exit path flushes the C library's streams as well. */
#include <SDL3/SDL_cpuinfo.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/frame/vk_stats_internal.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint64_t kFlushEvery = 30;
constexpr double kMiB = 1048576.0;

struct totals {
    uint64_t exec_ns, wait_ns, draws, submits, desc_hits, desc_updates, upload, gmem_upload, gmem_readback;
};

struct metrics_state {
    bool decided;
    FILE *file;
    bool have_row;
    uint64_t prev_ns;
    totals prev;
    char buffer[kBufferBytes];
};
metrics_state g_m;

totals read_totals()
{
    vk_exec_stats es;
    vk_exec_stats_read(&es);
    return {vk_totals.exec_ns.load(std::memory_order_relaxed),
            vk_totals.wait_b_ns.load(std::memory_order_relaxed),
            es.draws,
            vk_totals.submissions.load(std::memory_order_relaxed),
            es.desc_hits,
            es.desc_updates,
            vk_totals.upload_bytes_metrics.load(std::memory_order_relaxed),
            es.gmem_upload,
            es.gmem_readback};
}

void write_header(FILE *f)
{
    const settings_block &s = g_settings;
    std::fprintf(f, "#gpu=%s\n#driver=%u\n#api=%u\n#preset=%d\n#resolution=%d\n#fps=%d\n#upscaler=%d\n#effects_off=%u\n",
                 g_vk.props.deviceName, g_vk.props.driverVersion, g_vk.api, (int)s.gpu_preset, (int)s.resolution,
                 (int)s.fps, (int)s.upscaler, s.effects_off);
    std::fprintf(f,
                 "#output=%ux%u\n#dynamic=%d:%d\n#aa=%d\n#dof_off=%d\n#game_blur=%d\n#upscale_quality=%d\n"
                 "#frame_gen=%d\n#cutscenes=%d\n#vsync=%d\n#low_memory=%d\n#ram_mib=%d\n#logical_cpus=%d\n",
                 g_vk.sc_width, g_vk.sc_height, (int)s.dynamic_min_height, s.dynamic_max_height, s.antialias,
                 s.depth_of_field, s.game_blur, (int)s.upscale_quality, s.frame_gen, s.cutscenes, s.vsync,
                 s.low_memory, SDL_GetSystemRAM(), SDL_GetNumLogicalCPUCores());
    std::fputs("frame,frame_ms,gpu_ms,exec_ms,wait_ms,present_ms,draws,submits,descriptor_hits,descriptor_updates,"
               "upload_mib,gmem_upload_mib,gmem_readback_mib,compile_jobs\n",
               f);
}

// The first call decides: an unset or empty name, or a file that cannot be
// written, leaves metrics off for the rest of the run.
bool open_once()
{
    if (g_m.decided) return g_m.file != nullptr;
    g_m.decided = true;
    const char *path = std::getenv("TAVO_METRICS");
    if (!path || !*path) return false;
    g_m.file = std::fopen(path, "w");
    if (!g_m.file) {
        std::fprintf(stderr, "[metrics] cannot write %s\n", path);
        return false;
    }
    std::setvbuf(g_m.file, g_m.buffer, _IOFBF, sizeof g_m.buffer);
    write_header(g_m.file);
    return true;
}

double ms(uint64_t ns) { return (double)ns / 1e6; }
double mib(uint64_t bytes) { return (double)bytes / kMiB; }
unsigned long long ull(uint64_t v) { return (unsigned long long)v; }

}  // namespace

void vk_metrics_reset(void)
{
    if (g_m.file) std::fclose(g_m.file);
    g_m.file = nullptr;
    g_m.decided = false;
    g_m.have_row = false;
    g_m.prev = totals{};
}

extern "C" void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns)
{
    if (!open_once()) return;
    vk_exec_stats es;
    vk_exec_stats_read(&es);
    const totals now = read_totals();
    // The first row counts from the start of the run.
    const totals &was = g_m.prev;
    const double frame_ms = g_m.have_row ? ms(now_ns - g_m.prev_ns) : 0.0;
    std::fprintf(g_m.file, "%llu,%.4f,%.4f,%.4f,%.4f,%.4f,%llu,%llu,%llu,%llu,%.4f,%.4f,%.4f,%d\n", ull(frame),
                 frame_ms, vk_native_gpu_ms(), ms(now.exec_ns - was.exec_ns), ms(now.wait_ns - was.wait_ns),
                 ms(present_ns), ull(now.draws - was.draws), ull(now.submits - was.submits),
                 ull(now.desc_hits - was.desc_hits), ull(now.desc_updates - was.desc_updates),
                 mib(now.upload - was.upload), mib(now.gmem_upload - was.gmem_upload),
                 mib(now.gmem_readback - was.gmem_readback),
                 es.build_queued + es.build_busy + es.translations_queued);
    g_m.have_row = true;
    g_m.prev = now;
    g_m.prev_ns = now_ns;
    if (frame % kFlushEvery == 0 || diag_shot_path(frame + 1)) std::fflush(g_m.file);
}
