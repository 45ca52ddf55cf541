/* TAVO_MEMWATCH: copies the committed read-write pages of up to eight
 * ranges on eight consecutive presented frames, then lists the words whose
 * values behave like a clock, alternate, or change every second frame in
 * build/memwatch.txt, and may hand one clock or counter to the page watch
 * so that the code writing it is named. */
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/game/var_tools.h"

namespace {

// Once per presented frame, var_memwatch_frame reads its switch on the first call and waits for
// the start frame. On the first copy frame, start gathers the committed read-write runs of every
// range and sizes eight flat buffers. copy_frame then fills one buffer on each distinct present,
// and finish classifies every aligned 32-bit word across the eight buffers. Regions lie end to end
// in each buffer, so one running offset finds a region's bytes in every copy. After the eighth
// copy the watch is off for good and its buffers are released.
constexpr int k_ranges_max = 8;
constexpr int k_frames = 8;
constexpr size_t k_regions_max = 4096;
constexpr int k_lines_max = 20000;
// A clock's per-frame rise must lie in this range; auto-watching also bounds the clock's first
// value by magnitude.
constexpr float k_clock_step_min = 0.004f, k_clock_step_max = 2.0f;
constexpr float k_auto_clock_min = 20.0f, k_auto_clock_max = 100000.0f;
// auto_counter needs all eight values within this inclusive range.
constexpr uint32_t k_auto_counter_min = 2, k_auto_counter_max = 2999;
constexpr uint64_t k_auto_below = 0x7200000000ull;
constexpr const char *k_out = "build/memwatch.txt";

// Shared by all calls; ncopies both counts the copies taken and picks the buffer the next copy
// fills.
struct memwatch {
    bool configured, on;
    uint64_t frame;
    var_region ranges[k_ranges_max];
    int nranges;
    std::vector<var_region> regions;
    std::vector<uint8_t> valid;               // per region: read whole every frame
    // Each is bytes long and holds the regions in the order of regions.
    std::vector<uint8_t> copies[k_frames];
    uint64_t bytes;
    int ncopies;
    // The present of the last copy, so a second call for the same present copies nothing.
    uint64_t last_present;
} g_watch;

// W_STEPS is written with the same "half" label as W_HALF.
enum word_kind { W_NONE, W_CLOCK, W_ALT, W_HALF, W_STEPS };

// Reads "frame:lo-hi,lo-hi…", with ':' and ',' interchangeable as separators.
// "120:7000a00000-7000b00000" gives frame 120 and one range with base 0x7000a00000 and size
// 0x100000. Anything after a range other than a separator, a ninth range, or lo >= hi rejects the
// whole switch.
bool parse(const char *text, memwatch *w)
{
    if (!text) return false;
    char *end = nullptr;
    w->frame = std::strtoull(text, &end, 10);
    if (end == text) return false;
    for (const char *p = end; *p;) {
        if ((*p != ':' && *p != ',') || w->nranges == k_ranges_max) return false;
        unsigned long long lo, hi;
        int used = 0;
        if (std::sscanf(p + 1, "%llx-%llx%n", &lo, &hi, &used) != 2 || lo >= hi) return false;
        w->ranges[w->nranges++] = {lo, hi - lo};
        p += 1 + used;
    }
    return w->nranges > 0;
}

// All eight values must be finite, the first rise must lie in [0.004, 2], and each later rise must
// be within 0.1% of it. For example, 1.0, 1.5, …, 4.5 passes with a tolerance of 0.0005, while any
// falling value fails.
bool steady_clock(const float *f)
{
    for (int i = 0; i < k_frames; i++)
        if (!std::isfinite(f[i])) return false;
    const float step = f[1] - f[0];
    if (step < k_clock_step_min || step > k_clock_step_max) return false;
    for (int i = 1; i < k_frames - 1; i++)
        if (std::fabs((f[i + 1] - f[i]) - step) > step * 1e-3f) return false;
    return true;
}

// A B A B A B A B: frames 0 and 1 differ, and every later frame repeats the frame of its parity.
bool alternates(const uint32_t *v)
{
    if (v[0] == v[1]) return false;
    for (int i = 2; i < k_frames; i++)
        if (v[i] != v[i & 1]) return false;
    return true;
}

/* Changes on every second frame: pairs of equal values, each pair unlike
 * the one before (starting on an even or an odd frame). */
bool every_second(const uint32_t *v, int *first_change)
{
    for (int phase = 0; phase < 2; phase++) {
        bool ok = true;
        // Phase 0 wants equal pairs starting at frame 0 (5,5,6,6,7,7,8,8) and reports the first
        // change at index 1. Phase 1 wants v0≠v1=v2≠v3… and reports index 0.
        for (int i = 0; i + 1 < k_frames && ok; i++) ok = (v[i] != v[i + 1]) == ((i + phase) % 2 == 1);
        if (ok) {
            *first_change = phase ? 0 : 1;
            return true;
        }
    }
    return false;
}

/* Every-second-frame words whose changes are one and the same rise. */
bool steady_steps(const uint32_t *v, int first_change)
{
    // The rise must be positive as a signed 32-bit value. For 5,5,6,6,7,7,8,8 with first_change 1,
    // the step is 1 and i = 1, 3, 5 each rise by 1. Wrapping subtraction compares each rise.
    const uint32_t step = v[first_change + 1] - v[first_change];
    if ((int32_t)step <= 0) return false;
    for (int i = first_change; i + 1 < k_frames; i += 2)
        if (v[i + 1] - v[i] != step) return false;
    return true;
}

word_kind classify(const uint32_t *v, const float *f, bool clocks_only, bool steps)
{
    // The float view is tested first, so a clock is never listed under another kind.
    if (steady_clock(f)) return W_CLOCK;
    int first_change = 0;
    const bool half = every_second(v, &first_change);
    // In clocks-only mode, only clocks pass, plus evenly rising half words when steps is set.
    if (clocks_only) return steps && half && steady_steps(v, first_change) ? W_STEPS : W_NONE;
    if (alternates(v)) return W_ALT;
    return half ? W_HALF : W_NONE;
}

// Each frame must stay the same or rise by exactly 1, and at least one rise is needed. A fall
// wraps to a huge difference and fails, so 10,10,11,11,12,12,12,13 passes.
bool auto_counter(const uint32_t *v)
{
    bool rose = false;
    for (int i = 0; i < k_frames; i++)
        if (v[i] < k_auto_counter_min || v[i] > k_auto_counter_max) return false;
    for (int i = 0; i + 1 < k_frames; i++) {
        if (v[i + 1] - v[i] > 1) return false;
        rose |= v[i + 1] != v[i];
    }
    return rose;
}

bool start(memwatch &w, uint64_t present)
{
    for (int i = 0; i < w.nranges; i++) {
        const uint64_t lo = w.ranges[i].base, hi = lo + w.ranges[i].size;
        // All ranges share the 4096-region cap, because each call gets only the capacity that is
        // left.
        for (const var_region &r : var_regions(lo, hi, true, k_regions_max - w.regions.size())) w.regions.push_back(r);
    }
    w.bytes = 0;
    for (const var_region &r : w.regions) w.bytes += r.size;
    try {
        // On bad_alloc the caller turns the watch off.
        for (auto &c : w.copies) c.resize(w.bytes);
        w.valid.assign(w.regions.size(), 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::fprintf(stderr, "[memwatch] %d regions, %.1f MB from frame %llu\n", (int)w.regions.size(),
                 (double)w.bytes / 1048576.0, (unsigned long long)present);
    return true;
}

void copy_frame(memwatch &w)
{
    uint64_t at = 0;
    for (size_t i = 0; i < w.regions.size(); i++) {
        const var_region &r = w.regions[i];
        // A short read on any frame drops the whole region from finish; var_read zero-fills the
        // unread bytes.
        if (var_read(r.base, r.size, w.copies[w.ncopies].data() + at) != r.size) w.valid[i] = 0;
        at += r.size;
    }
    w.ncopies++;
}

void write_line(FILE *f, uint64_t addr, word_kind kind, const uint32_t *v)
{
    static const char *const k_labels[] = {"", "clk ", "alt ", "half", "half"};
    // The line is the hex address, the label, and then the eight values oldest first.
    std::fprintf(f, "%llx %s", (unsigned long long)addr, k_labels[kind]);
    for (int i = 0; i < k_frames; i++) std::fprintf(f, " %08x", v[i]);
    std::fputc('\n', f);
}

void auto_watch(uint64_t addr, const uint32_t *v, const float *f, bool counters)
{
    if (counters)
        std::fprintf(stderr, "[memwatch] auto-watching counter %llx (%u)\n", (unsigned long long)addr, v[k_frames - 1]);
    else
        std::fprintf(stderr, "[memwatch] auto-watching %llx (%g)\n", (unsigned long long)addr, (double)f[k_frames - 1]);
    // The page watch gets [addr, addr + 4) only if a hook is set.
    if (diag_watch_hook) diag_watch_hook(addr, addr + 4);
}

void finish(memwatch &w)
{
    const bool clocks_only = std::getenv("TAVO_MEMWATCH_CLK") != nullptr;
    const bool steps = std::getenv("TAVO_MEMWATCH_STEPS") != nullptr;
    const char *auto_mode = std::getenv("TAVO_MEMWATCH_AUTO");
    const bool counters = auto_mode && std::strcmp(auto_mode, "cnt") == 0;
    // With no TAVO_MEMWATCH_AUTO, nothing is picked; any value other than "cnt" picks a clock.
    // Only the first match in region order is handed on.
    bool auto_done = !auto_mode;
    mkdir("build", 0755);
    FILE *f = std::fopen(k_out, "w");
    int lines = 0;
    uint64_t at = 0;
    for (size_t r = 0; r < w.regions.size(); r++) {
        const var_region &reg = w.regions[r];
        // An invalid region is skipped, but its size still advances at. A tail shorter than four
        // bytes is ignored.
        for (uint64_t off = 0; w.valid[r] && off + 4 <= reg.size; off += 4) {
            uint32_t v[k_frames];
            float fl[k_frames];
            for (int i = 0; i < k_frames; i++) {
                std::memcpy(&v[i], w.copies[i].data() + at + off, 4);
                // The same four bytes, viewed both as an integer and as a float.
                std::memcpy(&fl[i], &v[i], 4);
            }
            const uint64_t addr = reg.base + off;
            const word_kind kind = classify(v, fl, clocks_only, steps);
            // The listing stops at k_lines_max, but the scan goes on for the auto pick, even when
            // the file did not open.
            if (kind != W_NONE && f && lines < k_lines_max) {
                write_line(f, addr, kind, v);
                lines++;
            }
            if (auto_done || addr >= k_auto_below) continue;
            const bool pick = counters ? auto_counter(v)
                                       : steady_clock(fl) && std::fabs(fl[0]) >= k_auto_clock_min &&
                                             std::fabs(fl[0]) <= k_auto_clock_max;
            if (pick) {
                auto_watch(addr, v, fl, counters);
                auto_done = true;
            }
        }
        at += reg.size;
    }
    if (f && std::fclose(f) == 0) std::fprintf(stderr, "[memwatch] %d words written to %s\n", lines, k_out);
    w.on = false;
    w.regions.clear();
    // Swapping with an empty vector releases the capacity, which clear would keep.
    for (auto &c : w.copies) std::vector<uint8_t>().swap(c);
}

}  // namespace

void var_memwatch_frame(uint64_t present)
{
    memwatch &w = g_watch;
    if (!w.configured) {
        w.configured = true;
        w.on = parse(std::getenv("TAVO_MEMWATCH"), &w);
    }
    // With frame 120, presents before 120 do nothing, and then eight distinct presents from 120 on
    // are copied. A repeated present is skipped.
    if (!w.on || present < w.frame || (w.ncopies > 0 && present == w.last_present)) return;
    if (w.ncopies == 0 && !start(w, present)) {
        w.on = false;
        return;
    }
    copy_frame(w);
    w.last_present = present;
    if (w.ncopies == k_frames) finish(w);
}

// configured is cleared too, so the next frame reads the switch again.
void var_memwatch_test_reset(void) { g_watch = memwatch{}; }
