/* The statistics text of the periodic frame report and the "[hitch]" line
 * of slow frames. The main text always reads; the suffixes and the "[mem]"
 * line need profiling (TOLVENAR_VK_PROF or TAVO_METRICS), because most of
 * their counters are only kept then. Counters of other units are shown as
 * differences since the last report; the report's own and the shared
 * totals are cleared here. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/frame/vk_stats_internal.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// The size of the returned statistics text.
constexpr size_t kTextBytes = 2048;
// Command counts are printed on reports 1 to 3 only.
constexpr int kCommandCountReports = 3;
// The "[mem]" line appears on reports 1, 6, 11 and so on, because (reports - 1) % 5 == 0.
constexpr int kMemEvery = 5;
// Copy aliases are printed on the first six reports that have any aliases, then on every 30th of
// them.
constexpr int kAliasFirst = 6;
constexpr int kAliasEvery = 30;
// Only pass-end sites with more than 20 ends are listed.
constexpr uint64_t kPassEndsShown = 20;
constexpr int kWaitLabels = 12;
constexpr double kMiB = 1048576.0;
// A frame is a hitch when more than 50 ms passed since the previous vk_prof_frame.
constexpr uint64_t kHitchNs = 50000000ull;

// reports is raised at the start of renderer_stats, so the first report is number 1. last is the
// executor snapshot of the previous report, and every "now - was" difference is taken against it.
struct stats_state {
    char text[kTextBytes];
    int reports;
    int alias_reports;
    vk_exec_stats last;
    // The execution total is never cleared: the hitch line and the metrics
    // rows take their own differences of it.
    uint64_t exec_ns;
};
stats_state g_st;

// The last frame's totals for the "[hitch]" line.
struct hitch_state {
    // The first recorded frame only sets the baseline, because started is false until then.
    bool started;
    uint64_t at_ns, exec_ns, wait_ns, draws, submits;
} g_hitch;

// Appends to the text, cut at its end.
struct text_out {
    char *buf;
    size_t size, at;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once the text is full, later adds do nothing.
        if (at + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + at, size - at, fmt, ap);
        va_end(ap);
        // vsnprintf returns the untruncated length, so at is clamped to size - 1 on truncation.
        // Example: size 2048, at 2040 and n = 20 gives at = 2047, and the next add returns at
        // once.
        if (n > 0) at = at + (size_t)n < size ? at + (size_t)n : size - 1;
    }
};

double ms(uint64_t ns) { return (double)ns / 1e6; }
double mib(uint64_t bytes) { return (double)bytes / kMiB; }
unsigned long long ull(uint64_t v) { return (unsigned long long)v; }

template <class T>
uint64_t take(std::atomic<T> &a)
{
    // Reads and zeroes the total in one step, so the value is what accumulated since the previous
    // take and nothing counted in between is lost.
    return (uint64_t)a.exchange(0, std::memory_order_relaxed);
}

void side_lines(const vk_exec_stats &now)
{
    // The instanced draws replace instanced + merged logical draws, so the line shows both. It is
    // printed only when instanced draws were made since the last report.
    const uint64_t instanced = now.cliff_instanced - g_st.last.cliff_instanced;
    const uint64_t merged = now.cliff_merged - g_st.last.cliff_merged;
    if (instanced)
        std::fprintf(stderr, "[cliff-batch] %llu logical draws in %llu instanced draws\n", ull(instanced + merged),
                     ull(instanced));
    if (g_st.reports <= kCommandCountReports) vk_exec_print_command_counts();
}

// Executor counters come as differences from g_st.last, and the shared vk_totals are taken and
// zeroed. The texture byte counts and the pipeline count are current totals.
void main_text(text_out &t, const vk_exec_stats &now)
{
    const vk_exec_stats &was = g_st.last;
    uint64_t occlusion = 0, hidden = 0;
    vk_occlusion_tally_take(&occlusion, &hidden);
    t.add("%llu draws, %llu skipped, %llu passes, %llu dispatches, %llu flushes, wait %.0fms, compile %d, fbcopy "
          "%llu, upload %.1fMB, occlusion %llu (%llu hidden), build waits %llu (%.1fms), prewarm %llu progs %llu "
          "pipes, gpl cached %llu linked %llu libs %llu optimized %llu, textures %.0f MB (astc %.0f MB), pipelines %u",
          ull(now.draws - was.draws), ull(now.skipped - was.skipped), ull(now.passes - was.passes),
          ull(now.dispatches - was.dispatches), ull(take(vk_totals.report_submissions)),
          ms(take(vk_totals.wait_a_ns)), (int)(now.compiles - was.compiles), ull(now.fb_copies - was.fb_copies),
          mib(take(vk_totals.upload_bytes)), ull(occlusion), ull(hidden), ull(now.build_waits - was.build_waits),
          ms(now.build_wait_ns - was.build_wait_ns), ull(now.prewarm_programs - was.prewarm_programs),
          ull(now.prewarm_pipelines - was.prewarm_pipelines), ull(now.gpl_cached - was.gpl_cached),
          ull(now.gpl_linked - was.gpl_linked), ull(now.gpl_libraries - was.gpl_libraries),
          ull(now.gpl_optimized - was.gpl_optimized), mib(g_tex_bytes.load()), mib(g_tex_astc_bytes.load()),
          now.pipelines);
}

void copy_aliases()
{
    if (vk_alias_made() == 0) return;
    // Counts only reports on which aliases exist, so the first-six and every-30th schedule starts
    // at the first alias.
    g_st.alias_reports++;
    if (g_st.alias_reports <= kAliasFirst || g_st.alias_reports % kAliasEvery == 0) vk_alias_stats();
}

void add_times(text_out &t, const vk_exec_stats &now, uint64_t upload_ns)
{
    // exec_ns is never cleared, so the report keeps its own last value in g_st.exec_ns and prints
    // the difference. vk_prof_frame reads the same total for its own differences.
    const uint64_t exec_ns = vk_totals.exec_ns.load(std::memory_order_relaxed);
    uint64_t stage[7];
    // The indices follow vk_exec_stats: draw, pre, key, dynamic state, sets, textures, vertices.
    for (int i = 0; i < 7; i++) stage[i] = now.stage_ns[i] - g_st.last.stage_ns[i];
    t.add(" | gpu %.0f cpu exec %.0f draw %.0f (pre %.0f key %.0f dyn %.0f sets %.0f tex %.0f (upload %.0f) vtx %.0f) "
          "submit %.0f ms",
          ms(vk_gpu_total_take()), ms(exec_ns - g_st.exec_ns), ms(stage[0]), ms(stage[1]), ms(stage[2]),
          ms(stage[3]), ms(stage[4]), ms(stage[5]), ms(upload_ns), ms(stage[6]), ms(take(vk_totals.submit_ns)));
    g_st.exec_ns = exec_ns;
    t.add(" | tex checks %llu samples %llu full %llu (%.1f MB, dynamic %llu)", ull(take(prof_tex_checks)),
          ull(take(prof_tex_samples)), ull(take(prof_tex_full)), mib(take(prof_tex_full_bytes)),
          ull(take(prof_tex_dyn)));
}

void add_pass_ends(text_out &t)
{
    t.add(" | pass ends:");
    vk_pass_ends_take(
        [](int site, uint64_t ends, void *arg) {
            if (ends > kPassEndsShown) static_cast<text_out *>(arg)->add(" %d:%u", site, (unsigned)ends);
        },
        &t);
}

void add_counters(text_out &t, const vk_exec_stats &now)
{
    t.add(" | views created %llu | counters gpu %llu | pace %s, %llu frames over", ull(take(prof_views_created)),
          ull(vk_gpu_counter_count_take()), vk_pace_thirty() ? "30" : "60", ull(vk_pace_over_take()));
    t.add(" | vcache %llu hit %llu in place %.1f MB copied, %llu queries %.2f ms, %llu pages written",
          ull(take(prof_vc_hits)), ull(take(prof_vc_bypass)), mib(take(prof_vc_copied)), ull(take(prof_vc_queries)),
          ms(take(prof_vc_scan_ns)), ull(take(prof_vc_scan_pages)));
    t.add(" | tex unwritten %llu | same prog %llu pipe %llu | pass barriers full %llu (ended %llu dirty %llu hazard "
          "%llu alias %llu forced %llu war %llu) graphics %llu memory %llu attachment %llu none %llu",
          ull(take(prof_tex_watch_skips)), ull(now.same_program - g_st.last.same_program),
          ull(now.same_pipeline - g_st.last.same_pipeline), ull(stat_bar_full), ull(stat_bar_why[BAR_WHY_ENDED]),
          ull(stat_bar_why[BAR_WHY_DIRTY]), ull(stat_bar_why[BAR_WHY_HAZARD]), ull(stat_bar_why[BAR_WHY_ALIAS]),
          ull(stat_bar_why[BAR_WHY_FORCED]), ull(stat_bar_why[BAR_WHY_WAR]), ull(stat_bar_gfx), ull(stat_bar_mem),
          ull(stat_bar_att), ull(stat_bar_none));
    // The barrier counters are plain globals that this report owns, so they are zeroed only after
    // being printed.
    stat_bar_full = stat_bar_gfx = stat_bar_mem = stat_bar_att = stat_bar_none = 0;
    for (uint64_t &w : stat_bar_why) w = 0;
}

void add_waits(text_out &t)
{
    vk_wait_label_stat labels[kWaitLabels];
    const int n = vk_wait_labels(labels, kWaitLabels, 1);
    // The first label opens the " | waits:" section and the rest are comma-separated. There are at
    // most 12.
    for (int i = 0; i < n; i++)
        t.add("%s%s %llux %.0f ms", i == 0 ? " | waits:" : ",", labels[i].label, ull(labels[i].count),
              ms(labels[i].ns));
}

void profiling_text(text_out &t, const vk_exec_stats &now)
{
    const int64_t up = prof_up_ns.load(std::memory_order_relaxed);
    uint64_t upload_ns = 0;
    // While prof_up_ns holds -1 it is left untouched and the upload time shows 0. Otherwise it is
    // taken and zeroed.
    if (up != -1) upload_ns = (uint64_t)prof_up_ns.exchange(0, std::memory_order_relaxed);
    if ((g_st.reports - 1) % kMemEvery == 0) vk_mem_line(g_st.reports);
    add_times(t, now, upload_ns);
    add_pass_ends(t);
    add_counters(t, now);
    add_waits(t);
}

}  // namespace

extern "C" {

const char *renderer_stats(void)
{
    // Raised first, so the report number used by the command-count, "[mem]" and alias schedules
    // starts at 1.
    g_st.reports++;
    vk_exec_stats now;
    vk_exec_stats_read(&now);
    // The side lines go to stderr before the text is built. The returned buffer is overwritten by
    // the next call.
    side_lines(now);
    text_out t{g_st.text, sizeof g_st.text, 0};
    g_st.text[0] = 0;
    main_text(t, now);
    vk_fbstats_print();
    copy_aliases();
    if (vk_exec_profiling()) profiling_text(t, now);
    // The snapshot is stored last, so every section of this report compares against the same
    // previous report.
    g_st.last = now;
    return g_st.text;
}

void vk_prof_frame(uint64_t frame, uint64_t present_ns)
{
    if (!vk_exec_profiling()) return;
    const uint64_t now = plat_now_ns();
    vk_exec_stats es;
    vk_exec_stats_read(&es);
    // Records this frame's totals as the next frame's baseline before deciding whether to print.
    const hitch_state cur{true, now, vk_totals.exec_ns.load(std::memory_order_relaxed),
                          vk_totals.wait_b_ns.load(std::memory_order_relaxed), es.draws,
                          vk_totals.submissions.load(std::memory_order_relaxed)};
    const hitch_state was = g_hitch;
    g_hitch = cur;
    // No line is printed for the first frame or when 50 ms or less passed.
    if (!was.started || now - was.at_ns <= kHitchNs) return;
    const uint64_t total = now - was.at_ns, exec = cur.exec_ns - was.exec_ns;
    // "other" is what is left after execution and present time, and it can come out negative. The
    // pending compile count is a difference against the last statistics report, not the last
    // frame.
    std::fprintf(stderr,
                 "[hitch] frame %llu: %.0f ms = backend exec %.1f (of which GPU waits %.1f) + present %.1f + other "
                 "%.1f; %llu draws, %llu submits, compiles %d pending\n",
                 ull(frame), ms(total), ms(exec), ms(cur.wait_ns - was.wait_ns), ms(present_ns),
                 ms(total) - ms(exec) - ms(present_ns), ull(cur.draws - was.draws), ull(cur.submits - was.submits),
                 (int)(es.compiles - g_st.last.compiles));
}

}  // extern "C"
