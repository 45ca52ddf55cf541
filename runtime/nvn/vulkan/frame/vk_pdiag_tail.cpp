/* The last step of a present: screenshots of the presented texture by frame
 * number, debug-frame windows, GPU-profile triggers, and the periodic FPS
 * report with the statistics text, the FPS in the window title and the
 * pipeline-cache auto-save check. A run ended by a screenshot flushes every
 * open stream first (metrics rows, interval lines and recorder files are
 * buffered) and then ends at once. */
#include <SDL3/SDL_video.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/game/present_hooks.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/services/input.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;
// A profile triggers after more than this many consecutive presents that each came over a second
// after the one before.
constexpr int kSlowStreak = 3;
// Cap on slow-triggered profiles until vk_pdiag_tail_reset.
constexpr int kSlowProfiles = 4;
const char kFramesDir[] = "build/frames";

// Everything the last step keeps between presents; zero means "not yet" for each timestamp and for
// debug_start.
struct tail_state {
    // Index of the next entry of cfg.shot_at still to be taken.
    size_t shot_cursor;
    bool have_window;
    uint64_t debug_start;
    uint64_t last_present_ns;
    int slow_streak, slow_profiles;
    uint64_t start_ns, report_ns, last_ns, frames;
    double max_gap_ms;
    std::string title;
};
tail_state g_t;

// An existing folder is fine; any other failure is printed and the screenshot is still attempted.
void make_dir(const char *path)
{
    if (mkdir(path, 0777) != 0 && errno != EEXIST)
        std::fprintf(stderr, "[vk] cannot create %s: %s\n", path, std::strerror(errno));
}

void save_shot(nvn_texture *texture, const char *dir, uint64_t frame)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/frame_%05llu.png", dir, (unsigned long long)frame);
    make_dir("build");
    // "build" is made first, so "build/frames" has its parent.
    if (std::strcmp(dir, "build") != 0) make_dir(dir);
    // A null texture is passed on as a null backend, which the saver reports as skipped.
    renderer_save_texture_tex(texture ? texture->backend : nullptr, path);
}

// _exit skips atexit handlers and stream cleanup, so metrics and every stdio buffer are flushed by
// hand first.
[[noreturn]] void end_after_shot()
{
    diag_frame_flush();
    std::fflush(nullptr);
    _exit(0);
}

void shots(nvn_texture *texture, uint64_t frame, const vk_pdiag_config &cfg)
{
    const std::vector<uint64_t> &at = cfg.shot_at;
    while (g_t.shot_cursor < at.size() && at[g_t.shot_cursor] < frame) g_t.shot_cursor++;
    if (g_t.shot_cursor < at.size() && at[g_t.shot_cursor] == frame) {
        g_t.shot_cursor++;
        save_shot(texture, kFramesDir, frame);
    }
    // With every=100 and from=0, frames divisible by 100 go to "build" and the run can end at the
    // first of them; with from=300, shots start at frame 300 and go to build/frames.
    if (cfg.shot_every <= 0 || frame % (uint64_t)cfg.shot_every != 0 || (long)frame < cfg.shot_from) return;
    save_shot(texture, cfg.shot_from != 0 ? kFramesDir : "build", frame);
    if (cfg.exit_after_shot && cfg.shot_from == 0) end_after_shot();
}

void debug_frames(uint64_t frame, const vk_pdiag_config &cfg)
{
    // A request set elsewhere opens a window at the next frame and from then on overrides
    // TOLVENAR_DEBUG_FRAME.
    if (__atomic_exchange_n(&g_debug_frame_request, 0, __ATOMIC_SEQ_CST)) g_t.debug_start = frame + 1;
    const uint64_t start = g_t.debug_start ? g_t.debug_start : (uint64_t)(cfg.debug_start > 0 ? cfg.debug_start : 0);
    // Start 100 with length 3 marks frames 100, 101 and 102.
    const bool on = start != 0 && frame >= start && frame < start + (uint64_t)cfg.debug_len;
    __atomic_store_n(&g_debug_frame, on ? 1 : 0, __ATOMIC_RELAXED);
    if (on) std::fprintf(stderr, "===== debug frame %llu =====\n", (unsigned long long)frame);
}

void profile_triggers(uint64_t frame, uint64_t now, const vk_pdiag_config &cfg)
{
    // A profile armed on one call is reported on the next, since this check runs before the arming
    // below.
    if (g_gpuprof_frame == 1) {
        g_gpuprof_frame = 0;
        vk_gpuprof_report();
    }
    for (uint64_t f : cfg.gpuprof_at)
        if (f == frame) g_gpuprof_frame = 1;
    if (!cfg.gpuprof_slow) return;
    // The first call has no previous time and never counts as slow.
    const bool slow = g_t.last_present_ns && now - g_t.last_present_ns > kSecond;
    g_t.last_present_ns = now;
    g_t.slow_streak = slow ? g_t.slow_streak + 1 : 0;
    // Needs a fourth slow present in a row, no profile already pending, and fewer than 4 triggered
    // so far; the streak then starts again.
    if (g_t.slow_streak > kSlowStreak && g_t.slow_profiles < kSlowProfiles && g_gpuprof_frame != 1) {
        g_gpuprof_frame = 1;
        g_t.slow_profiles++;
        g_t.slow_streak = 0;
    }
}

uint64_t pipeline_builds()
{
    vk_pipeline_counts c;
    vk_pipeline_counters(&c);
    // Total pipelines from all three sources, which the auto-save check receives.
    return c.cached + c.linked + c.built;
}

void fps_title(double fps)
{
    SDL_Window *w = ui_window();
    // The title changes only when show_fps is exactly 1 and a window exists.
    if (g_settings.show_fps != 1 || !w) return;
    // The product's title as the window was made; the report appends to it.
    if (!g_t.have_window) {
        g_t.have_window = true;
        const char *t = SDL_GetWindowTitle(w);
        // The base title is captured once, so later reports append to it rather than to an earlier
        // FPS suffix.
        g_t.title = t ? t : "";
    }
    char title[256];
    std::snprintf(title, sizeof title, "%s - %.0f fps", g_t.title.c_str(), fps);
    SDL_SetWindowTitle(w, title);
}

void fps_report(uint64_t frame, uint64_t now, const vk_pdiag_config &cfg)
{
    // The first call sets all three times to now, so its gap is 0 ms.
    if (!g_t.start_ns) g_t.start_ns = g_t.report_ns = g_t.last_ns = now;
    const double gap_ms = (double)(now - g_t.last_ns) / 1e6;
    if (gap_ms > g_t.max_gap_ms) g_t.max_gap_ms = gap_ms;
    g_t.last_ns = now;
    g_t.frames++;
    const double elapsed = (double)(now - g_t.report_ns) / 1e9;
    if (elapsed < cfg.fps_interval_s) return;
    // Counts frames since the last report: 120 frames over 2.0 s gives 60.0 fps.
    const double fps = (double)g_t.frames / elapsed;
    const char *level = game_level_name();
    const char *stats = renderer_stats();
    std::fprintf(stderr, "[vk] t=%.1f frame %llu %.1f fps max %.0fms level %s (%s)\n",
                 (double)(now - g_t.start_ns) / 1e9, (unsigned long long)frame, fps, g_t.max_gap_ms, level, stats);
    fps_title(fps);
    // The auto-save check runs once per report, not once per present.
    vk_pipeline_cache_autosave(now, pipeline_builds());
    g_t.frames = 0;
    g_t.max_gap_ms = 0;
    g_t.report_ns = now;
}

}  // namespace

// Also drops the captured window title, so the next FPS title re-reads it.
void vk_pdiag_tail_reset(void) { g_t = tail_state{}; }

extern "C" void vk_pdiag_tail(nvn_texture *texture, uint64_t frame)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    // Shots run first, so an exit after a shot happens before any later step; the one timestamp
    // below is shared by profiling and the report.
    shots(texture, frame, cfg);
    debug_frames(frame, cfg);
    const uint64_t now = plat_now_ns();
    profile_triggers(frame, now, cfg);
    fps_report(frame, now, cfg);
}
