/*
 * Owns the renderer's GPU submissions, each numbered by the value it signals on the timeline
 * semaphore. Work is recorded into one of VK_RING_SLOTS ring slots, each with a main buffer, an
 * upload buffer and its own descriptor pools. vk_ring_slot reuses a slot only after waiting for
 * the submission it last held. vk_submit_extra ends both buffers, submits them with the timeline
 * signal, advances g_S and the slot index, then frees deferred objects whose submission has
 * completed. Every wait goes through vk_wait_seq, which applies a time limit, keeps per-label
 * totals and ends the process on a timeout or a lost device.
 */
#include "runtime/nvn/vulkan/device/vk_submit.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_calls_up.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

// Label of this thread's next wait; vk_wait_seq reads and clears it.
thread_local const char *vk_wait_reason;
// True only on the render worker thread, whose waits update the stall-report label.
thread_local bool vk_is_render_worker;

vk_totals_t vk_totals;
extern "C" {
std::atomic<const char *> g_rq_where{nullptr};
std::atomic<uint64_t> g_rq_where_ns{0};
}

namespace {

// Recursive, so a thread already holding it through vk_queue_lock may lock it again.
std::recursive_mutex g_queue_mu;

// Default GPU wait limit, 10 s.
constexpr uint64_t kWaitLimitNs = 10000000000ull;
constexpr int kWaitLabels = 12;
constexpr int kDevlostNotes = 64;
constexpr int kDevlostNoteBytes = 128;

// The submission mutex guards S and the slot index against fence queries of
// other threads; the executing thread reads its own writes without it.
std::mutex g_submit_mu;
// Sequence of the last submitted batch; 0 before the first.
std::atomic<uint64_t> g_S{0};
// Slot being recorded now; it moves on after each submit.
int g_index;
vk_ring_slot_rec g_slots[VK_RING_SLOTS];

std::atomic<uint32_t> g_readback_requested{0};
std::atomic<uint64_t> g_wait_limit_ns{kWaitLimitNs};

struct pending_readback {
    VmaAllocation allocation;
    uint64_t seq;
};
// Per thread: the allocation to invalidate once a wait reaches seq; seq 0 means none is pending.
thread_local pending_readback t_readback;

const char kOtherLabel[] = "other";
std::mutex g_label_mu;
// Wait totals per label, matched by pointer and filled in first-use order.
vk_wait_label_stat g_labels[kWaitLabels];

std::mutex g_devlost_mu;
// Ring of the latest notes, kept only when the trace switch is on.
char g_devlost[kDevlostNotes][kDevlostNoteBytes];
uint64_t g_devlost_count;

bool devlost_on()
{
    // Read once: the trace is on when the environment value parses to nonzero.
    static const bool on = [] {
        const char *v = std::getenv("TOLVENAR_VK_DEVLOST_TRACE");
        return v && std::atoi(v) != 0;
    }();
    return on;
}

enum class dead_kind : uint8_t { image, buffer, import, view, pipeline };

// An object the GPU may still use, destroyed once submission `seq` has
// completed.
struct deferred {
    dead_kind kind;
    uint64_t seq;
    VkImage image;
    VkBuffer buffer;
    VkImageView view;
    VkPipeline pipeline;
    VmaAllocation allocation;
    VkDeviceMemory memory;
};
std::vector<deferred> g_deferred;

uint64_t defer(deferred d)
{
    if (g_deferred.capacity() == 0) g_deferred.reserve(256);
    // The submission now being recorded is the last one that can use it.
    d.seq = vk_pending_seq();
    g_deferred.push_back(d);
    return d.seq;
}

// An import entry owns a raw buffer and device memory rather than an allocator allocation.
void destroy(const deferred &e)
{
    switch (e.kind) {
    case dead_kind::image: vmaDestroyImage(g_vk.vma, e.image, e.allocation); break;
    case dead_kind::buffer: vmaDestroyBuffer(g_vk.vma, e.buffer, e.allocation); break;
    case dead_kind::import:
        vkDestroyBuffer(g_vk.dev, e.buffer, nullptr);
        vkFreeMemory(g_vk.dev, e.memory, nullptr);
        break;
    case dead_kind::view: vkDestroyImageView(g_vk.dev, e.view, nullptr); break;
    case dead_kind::pipeline: vkDestroyPipeline(g_vk.dev, e.pipeline, nullptr); break;
    }
}

// Part of renderer_wait_seq's optional statistics.
struct syncwait_stats {
    std::mutex mu;
    // Totals since the last report, which is printed every 60 waits.
    uint64_t waits, ns, behind;
} g_syncwait;

bool syncwait_log_on()
{
    static const bool on = std::getenv("TAVO_LOG_SYNCWAIT") != nullptr;
    return on;
}

// Allocates the buffer on the slot's first use, then begins it for one submission. The recording
// flag is set under the submit mutex because renderer_fence_seq reads it from other threads.
void cmd_begin(vk_ring_slot_rec *s, VkCommandBuffer *cb, uint8_t *recording)
{
    if (!*cb) {
        // The pool is shared with the buffers the record thread fills.
        vkq_drain();
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = g_vk.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = q_vkBeginCommandBuffer(*cb, &bi);
    if (r != VK_SUCCESS) vk_fatal_call("vkBeginCommandBuffer(*cb, &bi)", r, __FILE__, __LINE__);
    std::lock_guard<std::mutex> lock(g_submit_mu);
    *recording = 1;
    (void)s;
}

}  // namespace

extern "C" {

void vk_queue_lock(void) { g_queue_mu.lock(); }
void vk_queue_unlock(void) { g_queue_mu.unlock(); }

// Waits for the whole device to go idle while holding a vk_queue_guard; does nothing before the
// device or the entry point exist.
void vk_device_wait(void)
{
    if (!g_vk.dev || !g_vk_sc.device_wait_idle) return;
    vk_queue_guard guard;
    g_vk_sc.device_wait_idle(g_vk.dev);
}

// The number that the batch now being recorded will signal.
uint64_t vk_pending_seq(void) { return g_S.load(std::memory_order_relaxed) + 1; }

uint64_t vk_completed_seq(void)
{
    uint64_t v = 0;
    VK_CHECK(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
    return v;
}

// Zero restores the 10 s default.
void vk_wait_limit_set_ns(uint64_t ns) { g_wait_limit_ns.store(ns ? ns : kWaitLimitNs); }

void vk_pending_readback_set(VmaAllocation allocation, uint64_t seq)
{
    t_readback.allocation = allocation;
    t_readback.seq = seq;
}

// Asks the next submission to end with a barrier for host reads.
void vk_readback_request(void) { g_readback_requested.store(1); }

// Blocks until the timeline reaches v; v 0 returns at once. Meanwhile the worker's stall label
// shows the wait reason, and it is restored afterwards.
void vk_wait_seq(uint64_t v)
{
    if (v == 0) {
        vk_wait_reason = nullptr;
        return;
    }
    const char *reason = vk_wait_reason;
    uint64_t t0 = plat_now_ns();
    const char *prev_where = nullptr;
    uint64_t prev_where_ns = 0;
    if (vk_is_render_worker) {
        prev_where = g_rq_where.load(std::memory_order_relaxed);
        prev_where_ns = g_rq_where_ns.load(std::memory_order_relaxed);
        g_rq_where.store(reason ? reason : "GPU wait", std::memory_order_relaxed);
        g_rq_where_ns.store(t0, std::memory_order_relaxed);
    }
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_vk.timeline;
    wi.pValues = &v;
    VkResult r = vkWaitSemaphores(g_vk.dev, &wi, g_wait_limit_ns.load(std::memory_order_relaxed));
    if (vk_is_render_worker) {
        g_rq_where.store(prev_where, std::memory_order_relaxed);
        g_rq_where_ns.store(prev_where_ns, std::memory_order_relaxed);
    }
    uint64_t elapsed = plat_now_ns() - t0;
    vk_totals.wait_a_ns.fetch_add(elapsed, std::memory_order_relaxed);
    vk_totals.wait_b_ns.fetch_add(elapsed, std::memory_order_relaxed);
    {
        const char *label = reason ? reason : kOtherLabel;
        std::lock_guard<std::mutex> lock(g_label_mu);
        // Adds to the entry with the same label pointer or to the first empty one. When all 12
        // entries hold other labels, the wait is not counted.
        for (auto &e : g_labels) {
            if (e.label == label || !e.label) {
                e.label = label;
                e.ns += elapsed;
                e.count++;
                break;
            }
        }
    }
    vk_wait_reason = nullptr;
    // A timeout dumps the device-loss notes and ends the process.
    if (r == VK_TIMEOUT) {
        vk_devlost_dump();
        vk_fatal("FATAL: [vk] GPU did not finish submission %llu within 10 s (hang or device lost)\n",
                 (unsigned long long)v);
    }
    if (r != VK_SUCCESS) {
        vk_devlost_dump();
        vk_device_fault_report();
        vk_fatal("FATAL: vkWaitSemaphores: %d (device lost)\n", (int)r);
    }
    // Once this wait covers the pending readback's submission, its memory is invalidated so host
    // reads see the GPU writes.
    if (t_readback.seq && t_readback.seq <= v) {
        VmaAllocation readback_allocation = t_readback.allocation;
        VK_CHECK(vmaInvalidateAllocation(g_vk.vma, readback_allocation, 0, VK_WHOLE_SIZE));
        t_readback.seq = 0;
    }
    vk_counters_harvest(v);
}

// Returns the smaller of the entries used and max. clear empties the whole table, including
// entries that were not copied.
int vk_wait_labels(vk_wait_label_stat *out, int max, int clear)
{
    std::lock_guard<std::mutex> lock(g_label_mu);
    int n = 0;
    for (auto &e : g_labels) {
        if (!e.label) break;
        if (n < max) out[n++] = e;
    }
    if (clear) std::memset(g_labels, 0, sizeof g_labels);
    return n;
}

// A slot whose seq differs from the next sequence still holds an older submission. The code waits
// for it, harvests its timing and counters, resets its descriptor pools and claims the slot. At
// start g_S is 0, next is 1 and the slot's seq is 0, so the wait returns at once.
vk_ring_slot_rec *vk_ring_slot(void)
{
    vk_ring_slot_rec *s = &g_slots[g_index];
    uint64_t next = g_S.load(std::memory_order_relaxed) + 1;
    if (s->seq != next) {
        vk_wait_reason = "ring slot";
        vk_wait_seq(s->seq);
        vk_timing_harvest(s, g_index);
        vk_counters_harvest(s->seq);
        for (int i = 0; i < s->npools; i++) VK_CHECK(vkResetDescriptorPool(g_vk.dev, s->pools[i], 0));
        std::lock_guard<std::mutex> lock(g_submit_mu);
        s->pool_index = 0;
        s->seq = next;
        s->upload_timing_written = 0;
        s->main_recording = 0;
        s->upload_recording = 0;
    }
    return s;
}

const vk_ring_slot_rec *vk_ring_slot_at(int i) { return &g_slots[i & (VK_RING_SLOTS - 1)]; }

int vk_ring_slot_index(void) { return g_index; }

// Sets each dynamic state listed here to one baseline, as a freshly begun command buffer carries
// none.
void vk_dynamic_state_reset(VkCommandBuffer cb)
{
    static const float zero[4] = {0, 0, 0, 0};
    q_vkCmdSetDepthBias(cb, 0.0f, 0.0f, 0.0f);
    q_vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    q_vkCmdSetBlendConstants(cb, zero);
    q_vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 255);
    q_vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 255);
    q_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    q_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    q_vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    q_vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    q_vkCmdSetDepthTestEnable(cb, VK_FALSE);
    q_vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    q_vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    q_vkCmdSetStencilTestEnable(cb, VK_FALSE);
    q_vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                        VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    q_vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
}

void vk_full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    q_vkCmdPipelineBarrier2(cb, &di);
}

// Begins the main buffer on its first use in the slot, clearing bound state and resetting dynamic
// state. Timing uses four queries per slot: slot 2 writes main start at 8, main end at 9, upload
// start at 10 and upload end at 11.
VkCommandBuffer vk_cmd(void)
{
    vk_ring_slot_rec *s = vk_ring_slot();
    if (s->main_recording) return s->main;
    cmd_begin(s, &s->main, &s->main_recording);
    vk_bound_state_clear();
    vk_dynamic_state_reset(s->main);
    vk_query_pools_begin(g_index, s->main);
    vk_gpuprof_mark(s->main, "(submission start; includes GPU idle before it)");
    VkQueryPool timing = vk_exec_timing_pool();
    if (timing && vk_timing_wanted()) {
        q_vkCmdResetQueryPool(s->main, timing, (uint32_t)g_index * 4, 2);
        q_vkCmdWriteTimestamp2(s->main, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, timing, (uint32_t)g_index * 4);
        s->present_count = renderer_present_count();
        s->main_timing_written = 1;
    }
    return s->main;
}

// Begins the upload buffer with a full barrier so its copies wait for earlier GPU work; it is
// submitted before main in the same batch.
VkCommandBuffer vk_upload_cmd(void)
{
    vk_ring_slot_rec *s = vk_ring_slot();
    if (s->upload_recording) return s->upload;
    cmd_begin(s, &s->upload, &s->upload_recording);
    VkQueryPool timing = vk_exec_timing_pool();
    if (timing && vk_timing_wanted()) {
        q_vkCmdResetQueryPool(s->upload, timing, (uint32_t)g_index * 4 + 2, 2);
        q_vkCmdWriteTimestamp2(s->upload, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, timing, (uint32_t)g_index * 4 + 2);
        s->upload_timing_written = 1;
    }
    vk_full_barrier(s->upload);
    return s->upload;
}

void vk_submit_extra(VkSemaphore wait_semaphore, VkSemaphore signal_semaphore)
{
    vk_pass_finish(0);
    vk_ring_slot_rec *s = vk_ring_slot();
    // Nothing is submitted when neither buffer is recording and no semaphore is given.
    if (!s->main_recording && !s->upload_recording && !wait_semaphore && !signal_semaphore) return;
    const uint64_t seq = s->seq;
    vc_flush();
    vk_transient_flush_for(seq);
    VkQueryPool timing = vk_exec_timing_pool();
    VkCommandBufferSubmitInfo cbs[2]{};
    uint32_t ncb = 0;
    if (s->upload_recording) {
        // The closing full barrier makes the upload writes visible to the main buffer submitted
        // after it.
        vk_full_barrier(s->upload);
        if (s->upload_timing_written && timing)
            q_vkCmdWriteTimestamp2(s->upload, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timing, (uint32_t)g_index * 4 + 3);
        VkResult r = q_vkEndCommandBuffer(s->upload);
        if (r != VK_SUCCESS) vk_fatal_call("vkEndCommandBuffer(s->upload)", r, __FILE__, __LINE__);
        cbs[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbs[ncb++].commandBuffer = s->upload;
    }
    // Begins main if it was not recording, so each submission made past the early return carries a
    // main buffer. vk_cmd finds the same slot, because g_S has not moved yet.
    VkCommandBuffer main = vk_cmd();
    if (s->main_timing_written && timing)
        q_vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timing, (uint32_t)g_index * 4 + 1);
    // A pending readback request adds a barrier for host reads and is consumed by this submission.
    if (g_readback_requested.exchange(0)) {
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        q_vkCmdPipelineBarrier2(main, &di);
    }
    VkResult er = q_vkEndCommandBuffer(main);
    if (er != VK_SUCCESS) vk_fatal_call("vkEndCommandBuffer(s->main)", er, __FILE__, __LINE__);
    cbs[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbs[ncb++].commandBuffer = main;

    VkSemaphoreSubmitInfo waits{}, signals[2]{};
    waits.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    waits.semaphore = wait_semaphore;
    // The wait semaphore holds back only color attachment output.
    waits.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    signals[0].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signals[0].semaphore = g_vk.timeline;
    signals[0].value = seq;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals[1].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signals[1].semaphore = signal_semaphore;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = wait_semaphore ? 1 : 0;
    si.pWaitSemaphoreInfos = &waits;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = cbs;
    // The second signal entry is used only when a signal semaphore is given.
    si.signalSemaphoreInfoCount = signal_semaphore ? 2 : 1;
    si.pSignalSemaphoreInfos = signals;

    vk_devlost_note("submit %llu", (unsigned long long)seq);
    vkq_drain();
    const bool prof = vk_exec_profiling();
    uint64_t t0 = prof ? plat_now_ns() : 0;
    VkResult sr;
    {
        vk_queue_guard queue;
        sr = g_vk.queue_submit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
    }
    if (sr != VK_SUCCESS) {
        if (sr == VK_ERROR_DEVICE_LOST) vk_devlost_dump();
        vk_fatal_call("sr", sr, __FILE__, __LINE__);
    }
    if (prof) vk_totals.submit_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
    {
        // g_S and the slot index move together under the submit mutex, so renderer_fence_seq never
        // sees one without the other.
        std::lock_guard<std::mutex> lock(g_submit_mu);
        g_S.store(seq, std::memory_order_relaxed);
        g_index = (g_index + 1) % VK_RING_SLOTS;
    }
    vk_totals.flushes.fetch_add(1, std::memory_order_relaxed);
    vk_totals.submissions.fetch_add(1, std::memory_order_relaxed);
    vk_totals.report_submissions.fetch_add(1, std::memory_order_relaxed);
    vk_collect_dead();
}

void renderer_submit(void) { vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE); }

// Submits, then waits for the newest submission; a reason already set by the caller is kept.
void renderer_flush(void)
{
    renderer_submit();
    uint64_t s;
    {
        std::lock_guard<std::mutex> lock(g_submit_mu);
        s = g_S.load(std::memory_order_relaxed);
    }
    if (!vk_wait_reason) vk_wait_reason = "flush";
    vk_wait_seq(s);
}

void renderer_sync(void)
{
    uint64_t s;
    {
        std::lock_guard<std::mutex> lock(g_submit_mu);
        s = g_S.load(std::memory_order_relaxed);
    }
    vk_wait_reason = "QueueFinish / sync all";
    vk_wait_seq(s);
}

// Counts work recorded but not yet submitted. With g_S at 7 and the current slot recording seq 8,
// it returns 8; with nothing recording it returns 7.
uint64_t renderer_fence_seq(void)
{
    std::lock_guard<std::mutex> lock(g_submit_mu);
    uint64_t s = g_S.load(std::memory_order_relaxed);
    const vk_ring_slot_rec &slot = g_slots[g_index];
    return s + ((slot.seq == s + 1 && (slot.main_recording || slot.upload_recording)) ? 1 : 0);
}

// Never waits past the last submission. With f at 9 and g_S at 7 it waits for 7 and labels the
// wait as not yet submitted; f of 0 returns at once.
void renderer_wait_seq(uint64_t f)
{
    if (f == 0) return;
    uint64_t s;
    {
        std::lock_guard<std::mutex> lock(g_submit_mu);
        s = g_S.load(std::memory_order_relaxed);
    }
    vk_wait_reason = s < f ? "SyncWait (fence not submitted yet)" : "SyncWait";
    uint64_t target = s < f ? s : f;
    if (!syncwait_log_on()) {
        vk_wait_seq(target);
        return;
    }
    uint64_t t0 = plat_now_ns();
    uint64_t done_before = vk_completed_seq();
    vk_wait_seq(target);
    uint64_t ns = plat_now_ns() - t0;
    std::lock_guard<std::mutex> lock(g_syncwait.mu);
    g_syncwait.ns += ns;
    g_syncwait.behind += s - target;
    // On every 60th wait it prints averages over those waits and starts new totals.
    if (++g_syncwait.waits % 60 == 0) {
        std::fprintf(stderr,
                     "[syncwait] waits for submission %llu, newest %llu (%llu behind), done before %llu; last 60: avg "
                     "%.2f ms, avg %.1f behind\n",
                     (unsigned long long)f, (unsigned long long)s, (unsigned long long)(s - target),
                     (unsigned long long)done_before, g_syncwait.ns / 60.0 / 1e6, g_syncwait.behind / 60.0);
        g_syncwait.ns = 0;
        g_syncwait.behind = 0;
    }
}

// Tries the slot's pools from pool_index on, moving to the next pool when allocation fails and
// creating a pool when all have been tried. Reaching VK_SLOT_POOLS pools ends the process. The
// pools are reset when the slot is reused.
VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout)
{
    vk_ring_slot_rec *s = vk_ring_slot();
    for (;;) {
        if (s->pool_index == s->npools) {
            if (s->npools == VK_SLOT_POOLS) vk_fatal("FATAL: descriptor pools exhausted\n");
            static const VkDescriptorPoolSize sizes[] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32768},         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
                {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
                {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},                 {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
            };
            VkDescriptorPoolCreateInfo ci{};
            ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            ci.maxSets = 8192;
            ci.poolSizeCount = sizeof sizes / sizeof sizes[0];
            ci.pPoolSizes = sizes;
            VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &ci, NULL, &s->pools[s->npools++]));
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = s->pools[s->pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) == VK_SUCCESS) return set;
        s->pool_index++;
    }
}

// Only the worker thread publishes labels; calls from any other thread are ignored.
void vk_rq_at(const char *label)
{
    if (!vk_is_render_worker) return;
    g_rq_where.store(label, std::memory_order_relaxed);
    g_rq_where_ns.store(plat_now_ns(), std::memory_order_relaxed);
}

void vk_end_pass(void) { vk_pass_finish(0); }

// Used after outside code has recorded into the main buffer: forgets bound state and restores the
// baseline dynamic state.
void vk_external_state_changed(void)
{
    vk_bound_state_clear();
    vk_dynamic_state_reset(vk_cmd());
}

// Notes are kept only with the trace on. Each is cut to 127 characters, and the 65th note
// overwrites the first.
void vk_devlost_note(const char *fmt, ...)
{
    if (!devlost_on()) return;
    std::lock_guard<std::mutex> lock(g_devlost_mu);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_devlost[g_devlost_count % kDevlostNotes], kDevlostNoteBytes, fmt, ap);
    va_end(ap);
    g_devlost_count++;
}

void vk_dl_note_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level)
{
    vk_devlost_note("  upload %p %ux%u lv%u", (void *)image, width, height, level);
}

// Prints from the oldest kept note: after 70 notes, it prints notes 6 through 69 in order.
void vk_devlost_dump(void)
{
    if (!devlost_on()) return;
    std::lock_guard<std::mutex> lock(g_devlost_mu);
    std::fprintf(stderr, "[vk] last GPU operations before the device loss (oldest first):\n");
    uint64_t n = g_devlost_count < kDevlostNotes ? g_devlost_count : kDevlostNotes;
    for (uint64_t i = g_devlost_count - n; i < g_devlost_count; i++)
        std::fprintf(stderr, "[vk]   %s\n", g_devlost[i % kDevlostNotes]);
    std::fflush(stderr);
}

// Each defer call returns the submission after which the object is destroyed.
uint64_t vk_defer_image(VkImage image, VmaAllocation allocation)
{
    return defer({.kind = dead_kind::image, .image = image, .allocation = allocation});
}

uint64_t vk_defer_buffer(VkBuffer buffer, VmaAllocation allocation)
{
    return defer({.kind = dead_kind::buffer, .buffer = buffer, .allocation = allocation});
}

uint64_t vk_defer_import(VkBuffer buffer, VkDeviceMemory memory)
{
    return defer({.kind = dead_kind::import, .buffer = buffer, .memory = memory});
}

uint64_t vk_defer_view(VkImageView view) { return defer({.kind = dead_kind::view, .view = view}); }

uint64_t vk_defer_pipeline(VkPipeline pipeline) { return defer({.kind = dead_kind::pipeline, .pipeline = pipeline}); }

uint32_t vk_deferred_count(void) { return (uint32_t)g_deferred.size(); }

// Destroys each entry whose submission the timeline has reached and compacts the rest in order. An
// entry from submission 12 stays while 11 is the last completed one and goes once 12 completes.
void vk_collect_dead(void)
{
    if (g_deferred.empty()) return;
    const uint64_t done = vk_completed_seq();
    size_t keep = 0;
    for (const deferred &e : g_deferred) {
        if (e.seq > done)
            g_deferred[keep++] = e;
        else
            destroy(e);
    }
    g_deferred.resize(keep);
}

}  // extern "C"
