/* Counter reports: REPORT_COUNTER and RESET_COUNTER records, the occlusion
 * queries behind them and their harvest. A report's value is a placeholder
 * (0x100000 for samples passed) until the harvest of its ring slot writes
 * the query sum into guest memory; the harvest runs only for slots whose
 * submission has completed, so it never waits. */
#include <SDL3/SDL_timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_counter_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Each ring slot's pool holds this many occlusion queries; once a slot's `used` reaches it,
// begin_query is no longer called for that slot and note_pending records no more reports there.
constexpr uint32_t kQueries = 4096;
// Pending samples-passed reports per slot; note_pending drops reports past this count, so their
// guest words keep the placeholder.
constexpr uint32_t kReports = 1024;
// Written at once, so the game reads a nonzero sample count until harvest_slot overwrites it with
// the real sum.
constexpr uint64_t kSamplesPlaceholder = 0x100000;
// Counter type 1 is the only type that goes through occlusion queries; RESET_COUNTER of any other
// type returns without doing anything.
constexpr uint32_t kSamplesPassed = 1;

// A pending report: the guest address that receives the sum, and the half-open query range [first,
// end) that harvest_slot adds up.
struct occ_entry {
    uint64_t address;
    uint32_t first, end;
};

/* One ring slot's occlusion record; guarded by g_query_mu. */
struct occ_slot {
    // Created lazily by vk_query_pools_begin and kept when the slot is reused; VK_NULL_HANDLE
    // means occlusion is skipped for this slot.
    VkQueryPool pool;
    // The next query index to begin; it is also the end of each pending report's range.
    uint32_t used;
    uint32_t entries;
    // The ring slot's submission sequence; vk_counters_harvest compares it with the completed
    // sequence.
    uint64_t seq;
    // Set when vk_query_pools_begin resets the pool, and cleared by harvest_slot; open_next begins
    // no query while it is false.
    bool in_use;
    occ_entry entry[kReports];
};

// Guards g_occ between the executor, which records, and any thread that harvests.
std::mutex g_query_mu;
// One record per ring slot, indexed by the ring slot index (masked with VK_RING_SLOTS - 1 in
// vk_query_pools_begin).
occ_slot g_occ[VK_RING_SLOTS];

/* Executor thread only. */
struct counter_vars {
    int32_t active = -1; /* the open query, -1 none */
    // Set by a samples-passed RESET_COUNTER; while it is set, pass begins open queries.
    bool counting;
    // The ring slot where the current run began; note_pending records entries only while the
    // current slot is still this one.
    int run_slot;
    // The first query index of the run; each pending report sums from here up to the query that is
    // then in use.
    uint32_t run_first;
    // The address of the last report written; vk_reported_time_adjust uses it to spot adjacent
    // reports.
    uint64_t previous_report;
    uint64_t frozen;
    // ~0 never equals a real frame number, so the first report of the first frame computes
    // `frozen`.
    uint64_t frozen_frame = ~0ull;
    uint64_t delay_frame = ~0ull;
} g_cv;

// In deterministic kernel mode, the kernel's virtual clock replaces the platform clock for every
// report timestamp.
uint64_t clock_now_ns() { return kernel_det() ? kernel_vnow(0) : plat_now_ns(); }

// Returns VK_NULL_HANDLE on failure; vk_query_pools_begin tries again the next time it resets the
// slot.
VkQueryPool make_pool()
{
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = kQueries;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

/* Ends the open query; true when one was open. */
bool end_open()
{
    if (g_cv.active < 0) return false;
    // The query is ended in the current ring slot's pool. `active` is cleared even when there is
    // no pool, so open_next can begin another query.
    occ_slot &s = g_occ[vk_ring_slot_index()];
    if (s.pool) q_vkCmdEndQuery(vk_cmd(), s.pool, (uint32_t)g_cv.active);
    g_cv.active = -1;
    return true;
}

/* The command buffer is taken before any lock: beginning one resets the
 * slot's pool under the query mutex. */
void begin_query(VkCommandBuffer cb, occ_slot &s)
{
    // PRECISE asks for exact sample counts instead of only zero or nonzero.
    const VkQueryControlFlags precise = g_vk.occlusion_precise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    q_vkCmdBeginQuery(cb, s.pool, s.used, precise);
    // `active` takes the index before `used` advances, so the next query gets the following index.
    // A report's range end (s.used) therefore includes this query.
    g_cv.active = (int32_t)s.used;
    s.used++;
}

/* Begins the next query of the current slot when none is open. */
void open_next()
{
    if (g_cv.active >= 0) return;
    VkCommandBuffer cb = vk_cmd();
    occ_slot &s = g_occ[vk_ring_slot_index()];
    // With no pool, a slot not yet reset for this recording, or a full pool, no query is opened;
    // samples drawn until the next open are not counted.
    if (!s.pool || !s.in_use || s.used >= kQueries) return;
    begin_query(cb, s);
}

void write_report(uint64_t address, uint64_t value, uint64_t timestamp)
{
    // A report is 16 bytes, the value and then the timestamp; that is why callers check a 16-byte
    // guest range.
    const uint64_t words[2] = {value, timestamp};
    std::memcpy(reinterpret_cast<void *>(address), words, sizeof words);
    vk_gmem_generation_bump();
}

/* Notes a pending report of the current counting run (the query is ended). */
void note_pending(uint64_t address)
{
    // A report made after the ring slot changed since the reset is not recorded, and keeps the
    // placeholder.
    if (!vk_occlusion_enabled() || !g_cv.counting || g_cv.run_slot != vk_ring_slot_index()) return;
    // The query is closed first, so its samples fall inside the entry's range. For example, with
    // run_first 3 and queries 3 and 4 begun, used is 5 and the entry sums results 3 and 4.
    const bool was_open = end_open();
    {
        std::lock_guard<std::mutex> lock(g_query_mu);
        occ_slot &s = g_occ[g_cv.run_slot];
        if (s.pool && s.entries < kReports && s.used < kQueries)
            s.entry[s.entries++] = {address, g_cv.run_first, s.used};
    }
    // A fresh query is reopened (index 5 in the example), so samples after the report keep
    // counting for later reports of the run.
    if (was_open) vk_occlusion_restart();
}

uint64_t other_timestamp(int mode, uint64_t address)
{
    // Mode 1 returns the per-frame value. Mode 3 returns SDL's nanosecond count unconverted. Modes
    // 0 and 2 return host ticks adjusted against the previous report. Any other mode returns plain
    // ticks.
    if (mode == 1) return g_cv.frozen;
    if (mode == 3) return SDL_GetTicksNS();
    const uint64_t ticks = vk_ticks_of_ns(plat_now_ns());
    if (mode == 0 || mode == 2) return vk_reported_time_adjust(g_cv.previous_report, address, ticks);
    return ticks;
}

/* TOLVENAR_TEST_COUNTER_DELAY_MS: a slow GPU as the game sees it. */
void test_delay()
{
    // Read once. If it is unset or 0, no delay is applied.
    static const long ms = vkx::env_number("TOLVENAR_TEST_COUNTER_DELAY_MS", 0);
    if (ms <= 0) return;
    const uint64_t frame = vk_frame_counter();
    // The delay runs once per frame, so a frame with many reports sleeps only once.
    if (frame == g_cv.delay_frame) return;
    g_cv.delay_frame = frame;
    SDL_DelayPrecise((uint64_t)ms * 1000000ull);
}

void harvest_slot(occ_slot &s)
{
    // Static buffer, shared between calls. Its only shown caller holds g_query_mu.
    static uint64_t results[kQueries];
    if (s.used && s.entries) {
        // Results are fetched without the WAIT flag. Any result other than VK_SUCCESS (for example
        // VK_NOT_READY) writes nothing, and the reports keep their placeholders.
        const VkResult r = vkGetQueryPoolResults(g_vk.dev, s.pool, 0, s.used, sizeof(uint64_t) * s.used, results,
                                                 sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
        if (r == VK_SUCCESS) {
            uint64_t hidden = 0;
            for (uint32_t i = 0; i < s.entries; i++) {
                const occ_entry &e = s.entry[i];
                uint64_t sum = 0;
                // The `q < s.used` test keeps each sum within the queries that were actually
                // fetched.
                for (uint32_t q = e.first; q < e.end && q < s.used; q++) sum += results[q];
                std::memcpy(reinterpret_cast<void *>(e.address), &sum, sizeof sum);
                // `hidden` counts reports whose sum is zero; vk_occlusion_tally receives it
                // together with the report count.
                hidden += sum == 0;
            }
            vk_gmem_generation_bump();
            vk_occlusion_tally(s.entries, hidden);
        }
    }
    // The slot is released even when the fetch failed, so its reports are never revisited.
    s.in_use = false;
}

}  // namespace

// 614.4 MHz is 0.6144 ticks per ns, which is 384/625. For example, 1,000,000 ns × 384 / 625 =
// 614,400 ticks.
uint64_t vk_ticks_of_ns(uint64_t ns) { return (uint64_t)((unsigned __int128)ns * 384u / 625u); }

int vk_counter_mode_choose(int deterministic, const char *dynres, const char *counter, int has_timestamps)
{
    // Deterministic mode forces frozen timestamps whatever the environment says.
    if (deterministic) return 1;
    int mode = 1;
    // TAVO_GAME_DYNRES nonzero gives mode 2, and zero gives mode 1; a matching TOLVENAR_VK_COUNTER
    // word then overrides it. For example, dynres "1" with counter "cpu" gives mode 0, and an
    // unknown word keeps the dynres result.
    if (dynres) mode = std::strtol(dynres, nullptr, 10) != 0 ? 2 : 1;
    static const struct {
        const char *word;
        int mode;
    } kWords[] = {{"cpu", 0}, {"frozen", 1}, {"legacy", 3}, {"gpu", 2}};
    if (counter)
        for (const auto &w : kWords)
            if (std::strcmp(counter, w.word) == 0) mode = w.mode;
    // GPU times need device timestamps; without them the mode falls back to the host clock.
    if (mode == 2 && !has_timestamps) mode = 0;
    return mode;
}

const char *vk_counter_mode_text(int mode)
{
    static const char *const kText[] = {"host clock", "one per frame (the game keeps its full resolution)",
                                        "GPU times", "legacy"};
    // Modes outside 0..3 print "?".
    return mode >= 0 && mode < 4 ? kText[mode] : "?";
}

int vk_occlusion_choose(int setting, const char *env, int deterministic, uint32_t vendor, int device_type,
                        int *amd_off)
{
    *amd_off = 0;
    // An explicit setting wins. Next comes a non-empty TAVO_OCCLUSION: "0" turns it off, any other
    // nonzero number turns it on, and text that does not parse reads as 0, which is off.
    if (setting == 0 || setting == 1) return setting;
    if (env && *env) return std::strtol(env, nullptr, 10) != 0;
    // In auto mode, deterministic runs have no occlusion counts, and the AMD integrated case is
    // off and flagged; everything else is on.
    if (deterministic) return 0;
    if (vendor == 0x1002 && device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        *amd_off = 1;
        return 0;
    }
    return 1;
}

uint64_t vk_time_adjust(uint64_t t0, uint64_t ticks, double slow, int mode30)
{
    // 0.020 s × 614,400,000 ticks/s = 12,288,000 ticks.
    constexpr uint64_t kTwentyMs = 12288000;
    // Stretches the time since t0. For example, t0 1000, ticks 2000 and slow 2 give 1000 + 2 ×
    // 1000 = 3000.
    if (slow > 0 && slow != 1 && t0 < ticks) ticks = t0 + (uint64_t)(slow * (double)(ticks - t0));
    // For example, with t0 0 and ticks 5,000,000 in 30 fps mode, the result is raised to
    // 12,288,000.
    if (mode30 && ticks < t0 + kTwentyMs) ticks = t0 + kTwentyMs;
    return ticks;
}

extern "C" {

int vk_counter_mode(void)
{
    // The first call decides the mode, logs it and reads g_vk.props; later changes to the
    // environment are ignored.
    static const int mode = [] {
        const int m = vk_counter_mode_choose(kernel_det(), std::getenv("TAVO_GAME_DYNRES"),
                                             std::getenv("TOLVENAR_VK_COUNTER"),
                                             g_vk.props.limits.timestampComputeAndGraphics);
        std::fprintf(stderr, "[vk] GPU timing counters: %s\n", vk_counter_mode_text(m));
        return m;
    }();
    return mode;
}

int vk_occlusion_enabled(void)
{
    static const int on = [] {
        int amd = 0;
        const int v = vk_occlusion_choose(g_settings.occlusion, std::getenv("TAVO_OCCLUSION"), kernel_det(),
                                          g_vk.props.vendorID, g_vk.props.deviceType, &amd);
        if (amd)
            std::fprintf(stderr, "[occlusion] AMD integrated GPU: sample counters off (the floor-vanishing class of "
                                 "bug; the GPU/Vulkan menu turns it back on)\n");
        return v;
    }();
    return on;
}

uint64_t vk_reported_time_adjust(uint64_t previous, uint64_t report, uint64_t ticks)
{
    // Read once; 0.0 when unset, which leaves vk_time_adjust's slowing off.
    static const double slow = [] {
        const char *v = std::getenv("TAVO_TEST_GPU_SLOW");
        return v ? std::strtod(v, nullptr) : 0.0;
    }();
    // The time is adjusted only when this report starts exactly 16 bytes after the previous one
    // and the previous one is in guest memory; its second word (previous + 8) is the t0 read
    // below.
    if (!previous || report != previous + 16 || !vk_exec_guest_range(previous, 16, 0)) return ticks;
    uint64_t t0;
    std::memcpy(&t0, reinterpret_cast<const void *>(previous + 8), sizeof t0);
    return vk_time_adjust(t0, ticks, slow, vk_pace_thirty());
}

void vk_occlusion_restart(void)
{
    // Outside a render pass nothing opens; vk_occlusion_pass_begin opens the query when the next
    // pass starts.
    if (g_exec_vars.in_pass) open_next();
}

/* Called as a pass begins, maybe before the executor marks it open. */
void vk_occlusion_pass_begin(void)
{
    // `counting` is tested rather than in_pass, because this hook can run before the executor
    // marks the pass open.
    if (g_cv.counting) open_next();
}

void vk_occlusion_pass_end(void) { end_open(); }

void vk_exec_report_counter(const nvn_command_record *r)
{
    const uint32_t type = (uint32_t)r->x[0];
    const uint64_t address = r->x[1];
    // Each type below 32 is logged the first time it appears; higher types are never logged.
    if (type < 32 && !(g_exec_vars.counter_types_seen & (1u << type))) {
        g_exec_vars.counter_types_seen |= 1u << type;
        std::fprintf(stderr, "[nvn] ReportCounter type %u\n", type);
    }
    const int mode = vk_counter_mode();
    const uint64_t frame = vk_frame_counter();
    // The frozen timestamp is refreshed on the first report of each frame, before the address
    // checks, so even a null report moves it.
    if (mode == 1 && frame != g_cv.frozen_frame) {
        g_cv.frozen_frame = frame;
        g_cv.frozen = vk_ticks_of_ns(clock_now_ns());
    }
    // The test delay also runs before the address checks, once per frame.
    test_delay();
    if (!address) return;
    if (!vk_exec_guest_range(address, 16, 0)) {
        vkx::once("[vk] counter report outside guest memory skipped\n");
        return;
    }
    // Samples passed are written as a placeholder now and summed at harvest; every other type gets
    // its timestamp at once.
    if (type == kSamplesPassed) {
        write_report(address, kSamplesPlaceholder, vk_ticks_of_ns(clock_now_ns()));
        note_pending(address);
    } else {
        write_report(address, 0, other_timestamp(mode, address));
        // The GPU's own time replaces the host's when the slot is harvested.
        if (mode == 2) vk_gpu_counter_note(address);
    }
    // Set only after a report was actually written, so skipped reports never count as `previous`.
    g_cv.previous_report = address;
}

void vk_exec_reset_counter(const nvn_command_record *r)
{
    if ((uint32_t)r->x[0] != kSamplesPassed || !vk_occlusion_enabled()) return;
    // Any open query is closed so the new run begins at a fresh index; run_first = s.used keeps
    // earlier queries out of this run's sums.
    end_open();
    VkCommandBuffer cb = vk_cmd();
    g_cv.counting = true;
    g_cv.run_slot = vk_ring_slot_index();
    occ_slot &s = g_occ[g_cv.run_slot];
    g_cv.run_first = s.used;
    // Inside a pass the first query begins now; otherwise vk_occlusion_pass_begin opens it when
    // the next pass starts.
    if (g_exec_vars.in_pass && s.pool && s.in_use && s.used < kQueries) begin_query(cb, s);
}

int vk_occlusion_query_open(void) { return g_cv.active >= 0; }

void vk_query_pools_begin(int slot_index, VkCommandBuffer cb)
{
    vk_gpu_counter_begin(slot_index, cb);
    vk_check_eq_slot_begin(slot_index, cb);
    if (!vk_occlusion_enabled()) return;
    // The GPU-counter and check hooks above run even when occlusion is off; only this pool work
    // depends on it.
    occ_slot &s = g_occ[slot_index & (VK_RING_SLOTS - 1)];
    std::lock_guard<std::mutex> lock(g_query_mu);
    if (!s.pool) s.pool = make_pool();
    if (!s.pool) return;
    s.used = 0;
    s.entries = 0;
    // The ring slot's sequence is stored so vk_counters_harvest knows when this recording has
    // completed.
    s.seq = vk_ring_slot_at(slot_index)->seq;
    s.in_use = true;
    // Every query in the pool is reset inside the command buffer before any begin, because Vulkan
    // requires a query to be reset before it is used.
    q_vkCmdResetQueryPool(cb, s.pool, 0, kQueries);
}

void vk_counters_harvest(uint64_t seq)
{
    vk_gpu_counter_harvest(seq);
    std::lock_guard<std::mutex> lock(g_query_mu);
    // Every in-use slot with seq at or below the completed sequence is harvested, which includes
    // older slots that were skipped earlier.
    for (occ_slot &s : g_occ)
        if (s.in_use && s.seq <= seq) harvest_slot(s);
}

}  // extern "C"
