/*
 * Defers Vulkan command recording to a dedicated record thread through a single-producer,
 * single-consumer byte ring. When queueing is on, each q_ wrapper reserves a record: a 16-byte
 * header holding op, size and command buffer, followed by a payload with the caller's arrays
 * copied behind it. The wrapper fills the record and publishes it by advancing g_published.
 * replay_main reads records up to g_published, makes the real Vulkan call for each op and advances
 * g_replayed, which frees ring space for the producer. The switch is decided once from environment
 * variables on first use. When it is off, or a record is too large, or an input carries a pNext
 * chain, the wrapper calls Vulkan directly, draining the queue first in the last two cases so the
 * order of commands is kept. vkq_drain blocks its caller until everything already published has
 * been replayed.
 */
#include "runtime/nvn/vulkan/vkq.h"

#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "runtime/core/pending_placeholders.h"
#include "runtime/core/plat.h"
#include "runtime/nvn/vulkan/vk_context.h"
#include "runtime/nvn/vulkan/vk_fatal.h"
#include "runtime/nvn/vulkan/vkq_internal.h"

namespace {

// Values of g_state. Undecided lasts only until the first queue_on call runs decide.
enum : int { kUndecided = -1, kOff = 0, kOn = 1 };

// Read on every wrapper call with an acquire load. Only decide writes it, under g_decide_mu, and
// only while it is still undecided, so it changes at most once.
std::atomic<int> g_state{kUndecided};
std::mutex g_decide_mu;

// Ring storage. Its size is a power of two of at least 1 MB, so a 64-bit stream position masked
// with g_mask gives the byte offset. For example, position 0x500010 in a 4 MB ring is offset
// 0x100010.
uint8_t *g_ring;
uint64_t g_ring_size;
uint64_t g_mask;
// Number of pause iterations the replayer spins before sleeping. It is 0 unless TOLVENAR_VKQ_SPIN
// is set, which sends an idle replayer straight to sleep.
int g_spin;
// Bytes that must be pending before publish wakes a sleeping replayer. The default is 512 records
// of 32 bytes, which is 16384 bytes.
uint64_t g_batch_bytes = 512 * 32;

// Producer side: only the recording thread touches these.
uint64_t g_reserve;
// Header of the record reserved but not yet published. publish reads the record's size from it.
uint8_t *g_filling;

// Stream positions of the end of the last published record and the last replayed record. Both only
// grow. Each sits on its own 64-byte line so that producer and replayer writes do not share a
// cache line.
alignas(64) std::atomic<uint64_t> g_published{0};
alignas(64) std::atomic<uint64_t> g_replayed{0};
// Set to 1 by the replayer just before it waits on g_wake_cv, and cleared when it wakes. Whoever
// swaps it back to 0 sends the one signal.
alignas(64) std::atomic<uint32_t> g_sleeping{0};
// Nonzero while a vkq_drain caller waits on g_drain_cv. The replayer then broadcasts each time it
// goes idle.
std::atomic<uint32_t> g_drainer{0};

// The wake pair serves the replayer's sleep. The drain pair serves threads blocked in vkq_drain.
pthread_mutex_t g_wake_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake_cv = PTHREAD_COND_INITIALIZER;
pthread_mutex_t g_drain_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_drain_cv = PTHREAD_COND_INITIALIZER;

// Written by one side, read and zeroed by vkq_stats from any thread.
std::atomic<uint64_t> st_records{0}, st_wakes{0}, st_drains{0}, st_drain_ns{0}, st_full_ns{0}, st_busy_ns{0};
// Makes sure the oversize message is printed only the first time a record fails to fit.
std::atomic<bool> g_oversize_logged{false};

inline void cpu_pause() { _mm_pause(); }

// Not an atomic read-modify-write, so two threads bumping the same counter could lose increments.
// Each counter is meant to have a single writer.
inline void bump(std::atomic<uint64_t> &c, uint64_t v = 1)
{
    // One writer per counter: a plain add that stays race-free for readers.
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// The relaxed load keeps the common case, with no sleeper, free of a read-modify-write. The
// exchange clears the flag, so only one caller signals per sleep. Signalling under g_wake_mu means
// the signal cannot fall between the replayer's last check of g_published and its wait.
void wake_replayer()
{
    if (g_sleeping.load(std::memory_order_relaxed) && g_sleeping.exchange(0) == 1) {
        bump(st_wakes);
        pthread_mutex_lock(&g_wake_mu);
        pthread_cond_signal(&g_wake_cv);
        pthread_mutex_unlock(&g_wake_mu);
    }
}

// ---- replay ----

template <class T>
inline const T &payload(const vkq_record_header *h)
{
    // The payload starts right after the header, at the same 16-byte offset that reserve hands to
    // the wrappers.
    return *reinterpret_cast<const T *>(h + 1);
}

// Reports the failed call, its VkResult and the source line, and does not return.
[[noreturn]] void replay_fail(const char *call, VkResult r, int line)
{
    vk_fatal_call(call, (int)r, __FILE__, line);
}

}  // namespace

// Payload layouts. Pointer fields point at the arrays copied behind the
// fixed fields, so that a record stands on its own once written.
namespace vkq_payload {
// Field widths are fixed (handles as uint64_t, enums as uint32_t), so a record's layout does not
// depend on how the caller's types are declared.
struct begin { uint32_t flags; };
struct draw { uint32_t vertex_count, instance_count, first_vertex, first_instance; };
struct draw_indexed { uint32_t index_count, instance_count, first_index; int32_t vertex_offset; uint32_t first_instance; };
struct dispatch { uint32_t x, y, z; };
struct bind_pipeline { uint32_t bind_point; uint64_t pipeline; };
// sets and offsets point into the same record, just after this fixed part. They are null when
// their count is zero.
struct bind_sets {
    uint32_t bind_point;
    uint64_t layout;
    uint32_t first_set, set_count, offset_count;
    const VkDescriptorSet *sets;
    const uint32_t *offsets;
};
struct push_constants { uint64_t layout; uint32_t stages, offset, size; const void *values; };
struct bind_vertex { uint32_t first, count; const VkBuffer *buffers; const VkDeviceSize *offsets; };
struct bind_index { uint64_t buffer, offset; uint32_t type; };
struct viewport { uint32_t first, count; const VkViewport *viewports; };
struct scissor { uint32_t first, count; const VkRect2D *rects; };
struct blend { float c[4]; };
struct depth_bias { float constant, clamp, slope; };
struct value { uint32_t v; };
struct stencil_op { uint32_t faces, fail, pass, depth_fail, compare; };
struct face_value { uint32_t faces, value; };
struct copy_buffer { uint64_t src, dst; uint32_t count; const VkBufferCopy *regions; };
struct copy_image { uint64_t src, dst; uint32_t src_layout, dst_layout, count; const VkImageCopy *regions; };
struct buffer_image { uint64_t src, dst; uint32_t layout, count; const VkBufferImageCopy *regions; };
struct blit { uint64_t src, dst; uint32_t src_layout, dst_layout, count, filter; const VkImageBlit *regions; };
struct resolve { uint64_t src, dst; uint32_t src_layout, dst_layout, count; const VkImageResolve *regions; };
struct clear_color { uint64_t image; uint32_t layout, count; VkClearColorValue color; const VkImageSubresourceRange *ranges; };
struct clear_ds { uint64_t image; uint32_t layout, count; VkClearDepthStencilValue value; const VkImageSubresourceRange *ranges; };
struct clear_att { uint32_t attachment_count, rect_count; const VkClearAttachment *attachments; const VkClearRect *rects; };
struct reset_query { uint64_t pool; uint32_t first, count; };
struct timestamp { uint64_t pool; uint32_t query; uint64_t stage; };
// Holds a function pointer that replay_one calls on the record thread with the stored value.
struct fbl { vkq_fbl_fn fn; uint32_t value; };
struct bind_vertex2 {
    uint32_t first, count;
    const VkBuffer *buffers;
    const VkDeviceSize *offsets, *sizes, *strides;
};
struct begin_query { uint64_t pool; uint32_t query, flags; };
struct end_query { uint64_t pool; uint32_t query; };
struct mark { vkq_mark_fn fn; uint64_t buffer, offset; uint32_t stage, marker; };
struct fill { uint64_t buffer, offset, size; uint32_t data; };
// Only the marker pointer is stored, not what it points to.
struct checkpoint { vkq_checkpoint_fn fn; const void *marker; };

// The fixed part of each record must fit the payload the format reserves.
static_assert(sizeof(begin) <= 4 && sizeof(draw) <= 24 && sizeof(draw_indexed) <= 24 && sizeof(dispatch) <= 24);
static_assert(sizeof(bind_pipeline) <= 16 && sizeof(bind_sets) <= 64 && sizeof(push_constants) <= 40);
static_assert(sizeof(bind_vertex) <= 40 && sizeof(bind_index) <= 24 && sizeof(viewport) <= 24);
static_assert(sizeof(scissor) <= 24 && sizeof(blend) <= 16 && sizeof(depth_bias) <= 16 && sizeof(value) <= 20);
static_assert(sizeof(stencil_op) <= 20 && sizeof(face_value) <= 20);
// The 240 bytes that q_vkCmdBeginRendering reserves cover the VkRenderingInfo plus copies of a
// depth and a stencil attachment. Each colour attachment then adds its own 72 bytes.
static_assert(sizeof(VkRenderingInfo) + 2 * sizeof(VkRenderingAttachmentInfo) <= 240 &&
              sizeof(VkRenderingAttachmentInfo) == 72);
// These element sizes are the per-barrier byte counts (48, 80 and 96) that q_vkCmdPipelineBarrier2
// adds to its 88-byte base.
static_assert(sizeof(VkDependencyInfo) <= 88 && sizeof(VkMemoryBarrier2) == 48 &&
              sizeof(VkBufferMemoryBarrier2) == 80 && sizeof(VkImageMemoryBarrier2) == 96);
static_assert(sizeof(copy_buffer) <= 48 && sizeof(VkBufferCopy) == 24);
static_assert(sizeof(copy_image) <= 48 && sizeof(VkImageCopy) == 68);
static_assert(sizeof(buffer_image) <= 48 && sizeof(VkBufferImageCopy) == 56);
static_assert(sizeof(blit) <= 48 && sizeof(VkImageBlit) == 80);
static_assert(sizeof(resolve) <= 48 && sizeof(VkImageResolve) == 68);
static_assert(sizeof(clear_color) <= 48 && sizeof(clear_ds) <= 48 && sizeof(VkImageSubresourceRange) == 20);
static_assert(sizeof(clear_att) <= 40 && sizeof(VkClearAttachment) == 24 && sizeof(VkClearRect) == 24);
static_assert(sizeof(reset_query) <= 24 && sizeof(timestamp) <= 24 && sizeof(fbl) <= 16);
static_assert(sizeof(bind_vertex2) <= 72 && sizeof(begin_query) <= 24 && sizeof(end_query) <= 24);
static_assert(sizeof(mark) <= 32 && sizeof(fill) <= 32 && sizeof(checkpoint) <= 16);
}  // namespace vkq_payload

namespace {
using namespace vkq_payload;

// Makes the real Vulkan call for one record, selected by its op number, on the command buffer
// stored in the header. Every payload pointer already points inside the record, so the caller's
// memory is never read here.
void replay_one(const vkq_record_header *h)
{
    VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)h->cb;
    switch (h->op) {
    case 1: {
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = payload<begin>(h).flags;
        VkResult r = (vkBeginCommandBuffer)(cb, &bi);
        // q_vkBeginCommandBuffer and q_vkEndCommandBuffer have already returned VK_SUCCESS when
        // these ops run, so a failure cannot reach the caller and ends the run instead.
        if (r != VK_SUCCESS) replay_fail("(vkBeginCommandBuffer)(cb, &bi)", r, __LINE__);
        break;
    }
    case 2: {
        VkResult r = (vkEndCommandBuffer)(cb);
        if (r != VK_SUCCESS) replay_fail("(vkEndCommandBuffer)(cb)", r, __LINE__);
        break;
    }
    case 3: {
        auto &p = payload<draw>(h);
        vkCmdDraw(cb, p.vertex_count, p.instance_count, p.first_vertex, p.first_instance);
        break;
    }
    case 4: {
        auto &p = payload<draw_indexed>(h);
        vkCmdDrawIndexed(cb, p.index_count, p.instance_count, p.first_index, p.vertex_offset, p.first_instance);
        break;
    }
    case 5: {
        auto &p = payload<dispatch>(h);
        vkCmdDispatch(cb, p.x, p.y, p.z);
        break;
    }
    case 6: {
        auto &p = payload<bind_pipeline>(h);
        vkCmdBindPipeline(cb, (VkPipelineBindPoint)p.bind_point, (VkPipeline)p.pipeline);
        break;
    }
    case 7: {
        auto &p = payload<bind_sets>(h);
        vkCmdBindDescriptorSets(cb, (VkPipelineBindPoint)p.bind_point, (VkPipelineLayout)p.layout, p.first_set,
                                p.set_count, p.sets, p.offset_count, p.offset_count ? p.offsets : nullptr);
        break;
    }
    case 8: {
        auto &p = payload<push_constants>(h);
        vkCmdPushConstants(cb, (VkPipelineLayout)p.layout, p.stages, p.offset, p.size, p.values);
        break;
    }
    case 9: {
        auto &p = payload<bind_vertex>(h);
        vkCmdBindVertexBuffers(cb, p.first, p.count, p.buffers, p.offsets);
        break;
    }
    case 10: {
        auto &p = payload<bind_index>(h);
        vkCmdBindIndexBuffer(cb, (VkBuffer)p.buffer, p.offset, (VkIndexType)p.type);
        break;
    }
    case 11: {
        auto &p = payload<viewport>(h);
        vkCmdSetViewport(cb, p.first, p.count, p.viewports);
        break;
    }
    case 12: {
        auto &p = payload<scissor>(h);
        vkCmdSetScissor(cb, p.first, p.count, p.rects);
        break;
    }
    case 13: vkCmdSetBlendConstants(cb, payload<blend>(h).c); break;
    case 14: {
        auto &p = payload<depth_bias>(h);
        vkCmdSetDepthBias(cb, p.constant, p.clamp, p.slope);
        break;
    }
    case 15: vkCmdSetDepthBiasEnable(cb, payload<value>(h).v); break;
    case 16: vkCmdSetDepthTestEnable(cb, payload<value>(h).v); break;
    case 17: vkCmdSetDepthWriteEnable(cb, payload<value>(h).v); break;
    case 18: vkCmdSetDepthCompareOp(cb, (VkCompareOp)payload<value>(h).v); break;
    case 19: vkCmdSetStencilTestEnable(cb, payload<value>(h).v); break;
    case 20: {
        auto &p = payload<stencil_op>(h);
        vkCmdSetStencilOp(cb, p.faces, (VkStencilOp)p.fail, (VkStencilOp)p.pass, (VkStencilOp)p.depth_fail,
                          (VkCompareOp)p.compare);
        break;
    }
    case 21: vkCmdSetStencilCompareMask(cb, payload<face_value>(h).faces, payload<face_value>(h).value); break;
    case 22: vkCmdSetStencilWriteMask(cb, payload<face_value>(h).faces, payload<face_value>(h).value); break;
    case 23: vkCmdSetStencilReference(cb, payload<face_value>(h).faces, payload<face_value>(h).value); break;
    case 24: vkCmdSetCullMode(cb, payload<value>(h).v); break;
    case 25: vkCmdSetFrontFace(cb, (VkFrontFace)payload<value>(h).v); break;
    case 26: vkCmdSetPrimitiveTopology(cb, (VkPrimitiveTopology)payload<value>(h).v); break;
    case 27: vkCmdSetPrimitiveRestartEnable(cb, payload<value>(h).v); break;
    // The payload is the VkRenderingInfo copied by q_vkCmdBeginRendering, with its attachment
    // pointers redirected into the record. The call goes through the g_vk table, as the direct
    // path does.
    case 28: g_vk.begin_rendering(cb, &payload<VkRenderingInfo>(h)); break;
    case 29: g_vk.end_rendering(cb); break;
    case 30: g_vk.pipeline_barrier2(cb, &payload<VkDependencyInfo>(h)); break;
    case 31: {
        auto &p = payload<copy_buffer>(h);
        vkCmdCopyBuffer(cb, (VkBuffer)p.src, (VkBuffer)p.dst, p.count, p.regions);
        break;
    }
    case 32: {
        auto &p = payload<copy_image>(h);
        vkCmdCopyImage(cb, (VkImage)p.src, (VkImageLayout)p.src_layout, (VkImage)p.dst, (VkImageLayout)p.dst_layout,
                       p.count, p.regions);
        break;
    }
    case 33: {
        auto &p = payload<buffer_image>(h);
        vkCmdCopyBufferToImage(cb, (VkBuffer)p.src, (VkImage)p.dst, (VkImageLayout)p.layout, p.count, p.regions);
        break;
    }
    case 34: {
        auto &p = payload<buffer_image>(h);
        vkCmdCopyImageToBuffer(cb, (VkImage)p.src, (VkImageLayout)p.layout, (VkBuffer)p.dst, p.count, p.regions);
        break;
    }
    case 35: {
        auto &p = payload<blit>(h);
        vkCmdBlitImage(cb, (VkImage)p.src, (VkImageLayout)p.src_layout, (VkImage)p.dst, (VkImageLayout)p.dst_layout,
                       p.count, p.regions, (VkFilter)p.filter);
        break;
    }
    case 36: {
        auto &p = payload<resolve>(h);
        vkCmdResolveImage(cb, (VkImage)p.src, (VkImageLayout)p.src_layout, (VkImage)p.dst,
                          (VkImageLayout)p.dst_layout, p.count, p.regions);
        break;
    }
    case 37: {
        auto &p = payload<clear_color>(h);
        vkCmdClearColorImage(cb, (VkImage)p.image, (VkImageLayout)p.layout, &p.color, p.count, p.ranges);
        break;
    }
    case 38: {
        auto &p = payload<clear_ds>(h);
        vkCmdClearDepthStencilImage(cb, (VkImage)p.image, (VkImageLayout)p.layout, &p.value, p.count, p.ranges);
        break;
    }
    case 39: {
        auto &p = payload<clear_att>(h);
        vkCmdClearAttachments(cb, p.attachment_count, p.attachments, p.rect_count, p.rects);
        break;
    }
    case 40: {
        auto &p = payload<reset_query>(h);
        vkCmdResetQueryPool(cb, (VkQueryPool)p.pool, p.first, p.count);
        break;
    }
    case 41: {
        auto &p = payload<timestamp>(h);
        g_vk.write_timestamp2(cb, p.stage, (VkQueryPool)p.pool, p.query);
        break;
    }
    // Calls the recorded function on the record thread, with the command buffer and the stored
    // value.
    case 42: payload<fbl>(h).fn(cb, payload<fbl>(h).value); break;
    case 44: {
        auto &p = payload<bind_vertex2>(h);
        vkCmdBindVertexBuffers2(cb, p.first, p.count, p.buffers, p.offsets, p.sizes, p.strides);
        break;
    }
    case 46: {
        auto &p = payload<begin_query>(h);
        vkCmdBeginQuery(cb, (VkQueryPool)p.pool, p.query, p.flags);
        break;
    }
    case 47: vkCmdEndQuery(cb, (VkQueryPool)payload<end_query>(h).pool, payload<end_query>(h).query); break;
    case 48: {
        auto &p = payload<mark>(h);
        p.fn(cb, p.stage, (VkBuffer)p.buffer, p.offset, p.marker);
        break;
    }
    case 49: {
        auto &p = payload<fill>(h);
        vkCmdFillBuffer(cb, (VkBuffer)p.buffer, p.offset, p.size, p.data);
        break;
    }
    case 50: payload<checkpoint>(h).fn(cb, payload<checkpoint>(h).marker); break;
    // Ops 43 and 45, and any number with no case, end the run. replay_main checks the same numbers
    // before calling here.
    default: vk_fatal("FATAL: [vkq] bad record op %u\n", h->op);
    }
}

// Record-thread loop. Each pass takes a snapshot of g_published. When everything up to it is
// replayed, the thread tells any drainer, spins and then sleeps. Otherwise it replays every record
// up to the snapshot and loops.
void *replay_main(void *)
{
    plat_thread_name("vk-record");
    uint64_t r = 0;
    for (;;) {
        uint64_t p = g_published.load(std::memory_order_acquire);
        if (r == p) {
            // Idle: a drainer waiting for us is told before we sleep.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (g_drainer.load(std::memory_order_relaxed)) {
                pthread_mutex_lock(&g_drain_mu);
                pthread_cond_broadcast(&g_drain_cv);
                pthread_mutex_unlock(&g_drain_mu);
            }
            // With g_spin at 0, the default, this loop does nothing and the thread goes straight
            // to the sleep below.
            for (int i = 0; i < g_spin && g_published.load(std::memory_order_acquire) == r; i++) cpu_pause();
            if (g_published.load(std::memory_order_acquire) != r) continue;
            pthread_mutex_lock(&g_wake_mu);
            // The loop repeats after spurious wakeups and exits as soon as anything new has been
            // published.
            while (g_published.load(std::memory_order_acquire) == r) {
                g_sleeping.exchange(1);
                // Look once more after raising the flag: a record published
                // before the producer could see the flag would be missed.
                if (g_published.load(std::memory_order_seq_cst) != r) break;
                pthread_cond_wait(&g_wake_cv, &g_wake_mu);
            }
            // Cleared on every wake-up, so publish does not pay for wake calls while the replayer
            // is running.
            g_sleeping.store(0);
            pthread_mutex_unlock(&g_wake_mu);
            continue;
        }
        uint64_t t0 = plat_now_ns();
        while (r != p) {
            // r & g_mask gives the offset in the ring. A record never crosses the end of the ring,
            // because reserve fills the tail with a padding record first.
            const vkq_record_header *h = reinterpret_cast<const vkq_record_header *>(g_ring + (r & g_mask));
            if (h->op > 50 || h->op == 43 || h->op == 45) vk_fatal("FATAL: [vkq] bad record op %u\n", h->op);
            // Op 0 marks a padding record: it is skipped, but its size still advances r.
            if (h->op != 0) replay_one(h);
            r += h->size;
            // Released after each record rather than once per batch, so wait_room can reuse space
            // as soon as each record is done.
            g_replayed.store(r, std::memory_order_release);
        }
        st_busy_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
    }
    return nullptr;
}

// ok is true only when strtol consumed at least one digit. Null gives 0 with ok false, "12abc"
// gives 12 with ok true, and "abc" gives 0 with ok false.
long parse_number(const char *v, bool *ok)
{
    *ok = false;
    if (!v) return 0;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    *ok = end != v;
    return n;
}

// Runs once, guarded by the mutex and the recheck of g_state. Spin and batch are read even when
// the queue ends up off. Any failure to allocate the ring or start the thread leaves the queue
// off, and the wrappers then call Vulkan directly. For example, TOLVENAR_VKQ_SPIN=-5 gives 0, and
// TOLVENAR_VKQ_BATCH=100 gives 3200 batch bytes.
int decide()
{
    std::lock_guard<std::mutex> lock(g_decide_mu);
    int s = g_state.load(std::memory_order_acquire);
    if (s != kUndecided) return s;
    bool ok;
    long spin = parse_number(std::getenv("TOLVENAR_VKQ_SPIN"), &ok);
    g_spin = ok && spin > 0 ? (spin > (1L << 30) ? 1 << 30 : (int)spin) : 0;
    g_batch_bytes = (uint64_t)vkq_batch_records(std::getenv("TOLVENAR_VKQ_BATCH")) * 32;
    if (!vkq_switch_on(std::getenv("TOLVENAR_VKQ"))) {
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    uint64_t size = vkq_ring_bytes(std::getenv("TOLVENAR_VKQ_RING_MB"));
    // aligned_alloc needs the size to be a multiple of the alignment. A power of two of at least 1
    // MB always is a multiple of 64.
    uint8_t *ring = (uint8_t *)std::aligned_alloc(64, size);
    if (!ring) {
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    std::memset(ring, 0, size);  // no first-touch faults while recording
    g_ring = ring;
    g_ring_size = size;
    // The mask is valid only because vkq_ring_bytes returns a power of two.
    g_mask = size - 1;
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached and never joined; it loops for as long as the process runs.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&th, &attr, replay_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(ring);
        g_ring = nullptr;
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    std::fprintf(stderr, "[vkq] deferred command recording on (record thread, ring %llu MB)\n",
                 (unsigned long long)(size >> 20));
    // The release store makes g_ring, g_ring_size, g_mask, g_spin and g_batch_bytes visible to any
    // thread whose acquire load of g_state sees kOn.
    g_state.store(kOn, std::memory_order_release);
    return kOn;
}

// After the first decision this costs one acquire load. Only the first call, or calls racing with
// it, take the mutex in decide.
inline bool queue_on()
{
    int s = g_state.load(std::memory_order_acquire);
    if (__builtin_expect(s == kUndecided, 0)) s = decide();
    return s == kOn;
}

// end is the stream position just past the new record. There is room when end - g_replayed is at
// most the ring size, meaning no byte that has not been replayed would be overwritten. For
// example, in a 4 MB ring with 1 MB replayed, end = 5 MB fits, but end = 5 MB + 16 waits until
// more is replayed.
void wait_room(uint64_t end)
{
    if (end - g_replayed.load(std::memory_order_acquire) <= g_ring_size) return;
    uint64_t t0 = plat_now_ns();
    while (end - g_replayed.load(std::memory_order_acquire) > g_ring_size) {
        // The replayer only sleeps with nothing pending, but a record it
        // has not seen yet must never leave us spinning on a sleeper.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Wakes the replayer each time round the loop, so a record published below the batch
        // threshold cannot leave it asleep while this loop waits for space.
        wake_replayer();
        cpu_pause();
    }
    bump(st_full_ns, plat_now_ns() - t0);
}

// Reserves a record; null when it cannot fit the ring at all, in which case
// everything queued has been replayed and the caller records directly.
uint8_t *reserve(uint32_t op, VkCommandBuffer cb, uint64_t payload_bytes)
{
    // A record larger than the ring minus one header is never queued. Everything queued is drained
    // first, so the caller's direct call still comes after the earlier commands.
    uint64_t size = vkq_record_size(payload_bytes);
    if (size > g_ring_size - 16) {
        vkq_drain();
        if (!g_oversize_logged.exchange(true))
            std::fprintf(stderr, "[vkq] a %llu-byte command record does not fit the %llu MB ring; recorded directly\n",
                         (unsigned long long)size, (unsigned long long)(g_ring_size >> 20));
        return nullptr;
    }
    // When the record would run past the end of the ring, the tail is filled with an op-0 padding
    // record and the new record starts at offset 0. Positions and sizes are multiples of 16, so
    // the padding is at least one header long. For example, in a 1 MB ring with o = 1048544 and
    // size 64, the padding is 32 bytes and the record goes at offset 0.
    uint64_t o = g_reserve & g_mask;
    if (o + size > g_ring_size) {
        uint64_t pad = g_ring_size - o;
        // Waits for room for the padding and the record together, since both are written before
        // publish.
        wait_room(g_reserve + pad + size);
        auto *ph = reinterpret_cast<vkq_record_header *>(g_ring + o);
        ph->op = 0;
        // The cast is exact because the ring is at most 64 MB.
        ph->size = (uint32_t)pad;
        ph->cb = 0;
        g_reserve += pad;
        o = 0;
    } else {
        wait_room(g_reserve + size);
    }
    auto *h = reinterpret_cast<vkq_record_header *>(g_ring + o);
    h->op = op;
    h->size = (uint32_t)size;
    h->cb = (uint64_t)(uintptr_t)cb;
    // Remembered so that publish can read the size. The returned pointer is the payload, just past
    // the 16-byte header.
    g_filling = g_ring + o;
    return g_ring + o + 16;
}

// Advances the reserve position past the filled record and release-stores it as g_published, so
// the replayer sees the payload bytes. A sleeping replayer is woken only once at least
// g_batch_bytes are pending, so small records build up while it sleeps. For example, with the
// default 16384 batch bytes that is 512 records of 32 bytes. Otherwise the wake comes from
// wait_room or vkq_drain.
void publish()
{
    auto *h = reinterpret_cast<vkq_record_header *>(g_filling);
    bump(st_records);
    g_reserve += h->size;
    g_published.store(g_reserve, std::memory_order_release);
    // Orders the store to g_published before the load of g_sleeping, matching the replayer's
    // raise-then-recheck. Either the replayer sees the new record or this load sees it sleeping.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_sleeping.load(std::memory_order_relaxed) &&
        g_reserve - g_replayed.load(std::memory_order_acquire) >= g_batch_bytes)
        wake_replayer();
}

template <class T>
inline T *record(uint32_t op, VkCommandBuffer cb, uint64_t payload_bytes)
{
    // Null, meaning record directly, comes only from reserve's oversize path.
    return reinterpret_cast<T *>(reserve(op, cb, payload_bytes));
}

// Copies n elements behind the fixed part; returns the copy.
template <class E>
inline const E *append(uint8_t *&cursor, const E *src, uint32_t n)
{
    // A null source or zero count stores a null pointer, which replay passes on to Vulkan. The
    // caller must have counted sizeof(E) * n bytes in the payload size given to record.
    if (!src || n == 0) return nullptr;
    E *dst = reinterpret_cast<E *>(cursor);
    std::memcpy(dst, src, sizeof(E) * n);
    cursor += sizeof(E) * n;
    return dst;
}

template <class T>
inline uint8_t *after(T *p)
{
    // The first byte after the fixed part, where the appended arrays begin.
    return reinterpret_cast<uint8_t *>(p + 1);
}

// A single 32-bit value (ops 15 to 19 and 24 to 27).
inline bool record_value(uint32_t op, VkCommandBuffer cb, uint32_t v)
{
    // Returns false when the caller must make the Vulkan call itself: queueing is off or the
    // record did not fit.
    if (!queue_on()) return false;
    auto *p = record<value>(op, cb, 20);
    if (!p) return false;
    p->v = v;
    publish();
    return true;
}

inline bool record_face_value(uint32_t op, VkCommandBuffer cb, uint32_t faces, uint32_t v)
{
    if (!queue_on()) return false;
    auto *p = record<face_value>(op, cb, 20);
    if (!p) return false;
    p->faces = faces;
    p->value = v;
    publish();
    return true;
}

}  // namespace

extern "C" {

// A missing, invalid or non-positive value gives 4 MB. Otherwise the value is capped at 64 and
// rounded up to a power of two of megabytes. For example, "3" gives 4 MB, "5" gives 8 MB and "100"
// gives 64 MB.
uint64_t vkq_ring_bytes(const char *value)
{
    bool ok;
    long mb = parse_number(value, &ok);
    if (!ok || mb <= 0) return 4ull << 20;
    if (mb > 64) mb = 64;
    uint64_t bytes = 1ull << 20;
    while (bytes < ((uint64_t)mb << 20)) bytes <<= 1;
    return bytes;
}

// A missing, invalid or non-positive value gives 512. Anything above 4096 is capped at 4096.
int vkq_batch_records(const char *value)
{
    bool ok;
    long n = parse_number(value, &ok);
    if (!ok || n <= 0) return 512;
    return n > 4096 ? 4096 : (int)n;
}

// Only the first character is checked, so "1" and "10" turn queueing on, while "true" and "on"
// leave it off.
int vkq_switch_on(const char *value) { return value && value[0] == '1'; }

// Header plus payload, rounded up to a multiple of 16. For example, a 24-byte payload gives (24 +
// 31) & ~15 = 48, and an empty payload gives 16.
uint64_t vkq_record_size(uint64_t payload_bytes) { return (payload_bytes + 16 + 15) & ~15ull; }

// The positions are read at different moments without a lock, so they can differ from each other
// by records published or replayed in between.
void vkq_debug_state(vkq_debug_view *out)
{
    out->ring = g_ring;
    out->ring_size = g_ring_size;
    out->reserve = g_reserve;
    out->published = g_published.load(std::memory_order_acquire);
    out->replayed = g_replayed.load(std::memory_order_acquire);
}

// Also triggers the one-time decision if it has not been made yet.
int vkq_enabled(void) { return queue_on() ? 1 : 0; }

// Waits until everything published at the time of the call has been replayed; records published
// later are not waited for. It returns at once when queueing is not on or nothing is pending.
// Otherwise it wakes the replayer, spins up to 2000 pauses, then sleeps on g_drain_cv with
// g_drainer set, and the replayer broadcasts whenever it goes idle.
void vkq_drain(void)
{
    if (g_state.load(std::memory_order_acquire) != kOn) return;
    uint64_t target = g_published.load(std::memory_order_relaxed);
    if (g_replayed.load(std::memory_order_acquire) >= target) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_replayer();
    uint64_t t0 = plat_now_ns();
    for (int i = 0; i < 2000 && g_replayed.load(std::memory_order_acquire) < target; i++) cpu_pause();
    if (g_replayed.load(std::memory_order_acquire) < target) {
        pthread_mutex_lock(&g_drain_mu);
        g_drainer.exchange(1);
        // Wakes the replayer again before each wait, in case it went to sleep with the target not
        // yet reached.
        while (g_replayed.load(std::memory_order_seq_cst) < target) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            wake_replayer();
            pthread_cond_wait(&g_drain_cv, &g_drain_mu);
        }
        g_drainer.store(0);
        pthread_mutex_unlock(&g_drain_mu);
    }
    bump(st_drains);
    bump(st_drain_ns, plat_now_ns() - t0);
}

// When queueing is not on, returns the state (-1 or 0) with an empty string. Otherwise the
// counters are swapped to zero, so each call reports only what happened since the previous one,
// and snprintf's result is returned.
int vkq_stats(char *buf, size_t size)
{
    int s = g_state.load(std::memory_order_acquire);
    if (s != kOn) {
        if (size > 0) buf[0] = '\0';
        return s;
    }
    unsigned long long recs = st_records.exchange(0), wakes = st_wakes.exchange(0), drains = st_drains.exchange(0);
    double drain_ms = st_drain_ns.exchange(0) / 1e6, full_ms = st_full_ns.exchange(0) / 1e6,
           busy_ms = st_busy_ns.exchange(0) / 1e6;
    return std::snprintf(buf, size, " | vkq %llu recs, %llu wakes, %llu drains %.0f ms, full %.0f ms, rec busy %.0f ms",
                         recs, wakes, drains, drain_ms, full_ms, busy_ms);
}

VkResult q_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo *info)
{
    if (queue_on()) {
        // pNext chains and inheritance info are not copied into records. Such a call drains the
        // queue and is made directly.
        if (info->pNext || info->pInheritanceInfo) {
            vkq_drain();
        } else if (auto *p = record<begin>(1, cb, 4)) {
            p->flags = info->flags;
            publish();
            // Success is returned before the real call runs. A failure at replay ends the run
            // through replay_fail.
            return VK_SUCCESS;
        }
    }
    return vkBeginCommandBuffer(cb, info);
}

VkResult q_vkEndCommandBuffer(VkCommandBuffer cb)
{
    // An end record has no payload and still takes 16 bytes of ring.
    if (queue_on() && record<uint8_t>(2, cb, 0)) {
        publish();
        return VK_SUCCESS;
    }
    return vkEndCommandBuffer(cb);
}

void q_vkCmdDraw(VkCommandBuffer cb, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
                 uint32_t firstInstance)
{
    if (queue_on()) {
        // Reserves 24 bytes, which the static_assert shows is enough for the 16-byte draw struct.
        if (auto *p = record<draw>(3, cb, 24)) {
            *p = {vertexCount, instanceCount, firstVertex, firstInstance};
            publish();
            return;
        }
    }
    vkCmdDraw(cb, vertexCount, instanceCount, firstVertex, firstInstance);
}

void q_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex,
                        int32_t vertexOffset, uint32_t firstInstance)
{
    if (queue_on()) {
        if (auto *p = record<draw_indexed>(4, cb, 24)) {
            *p = {indexCount, instanceCount, firstIndex, vertexOffset, firstInstance};
            publish();
            return;
        }
    }
    vkCmdDrawIndexed(cb, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance);
}

void q_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z)
{
    if (queue_on()) {
        if (auto *p = record<dispatch>(5, cb, 24)) {
            *p = {x, y, z};
            publish();
            return;
        }
    }
    vkCmdDispatch(cb, x, y, z);
}

void q_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipeline pipeline)
{
    if (queue_on()) {
        if (auto *p = record<bind_pipeline>(6, cb, 16)) {
            p->bind_point = (uint32_t)bindPoint;
            p->pipeline = (uint64_t)pipeline;
            publish();
            return;
        }
    }
    vkCmdBindPipeline(cb, bindPoint, pipeline);
}

void q_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipelineLayout layout,
                               uint32_t firstSet, uint32_t setCount, const VkDescriptorSet *sets,
                               uint32_t dynamicOffsetCount, const uint32_t *dynamicOffsets)
{
    if (queue_on()) {
        // 64 fixed bytes, plus 8 per set and 4 per dynamic offset. For example, 2 sets and 1
        // offset make 84 payload bytes, which is a 112-byte record.
        if (auto *p = record<bind_sets>(7, cb, 64 + 8ull * setCount + 4ull * dynamicOffsetCount)) {
            p->bind_point = (uint32_t)bindPoint;
            p->layout = (uint64_t)layout;
            p->first_set = firstSet;
            p->set_count = setCount;
            p->offset_count = dynamicOffsetCount;
            uint8_t *c = after(p);
            p->sets = append(c, sets, setCount);
            p->offsets = append(c, dynamicOffsets, dynamicOffsetCount);
            publish();
            return;
        }
    }
    vkCmdBindDescriptorSets(cb, bindPoint, layout, firstSet, setCount, sets, dynamicOffsetCount, dynamicOffsets);
}

void q_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                          uint32_t size, const void *values)
{
    if (queue_on()) {
        // The push-constant bytes are copied behind the fixed part, so the caller's buffer may
        // change right after this returns.
        if (auto *p = record<push_constants>(8, cb, 40ull + size)) {
            p->layout = (uint64_t)layout;
            p->stages = stages;
            p->offset = offset;
            p->size = size;
            uint8_t *c = after(p);
            p->values = append(c, (const uint8_t *)values, size);
            publish();
            return;
        }
    }
    vkCmdPushConstants(cb, layout, stages, offset, size, values);
}

void q_vkCmdBindVertexBuffers(VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers,
                              const VkDeviceSize *offsets)
{
    if (queue_on()) {
        // 16 bytes per binding: an 8-byte buffer handle and an 8-byte offset.
        if (auto *p = record<bind_vertex>(9, cb, 40 + 16ull * count)) {
            p->first = firstBinding;
            p->count = count;
            uint8_t *c = after(p);
            p->buffers = append(c, buffers, count);
            p->offsets = append(c, offsets, count);
            publish();
            return;
        }
    }
    vkCmdBindVertexBuffers(cb, firstBinding, count, buffers, offsets);
}

void q_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type)
{
    if (queue_on()) {
        if (auto *p = record<bind_index>(10, cb, 24)) {
            *p = {(uint64_t)buffer, offset, (uint32_t)type};
            publish();
            return;
        }
    }
    vkCmdBindIndexBuffer(cb, buffer, offset, type);
}

void q_vkCmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *viewports)
{
    if (queue_on()) {
        // 24 bytes per VkViewport, which holds six floats.
        if (auto *p = record<viewport>(11, cb, 24 + 24ull * count)) {
            p->first = first;
            p->count = count;
            uint8_t *c = after(p);
            p->viewports = append(c, viewports, count);
            publish();
            return;
        }
    }
    vkCmdSetViewport(cb, first, count, viewports);
}

void q_vkCmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *rects)
{
    if (queue_on()) {
        // 16 bytes per VkRect2D.
        if (auto *p = record<scissor>(12, cb, 24 + 16ull * count)) {
            p->first = first;
            p->count = count;
            uint8_t *c = after(p);
            p->rects = append(c, rects, count);
            publish();
            return;
        }
    }
    vkCmdSetScissor(cb, first, count, rects);
}

void q_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4])
{
    if (queue_on()) {
        if (auto *p = record<blend>(13, cb, 16)) {
            std::memcpy(p->c, constants, sizeof p->c);
            publish();
            return;
        }
    }
    vkCmdSetBlendConstants(cb, constants);
}

void q_vkCmdSetDepthBias(VkCommandBuffer cb, float constantFactor, float clamp, float slopeFactor)
{
    if (queue_on()) {
        if (auto *p = record<depth_bias>(14, cb, 16)) {
            *p = {constantFactor, clamp, slopeFactor};
            publish();
            return;
        }
    }
    vkCmdSetDepthBias(cb, constantFactor, clamp, slopeFactor);
}

void q_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 enable)
{
    if (!record_value(15, cb, enable)) vkCmdSetDepthBiasEnable(cb, enable);
}

void q_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable)
{
    if (!record_value(16, cb, enable)) vkCmdSetDepthTestEnable(cb, enable);
}

void q_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable)
{
    if (!record_value(17, cb, enable)) vkCmdSetDepthWriteEnable(cb, enable);
}

void q_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op)
{
    if (!record_value(18, cb, (uint32_t)op)) vkCmdSetDepthCompareOp(cb, op);
}

void q_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable)
{
    if (!record_value(19, cb, enable)) vkCmdSetStencilTestEnable(cb, enable);
}

void q_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp failOp, VkStencilOp passOp,
                         VkStencilOp depthFailOp, VkCompareOp compareOp)
{
    if (queue_on()) {
        if (auto *p = record<stencil_op>(20, cb, 20)) {
            *p = {faces, (uint32_t)failOp, (uint32_t)passOp, (uint32_t)depthFailOp, (uint32_t)compareOp};
            publish();
            return;
        }
    }
    vkCmdSetStencilOp(cb, faces, failOp, passOp, depthFailOp, compareOp);
}

void q_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask)
{
    if (!record_face_value(21, cb, faces, mask)) vkCmdSetStencilCompareMask(cb, faces, mask);
}

void q_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask)
{
    if (!record_face_value(22, cb, faces, mask)) vkCmdSetStencilWriteMask(cb, faces, mask);
}

void q_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference)
{
    if (!record_face_value(23, cb, faces, reference)) vkCmdSetStencilReference(cb, faces, reference);
}

void q_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode)
{
    if (!record_value(24, cb, mode)) vkCmdSetCullMode(cb, mode);
}

void q_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face)
{
    if (!record_value(25, cb, (uint32_t)face)) vkCmdSetFrontFace(cb, face);
}

void q_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology)
{
    if (!record_value(26, cb, (uint32_t)topology)) vkCmdSetPrimitiveTopology(cb, topology);
}

void q_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 enable)
{
    if (!record_value(27, cb, enable)) vkCmdSetPrimitiveRestartEnable(cb, enable);
}

void q_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info)
{
    if (queue_on()) {
        // Records are not used for any rendering info whose structure, or any of whose
        // attachments, has a pNext chain; the queue is drained and the call is made directly.
        bool chained = info->pNext || (info->pDepthAttachment && info->pDepthAttachment->pNext) ||
                       (info->pStencilAttachment && info->pStencilAttachment->pNext);
        for (uint32_t i = 0; i < info->colorAttachmentCount && !chained; i++)
            chained = info->pColorAttachments[i].pNext != nullptr;
        if (chained) {
            vkq_drain();
        } else if (auto *p = record<VkRenderingInfo>(28, cb, 240 + 72ull * info->colorAttachmentCount)) {
            *p = *info;
            uint8_t *c = after(p);
            p->pColorAttachments = append(c, info->pColorAttachments, info->colorAttachmentCount);
            p->pDepthAttachment = append(c, info->pDepthAttachment, info->pDepthAttachment ? 1 : 0);
            p->pStencilAttachment = append(c, info->pStencilAttachment, info->pStencilAttachment ? 1 : 0);
            publish();
            return;
        }
    }
    g_vk.begin_rendering(cb, info);
}

void q_vkCmdEndRendering(VkCommandBuffer cb)
{
    if (queue_on() && record<uint8_t>(29, cb, 0)) {
        publish();
        return;
    }
    g_vk.end_rendering(cb);
}

void q_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *info)
{
    if (queue_on()) {
        bool chained = info->pNext != nullptr;
        for (uint32_t i = 0; i < info->memoryBarrierCount && !chained; i++)
            chained = info->pMemoryBarriers[i].pNext != nullptr;
        for (uint32_t i = 0; i < info->bufferMemoryBarrierCount && !chained; i++)
            chained = info->pBufferMemoryBarriers[i].pNext != nullptr;
        for (uint32_t i = 0; i < info->imageMemoryBarrierCount && !chained; i++)
            chained = info->pImageMemoryBarriers[i].pNext != nullptr;
        // 88 fixed bytes plus 48, 80 and 96 per memory, buffer and image barrier. For example, one
        // image barrier gives 184 payload bytes, which is a 208-byte record.
        uint64_t bytes = 88 + 48ull * info->memoryBarrierCount + 80ull * info->bufferMemoryBarrierCount +
                         96ull * info->imageMemoryBarrierCount;
        if (chained) {
            vkq_drain();
        } else if (auto *p = record<VkDependencyInfo>(30, cb, bytes)) {
            *p = *info;
            uint8_t *c = after(p);
            p->pMemoryBarriers = append(c, info->pMemoryBarriers, info->memoryBarrierCount);
            p->pBufferMemoryBarriers = append(c, info->pBufferMemoryBarriers, info->bufferMemoryBarrierCount);
            p->pImageMemoryBarriers = append(c, info->pImageMemoryBarriers, info->imageMemoryBarrierCount);
            publish();
            return;
        }
    }
    g_vk.pipeline_barrier2(cb, info);
}

void q_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy *regions)
{
    if (queue_on()) {
        // 48 fixed bytes plus 24 per VkBufferCopy region.
        if (auto *p = record<copy_buffer>(31, cb, 48 + 24ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->count = count;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdCopyBuffer(cb, src, dst, count, regions);
}

void q_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,
                      uint32_t count, const VkImageCopy *regions)
{
    if (queue_on()) {
        // 48 fixed bytes plus 68 per VkImageCopy region.
        if (auto *p = record<copy_image>(32, cb, 48 + 68ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->src_layout = (uint32_t)srcLayout;
            p->dst_layout = (uint32_t)dstLayout;
            p->count = count;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdCopyImage(cb, src, srcLayout, dst, dstLayout, count, regions);
}

void q_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dstLayout, uint32_t count,
                              const VkBufferImageCopy *regions)
{
    if (queue_on()) {
        if (auto *p = record<buffer_image>(33, cb, 48 + 56ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->layout = (uint32_t)dstLayout;
            p->count = count;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdCopyBufferToImage(cb, src, dst, dstLayout, count, regions);
}

void q_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkBuffer dst, uint32_t count,
                              const VkBufferImageCopy *regions)
{
    if (queue_on()) {
        // Shares the buffer_image payload with op 33. Here src holds the image and dst the buffer,
        // and layout is the source layout.
        if (auto *p = record<buffer_image>(34, cb, 48 + 56ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->layout = (uint32_t)srcLayout;
            p->count = count;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdCopyImageToBuffer(cb, src, srcLayout, dst, count, regions);
}

void q_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,
                      uint32_t count, const VkImageBlit *regions, VkFilter filter)
{
    if (queue_on()) {
        // 48 fixed bytes plus 80 per VkImageBlit region. The filter is stored in the fixed part.
        if (auto *p = record<blit>(35, cb, 48 + 80ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->src_layout = (uint32_t)srcLayout;
            p->dst_layout = (uint32_t)dstLayout;
            p->count = count;
            p->filter = (uint32_t)filter;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdBlitImage(cb, src, srcLayout, dst, dstLayout, count, regions, filter);
}

void q_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst,
                         VkImageLayout dstLayout, uint32_t count, const VkImageResolve *regions)
{
    if (queue_on()) {
        if (auto *p = record<resolve>(36, cb, 48 + 68ull * count)) {
            p->src = (uint64_t)src;
            p->dst = (uint64_t)dst;
            p->src_layout = (uint32_t)srcLayout;
            p->dst_layout = (uint32_t)dstLayout;
            p->count = count;
            uint8_t *c = after(p);
            p->regions = append(c, regions, count);
            publish();
            return;
        }
    }
    vkCmdResolveImage(cb, src, srcLayout, dst, dstLayout, count, regions);
}

void q_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue *color,
                            uint32_t count, const VkImageSubresourceRange *ranges)
{
    if (queue_on()) {
        if (auto *p = record<clear_color>(37, cb, 48 + 20ull * count)) {
            p->image = (uint64_t)image;
            p->layout = (uint32_t)layout;
            p->count = count;
            // The clear colour is copied by value into the fixed part, so the caller's structure
            // need not outlive this call.
            p->color = *color;
            uint8_t *c = after(p);
            p->ranges = append(c, ranges, count);
            publish();
            return;
        }
    }
    vkCmdClearColorImage(cb, image, layout, color, count, ranges);
}

void q_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                   const VkClearDepthStencilValue *value, uint32_t count,
                                   const VkImageSubresourceRange *ranges)
{
    if (queue_on()) {
        if (auto *p = record<clear_ds>(38, cb, 48 + 20ull * count)) {
            p->image = (uint64_t)image;
            p->layout = (uint32_t)layout;
            p->count = count;
            // The depth-stencil clear value is copied by value, as the colour is for op 37.
            p->value = *value;
            uint8_t *c = after(p);
            p->ranges = append(c, ranges, count);
            publish();
            return;
        }
    }
    vkCmdClearDepthStencilImage(cb, image, layout, value, count, ranges);
}

void q_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t attachmentCount, const VkClearAttachment *attachments,
                             uint32_t rectCount, const VkClearRect *rects)
{
    if (queue_on()) {
        // 40 fixed bytes plus 24 per attachment and 24 per rect, both copied behind the fixed
        // part.
        if (auto *p = record<clear_att>(39, cb, 40 + 24ull * attachmentCount + 24ull * rectCount)) {
            p->attachment_count = attachmentCount;
            p->rect_count = rectCount;
            uint8_t *c = after(p);
            p->attachments = append(c, attachments, attachmentCount);
            p->rects = append(c, rects, rectCount);
            publish();
            return;
        }
    }
    vkCmdClearAttachments(cb, attachmentCount, attachments, rectCount, rects);
}

void q_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count)
{
    if (queue_on()) {
        if (auto *p = record<reset_query>(40, cb, 24)) {
            *p = {(uint64_t)pool, first, count};
            publish();
            return;
        }
    }
    vkCmdResetQueryPool(cb, pool, first, count);
}

void q_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query)
{
    if (queue_on()) {
        // The 64-bit stage mask is stored whole. Replay passes it to the g_vk table's timestamp
        // call, as the direct path below does.
        if (auto *p = record<timestamp>(41, cb, 24)) {
            *p = {(uint64_t)pool, query, stage};
            publish();
            return;
        }
    }
    g_vk.write_timestamp2(cb, stage, pool, query);
}

// When the record is queued, fn runs later on the record thread rather than on this one.
void q_set_fbl(vkq_fbl_fn fn, VkCommandBuffer cb, uint32_t value)
{
    if (queue_on()) {
        if (auto *p = record<fbl>(42, cb, 16)) {
            *p = {fn, value};
            publish();
            return;
        }
    }
    fn(cb, value);
}

void q_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers,
                               const VkDeviceSize *offsets, const VkDeviceSize *sizes, const VkDeviceSize *strides)
{
    if (queue_on()) {
        // 72 fixed bytes plus 32 per binding cover the buffers, offsets, sizes and strides at 8
        // bytes each. A null sizes or strides array stays null in the record.
        if (auto *p = record<bind_vertex2>(44, cb, 72 + 32ull * count)) {
            p->first = firstBinding;
            p->count = count;
            uint8_t *c = after(p);
            p->buffers = append(c, buffers, count);
            p->offsets = append(c, offsets, count);
            p->sizes = append(c, sizes, sizes ? count : 0);
            p->strides = append(c, strides, strides ? count : 0);
            publish();
            return;
        }
    }
    vkCmdBindVertexBuffers2(cb, firstBinding, count, buffers, offsets, sizes, strides);
}

void q_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query, VkQueryControlFlags flags)
{
    if (queue_on()) {
        if (auto *p = record<begin_query>(46, cb, 24)) {
            *p = {(uint64_t)pool, query, flags};
            publish();
            return;
        }
    }
    vkCmdBeginQuery(cb, pool, query, flags);
}

void q_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query)
{
    if (queue_on()) {
        if (auto *p = record<end_query>(47, cb, 24)) {
            *p = {(uint64_t)pool, query};
            publish();
            return;
        }
    }
    vkCmdEndQuery(cb, pool, query);
}

// When the record is queued, fn runs later on the record thread, with the stage, buffer, offset
// and marker stored here.
void q_mark(vkq_mark_fn fn, VkCommandBuffer cb, uint32_t stage, VkBuffer buffer, VkDeviceSize offset, uint32_t marker)
{
    if (queue_on()) {
        if (auto *p = record<mark>(48, cb, 32)) {
            *p = {fn, (uint64_t)buffer, offset, stage, marker};
            publish();
            return;
        }
    }
    fn(cb, stage, buffer, offset, marker);
}

// All four arguments fit the fixed 32 bytes, so nothing is appended.
void q_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, uint32_t data)
{
    if (queue_on()) {
        if (auto *p = record<fill>(49, cb, 32)) {
            *p = {(uint64_t)buffer, offset, size, data};
            publish();
            return;
        }
    }
    vkCmdFillBuffer(cb, buffer, offset, size, data);
}

// The marker pointer is stored, not the data behind it, so that data must stay valid until the
// record is replayed.
void q_checkpoint(vkq_checkpoint_fn fn, VkCommandBuffer cb, const void *marker)
{
    if (queue_on()) {
        if (auto *p = record<checkpoint>(50, cb, 16)) {
            *p = {fn, marker};
            publish();
            return;
        }
    }
    fn(cb, marker);
}

}  // extern "C"
