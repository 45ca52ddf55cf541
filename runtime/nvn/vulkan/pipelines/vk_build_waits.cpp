/* Build waits seen from the draw: the line a long wait prints (where the
 * time went, from the object's own time stamps), the threshold above which
 * it prints, and the per-frame budget of pipeline waits. */
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

// Reports long build waits seen by the draw and limits how long a frame may wait on pipelines.
// vk_build_wait_note compares a wait against the threshold from TAVO_BUILD_WAIT_MS and hands
// longer ones to vk_build_wait_report. That function prints one line for the program and one for
// the pipeline, splitting the time between each object's stamps. A shared counter under a lock
// caps the number of lines. vk_pipe_wait_allowed keeps the wait budget per frame in a record the
// caller owns.
constexpr uint64_t NS_PER_MS = 1000000;
constexpr double DEFAULT_THRESHOLD_MS = 8.0;
constexpr int REPORTS = 400, REPORTS_ASKED = 5000;

struct wait_switches {
    uint64_t threshold_ns;
    int limit;
};

const wait_switches &switches()
{
    // Read once. An unset, unparseable or negative value gives 8 ms, and "2.5" gives 2,500,000 ns.
    // Setting the variable at all, even to text that does not parse, raises the cap from 400 to
    // 5000 lines.
    static const wait_switches s = [] {
        const char *v = std::getenv("TAVO_BUILD_WAIT_MS");
        char *end = nullptr;
        const double ms = v ? std::strtod(v, &end) : DEFAULT_THRESHOLD_MS;
        const bool number = v && end != v && ms >= 0;
        return wait_switches{(uint64_t)((number ? ms : DEFAULT_THRESHOLD_MS) * NS_PER_MS), v ? REPORTS_ASKED : REPORTS};
    }();
    return s;
}

int g_reports = 0;
std::mutex g_report_lock;

/* Milliseconds from one stamp to the next; -1 where one is missing or they
 * are out of order. */
double span_ms(uint64_t from, uint64_t to) { return from && to && to >= from ? (double)(to - from) / NS_PER_MS : -1.0; }

void report_program(const vk_program *p, double ms)
{
    // Attribute types 1 and 2 become bit masks of int and uint attributes. Each of the eight
    // render targets gives two bits of its type, so target 0 of type 2 and target 1 of type 1 give
    // rt 6.
    uint32_t in_int = 0, in_uint = 0, rt = 0;
    for (int i = 0; i < 32; i++) {
        if (p->vs_opt.attr_types[i] == 1) in_int |= 1u << i;
        if (p->vs_opt.attr_types[i] == 2) in_uint |= 1u << i;
    }
    for (int i = 0; i < 8; i++) rt |= (uint32_t)(p->fs_opt.target_types[i] & 3) << (2 * i);
    std::fprintf(stderr,
                 "[build-wait] program %.1f ms%s: queue %.1f lock %.1f translate %.1f compile %.1f (%d SPIR-V new) | "
                 "vs %llx fs %llx gs %d | vkey int %x uint %x dm1 %d flip %d%d xfb %d | fkey rt %x tex_uint %x atest "
                 "%d%c",
                 ms, p->prewarmed ? " (prewarmed)" : "", span_ms(p->t_created, p->t_job), span_ms(p->t_job, p->t_locked),
                 span_ms(p->t_locked, p->t_translated), span_ms(p->t_translated, p->t_compiled), (int)p->new_spirv,
                 (unsigned long long)p->vs_code, (unsigned long long)p->fs_code, p->gs_code ? 1 : 0, in_int, in_uint,
                 p->vs_opt.depth_remap, p->vs_opt.flip_x, p->vs_opt.flip_y, p->vs_opt.xfb_count, rt,
                 p->fs_opt.uint_textures, p->fs_opt.alpha_func, '\n');
}

void report_pipeline(const vk_pipeline *p, double ms)
{
    static const char *const kinds[4] = {"?", "cached", "linked", "whole"};
    // A null program prints zero codes.
    const vk_program *prog = reinterpret_cast<const vk_program *>((uintptr_t)p->key.program);
    // Bits 1, 2, 4 and 8 of kinds_created print as vi, pre, fs and fo.
    const uint8_t made = p->kinds_created;
    std::fprintf(stderr, "[build-wait] pipeline %.1f ms%s: queue %.1f build %.1f %s, new libs%s%s%s%s | prog vs %llx fs %llx%c",
                 ms, p->flags & VK_PIPELINE_PREBUILT ? " (prewarmed)" : "", span_ms(p->t_created, p->t_build_start),
                 span_ms(p->t_build_start, p->t_build_end), kinds[p->flags & VK_PIPELINE_KIND_MASK],
                 made & 1 ? " vi" : "", made & 2 ? " pre" : "", made & 4 ? " fs" : "", made & 8 ? " fo" : "",
                 (unsigned long long)(prog ? prog->vs_code : 0), (unsigned long long)(prog ? prog->fs_code : 0), '\n');
}

}  // namespace

extern "C" {

uint64_t vk_build_wait_threshold_ns(void) { return switches().threshold_ns; }

void vk_build_wait_report(const vk_program *program, const vk_pipeline *pipeline, uint64_t wait_ns)
{
    {
        // The report slot is taken under the lock and the lines print outside it, so the total
        // never passes the cap.
        std::lock_guard<std::mutex> lk(g_report_lock);
        if (g_reports >= switches().limit) return;
        g_reports++;
    }
    const double ms = (double)wait_ns / NS_PER_MS;
    // Either object may be null; with both, two lines print for one counted report.
    if (program) report_program(program, ms);
    if (pipeline) report_pipeline(pipeline, ms);
}

void vk_build_wait_note(const vk_program *program, const vk_pipeline *pipeline, uint64_t wait_ns)
{
    // Only waits strictly above the threshold are reported.
    if (wait_ns > switches().threshold_ns) vk_build_wait_report(program, pipeline, wait_ns);
}

long vk_pipe_wait_budget_ms(void)
{
    // Read once. Unset, zero, negative or unparseable values give 0, which means no budget, and
    // only a positive value prints its line.
    static const long ms = [] {
        const char *v = std::getenv("TAVO_PIPE_WAIT_MS");
        const long n = v ? std::strtol(v, nullptr, 10) : 0;
        if (n > 0)
            std::fprintf(stderr, "[vk] pipeline wait budget: %lld ms per frame (TAVO_PIPE_WAIT_MS=0: off)%c",
                         (long long)n, '\n');
        return n > 0 ? n : 0;
    }();
    return ms;
}

int vk_pipe_wait_allowed(vk_pipe_wait_frame *f, long budget_ms, uint64_t frame)
{
    // A new frame number starts the tally at zero; waited_ns is only reset and compared here.
    if (f->frame != frame) {
        f->frame = frame;
        f->waited_ns = 0;
    }
    // With a budget of 4, a frame that has waited 3.9 ms may still wait and one at 4 ms may not; a
    // budget of 0 allows every wait.
    return budget_ms <= 0 || f->waited_ns < (uint64_t)budget_ms * NS_PER_MS;
}

}  // extern "C"
