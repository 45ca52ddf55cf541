/* The game's timestamp reports in GPU-times mode and the equal-depth sample
 * check. Both write queries into per-slot pools while the executor records
 * and read them back when a wait or a slot reuse shows their submission
 * complete; a record is read without waiting and dropped afterwards
 * whether its results were there or not, so a harvest never blocks.
 * Records are reset on the executing thread and harvested from any thread
 * that waits, under one mutex. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/exec/vk_timing_internal.h"

namespace {

// Up to 64 timestamp reports per ring slot; later notes in the same submission are refused.
constexpr uint32_t kReportQueries = 64;
constexpr uint32_t kEqQueries = 4096;
constexpr uint32_t kEqPairs = 1024;
constexpr uint32_t kReportBytes = 16;
// A pair is reported only after more than 29 distinct frames in which every one of its draws had
// zero samples.
constexpr uint64_t kEqFramesBeforeReport = 29;
constexpr int kGpuTimesMode = 2;

// Per ring slot: tried makes pool creation one-shot, in_use runs from take to harvest, used counts
// queries written, seq is the slot's submission sequence and reports holds each query's guest
// address.
struct report_slot {
    VkQueryPool pool;
    bool tried, in_use;
    uint32_t used;
    uint64_t seq;
    uint64_t reports[kReportQueries];
};

// Per ring slot for the equal-depth check; pair maps each occlusion query to its index in g_pairs.
struct eq_slot {
    VkQueryPool pool;
    bool tried, in_use;
    uint32_t used;
    uint64_t seq;
    uint16_t pair[kEqQueries];
};

// Guards both slot arrays and the pair table; the atomics below are updated without it.
std::mutex g_mu;
report_slot g_reports[VK_RING_SLOTS];
eq_slot g_eq[VK_RING_SLOTS];
vk_eq_pair g_pairs[kEqPairs];
uint32_t g_npairs;
vk_calibration g_cal;
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_occ_entries{0}, g_occ_hidden{0};

bool log_counters()
{
    static const bool on = std::getenv("TOLVENAR_LOG_COUNTER") != nullptr;
    return on;
}

VkQueryPool make_pool(VkQueryType type, uint32_t count)
{
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = type;
    ci.queryCount = count;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

// Takes the slot's record for a new main command buffer: its pool is made
// once (a failure leaves the feature off for that slot) and reset whole.
template <class Rec>
void take(Rec &r, int slot_index, VkCommandBuffer cb, VkQueryType type, uint32_t count)
{
    // Pool creation is tried once per slot; a null pool leaves the record untaken on every later
    // submission.
    if (!r.tried) {
        r.tried = true;
        r.pool = make_pool(type, count);
    }
    if (!r.pool) return;
    r.used = 0;
    r.seq = vk_ring_slot_at(slot_index)->seq;
    r.in_use = true;
    // The whole pool is reset in the command buffer before any query of this submission is
    // written.
    q_vkCmdResetQueryPool(cb, r.pool, 0, count);
}

double ticks_ms(uint64_t ticks) { return (double)ticks * 625.0 / 384.0 / 1e6; }

uint64_t gpu_ns(uint64_t ts)
{
    // Masks the timestamp to the device's valid bits and scales by timestampPeriod in long double;
    // e.g. a period of 1.0 leaves ticks equal to nanoseconds.
    return (uint64_t)((long double)(ts & vk_timestamp_mask()) * (long double)g_vk.props.limits.timestampPeriod);
}

// Writes the reports' timestamp words from the record's queries.
void write_reports(const report_slot &r, const uint64_t *ts)
{
    uint64_t newest = 0;
    for (uint32_t i = 0; i < r.used; i++)
        if (gpu_ns(ts[i]) > newest) newest = gpu_ns(ts[i]);
    // The newest GPU time of the batch calibrates the host offset against the current host time.
    vk_calibrate(&g_cal, plat_now_ns(), newest);
    for (uint32_t i = 0; i < r.used; i++) {
        const uint64_t address = r.reports[i];
        // Reports whose 16 bytes are not a guest range are skipped, yet still counted in g_written
        // below.
        if (!vk_exec_guest_range(address, kReportBytes, 0)) continue;
        uint64_t ticks = vk_ticks_of_ns(vk_calibrated_ns(&g_cal, gpu_ns(ts[i])));
        if (i > 0) ticks = vk_reported_time_adjust(r.reports[i - 1], address, ticks);
        uint64_t before;
        std::memcpy(&before, reinterpret_cast<const void *>(address + 8), sizeof before);
        // The time goes to offset 8 of the 16-byte report; bytes 0 to 7 keep what the guest wrote.
        std::memcpy(reinterpret_cast<void *>(address + 8), &ticks, sizeof ticks);
        if (log_counters())
            std::fprintf(stderr, "[counter] seq %llu #%u at %llx host %.3f gpu %.3f ms\n", (unsigned long long)r.seq,
                         i, (unsigned long long)address, ticks_ms(before), ticks_ms(ticks));
    }
    // The generation bump also invalidates a staging snapshot keyed on it, so shaders see these
    // timestamps.
    vk_gmem_generation_bump();
    g_written.fetch_add(r.used, std::memory_order_relaxed);
}

void harvest_reports(report_slot &r)
{
    // Static result arrays are shared between calls; every harvest runs under g_mu.
    static uint64_t ts[kReportQueries];
    // Results are read without the wait flag: when not ready the call does not return success, and
    // the record is dropped unwritten.
    if (r.used && vkGetQueryPoolResults(g_vk.dev, r.pool, 0, r.used, sizeof(uint64_t) * r.used, ts,
                                        sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) == VK_SUCCESS)
        write_reports(r, ts);
    r.in_use = false;
}

void harvest_eq(eq_slot &r)
{
    static uint64_t samples[kEqQueries];
    if (r.used && vkGetQueryPoolResults(g_vk.dev, r.pool, 0, r.used, sizeof(uint64_t) * r.used, samples,
                                        sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
        const uint64_t frame = vk_frame_counter();
        for (uint32_t q = 0; q < r.used; q++) {
            vk_eq_pair &p = g_pairs[r.pair[q]];
            if (!vk_eq_account(&p, samples[q], frame)) continue;
            std::fprintf(stderr,
                         "[check-eq] frame %llu: program vs %llx fs %llx - %llu EQUAL depth draws over %llu "
                         "frames, none drew a pixel\n",
                         (unsigned long long)frame, (unsigned long long)p.vs, (unsigned long long)p.fs,
                         (unsigned long long)p.draws, (unsigned long long)p.frames);
        }
    }
    r.in_use = false;
}

}  // namespace

void vk_calibrate(vk_calibration *c, uint64_t host_now_ns, uint64_t newest_gpu_ns)
{
    // Keeps the smallest host-minus-GPU offset seen; e.g. offsets 500, then 300, then 400 ns keep
    // 300.
    const int64_t offset = (int64_t)(host_now_ns - newest_gpu_ns);
    if (!c->calibrated || offset < c->offset_ns) {
        c->offset_ns = offset;
        c->calibrated = true;
    }
}

uint64_t vk_calibrated_ns(const vk_calibration *c, uint64_t gpu_ns) { return gpu_ns + (uint64_t)c->offset_ns; }

bool vk_eq_account(vk_eq_pair *p, uint64_t samples, uint64_t frame)
{
    p->draws++;
    if (samples == 0) p->empty++;
    if (frame != p->last_frame) {
        p->frames++;
        p->last_frame = frame;
    }
    // Any nonzero sample makes empty differ from draws for good; e.g. 30 draws over 30 frames all
    // at zero samples report once, since 30 > 29.
    if (p->reported || p->frames <= kEqFramesBeforeReport || p->empty != p->draws) return false;
    p->reported = true;
    return true;
}

extern "C" {

void vk_gpu_counter_begin(int slot_index, VkCommandBuffer cb)
{
    if (vk_counter_mode() != kGpuTimesMode) return;
    std::lock_guard<std::mutex> lock(g_mu);
    // Slot indices are reduced with a mask into the ring.
    take(g_reports[slot_index & (VK_RING_SLOTS - 1)], slot_index, cb, VK_QUERY_TYPE_TIMESTAMP, kReportQueries);
}

int vk_gpu_counter_note(uint64_t report)
{
    // Beginning a command buffer takes the record; no lock around it.
    VkCommandBuffer cb = vk_cmd();
    std::lock_guard<std::mutex> lock(g_mu);
    report_slot &r = g_reports[vk_ring_slot_index()];
    // Refused when the pool failed, the slot was not taken for this submission, or 64 reports are
    // already queued.
    if (!r.pool || !r.in_use || r.used >= kReportQueries) return 0;
    q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, r.pool, r.used);
    r.reports[r.used++] = report;
    return 1;
}

void vk_gpu_counter_harvest(uint64_t seq)
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (report_slot &r : g_reports)
        if (r.in_use && r.seq <= seq) harvest_reports(r);
    for (eq_slot &r : g_eq)
        if (r.in_use && r.seq <= seq) harvest_eq(r);
}

// Reads and zeroes the count in one step, so each written report is counted by exactly one caller.
uint64_t vk_gpu_counter_count_take(void) { return g_written.exchange(0, std::memory_order_relaxed); }

void vk_occlusion_tally(uint64_t entries, uint64_t hidden)
{
    g_occ_entries.fetch_add(entries, std::memory_order_relaxed);
    g_occ_hidden.fetch_add(hidden, std::memory_order_relaxed);
}

void vk_occlusion_tally_take(uint64_t *entries, uint64_t *hidden)
{
    *entries = g_occ_entries.exchange(0, std::memory_order_relaxed);
    *hidden = g_occ_hidden.exchange(0, std::memory_order_relaxed);
}

int vk_check_eq_on(void)
{
    // Decided once; off while occlusion is enabled, whatever TAVO_CHECK_EQ says.
    static const int on = std::getenv("TAVO_CHECK_EQ") != nullptr && !vk_occlusion_enabled();
    return on;
}

void vk_check_eq_slot_begin(int slot_index, VkCommandBuffer cb)
{
    if (!vk_check_eq_on()) return;
    std::lock_guard<std::mutex> lock(g_mu);
    take(g_eq[slot_index & (VK_RING_SLOTS - 1)], slot_index, cb, VK_QUERY_TYPE_OCCLUSION, kEqQueries);
}

int vk_check_eq_pair(uint64_t vs_hash, uint64_t fs_hash)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // A known pair returns its existing index; a new one is refused with -1 once 1024 pairs exist.
    for (uint32_t i = 0; i < g_npairs; i++)
        if (g_pairs[i].vs == vs_hash && g_pairs[i].fs == fs_hash) return (int)i;
    if (g_npairs >= kEqPairs) return -1;
    // last_frame starts at ~0, so the first accounted frame always counts as new.
    g_pairs[g_npairs] = vk_eq_pair{vs_hash, fs_hash, 0, 0, 0, ~0ull, false};
    return (int)g_npairs++;
}

int vk_check_eq_begin(VkCommandBuffer cb, int pair)
{
    if (pair < 0 || pair >= (int)kEqPairs) return -1;
    std::lock_guard<std::mutex> lock(g_mu);
    eq_slot &r = g_eq[vk_ring_slot_index()];
    if (!r.pool || !r.in_use || r.used >= kEqQueries) return -1;
    q_vkCmdBeginQuery(cb, r.pool, r.used, 0);
    // The pair is stored per query so harvest_eq can charge that query's sample count to it.
    r.pair[r.used] = (uint16_t)pair;
    return (int)r.used++;
}

void vk_check_eq_end(VkCommandBuffer cb, int query)
{
    if (query < 0) return;
    std::lock_guard<std::mutex> lock(g_mu);
    eq_slot &r = g_eq[vk_ring_slot_index()];
    // Queries not begun in this slot's current record are ignored.
    if (r.pool && (uint32_t)query < r.used) q_vkCmdEndQuery(cb, r.pool, (uint32_t)query);
}

}  // extern "C"
