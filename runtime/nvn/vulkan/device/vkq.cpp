/* The deferred recording queue: the ring, the "vk-record" replay thread,
 * drains, and the q_ wrappers. Every wrapper, its payload and its replay come
 * from one row of the command list below; only the three commands whose
 * Vulkan structures carry extension chains are written by hand. */
#include "runtime/nvn/vulkan/device/vkq.h"

#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vkq_internal.h"

namespace {

// The queue's on/off decision has three values: it is undecided until the first wrapper, drain or
// enable query asks, and after that it stays on or off for the rest of the run.
enum : int { kUndecided = -1, kOff = 0, kOn = 1 };

// Every wrapper reads this without a lock. Only decide writes it, under g_decide_mu, and its
// release store also makes the ring globals it set visible to any thread that acquire-loads kOn.
std::atomic<int> g_state{kUndecided};
// Serialises the first decision, so that two threads racing to record first cannot both allocate a
// ring and start a replay thread.
std::mutex g_decide_mu;

// Allocated once in decide and zero-filled there. It is never freed once the queue is on, because
// the detached replay thread keeps reading it.
uint8_t *g_ring;
// Always a power of two of at least 1 MiB (see vkq_ring_bytes), which is what lets g_mask turn a
// running byte position into a ring offset.
uint64_t g_ring_size;
uint64_t g_mask;
// The number of pause iterations the idle replayer polls for new records before it takes the mutex
// and sleeps. At 0 it sleeps at once.
int g_spin;
// The backlog in bytes that makes publish wake a sleeping replayer. decide overwrites it from the
// record count times 32; the default 512 records gives 16384 bytes.
uint64_t g_batch_bytes = 512 * 32;

// Producer side: only the recording thread touches these.
uint64_t g_reserve;
// Header of the record between reserve and publish. Each reserve must be followed by its publish
// before the next reserve, because publish reads the size from here.
uint8_t *g_filling;

// The running byte position up to which records are complete. It counts bytes ever written and
// never wraps; the ring offset is the position & g_mask. Each of these three counters sits on its
// own 64-byte line, so the producer's stores and the replayer's stores do not share a line.
alignas(64) std::atomic<uint64_t> g_published{0};
// The running position the replayer has finished. It is stored after every record, so wait_room
// and vkq_drain see progress one record at a time.
alignas(64) std::atomic<uint64_t> g_replayed{0};
// Raised to 1 by the replayer just before it waits on g_wake_cv. wake_replayer's exchange to 0
// lets only one caller signal for each sleep.
alignas(64) std::atomic<uint32_t> g_sleeping{0};
// Set while some thread blocks in vkq_drain. The idle replayer then broadcasts g_drain_cv before
// it spins or sleeps.
std::atomic<uint32_t> g_drainer{0};

// The wake mutex is held by the replayer from its last check until it waits, so a signal sent
// under it cannot fall between the check and the wait. The drain pair works the same way for
// drainers.
pthread_mutex_t g_wake_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake_cv = PTHREAD_COND_INITIALIZER;
pthread_mutex_t g_drain_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_drain_cv = PTHREAD_COND_INITIALIZER;

// Written by one side, read and zeroed by vkq_stats from any thread.
std::atomic<uint64_t> st_records{0}, st_wakes{0}, st_drains{0}, st_drain_ns{0}, st_full_ns{0}, st_busy_ns{0};
// Makes the report about a record too large for the ring appear once per run, however often such
// records occur.
std::atomic<bool> g_oversize_logged{false};

inline void cpu_pause() { _mm_pause(); }

// Only one thread ever adds to a given counter, so a relaxed load and store replaces a locked
// read-modify-write.
inline void bump(std::atomic<uint64_t> &c, uint64_t v = 1)
{
    // One writer per counter: a plain add that stays race-free for readers.
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// Called by the producer, by wait_room and by drainers.
void wake_replayer()
{
    // The relaxed pre-check skips the atomic exchange when nobody sleeps. The exchange returning 1
    // means this caller is the one that cleared the flag, so exactly one signal is sent for each
    // sleep.
    if (g_sleeping.load(std::memory_order_relaxed) && g_sleeping.exchange(0) == 1) {
        bump(st_wakes);
        // Signalling under the mutex orders the signal after the replayer's cond_wait has released
        // it, so the wakeup is not lost.
        pthread_mutex_lock(&g_wake_mu);
        pthread_cond_signal(&g_wake_cv);
        pthread_mutex_unlock(&g_wake_mu);
    }
}

// ---- replay ----

template <class T>
inline const T &payload(const vkq_record_header *h)
{
    // The payload starts right after the header (16 bytes in, matching reserve's return value). T
    // is either a row's payload struct or a Vulkan info struct whose pointers were redirected into
    // the record.
    return *reinterpret_cast<const T *>(h + 1);
}

// Replay happens long after the wrapper returned, so a failed call can only be reported here. The
// text, result, file and line are passed on, and the function does not return.
[[noreturn]] void replay_fail(const char *call, VkResult r, int line)
{
    vk_fatal_call(call, (int)r, __FILE__, line);
}

}  // namespace

// ---- the recorded commands ----
//
// One row per command: op, name (the wrapper is q_<name>), what the call
// goes to, the reserved fixed payload in bytes, the wrapper's parameters, the
// call's arguments by parameter name, then the payload fields in record
// order. A field is one of
//   F(type, name)         the parameter as it is;
//   A(elem, name, count)  the array the parameter points at, copied behind
//                         the fixed fields, each array reserving count
//                         elements whether given or not; the stored pointer
//                         points at the copy (null when none was given);
//   D(type, name)         the value the parameter points at.
// From each row come the payload structure, the wrapper with its direct
// path, the replay case and the op's name; the replay makes the same call
// with the stored fields in place of the parameters. Rows whose call returns
// a VkResult return VK_SUCCESS when queued and stop on a failure at replay.
// Ops 43 and 45 are not used.
//
// A state setter with one parameter after the buffer, and a stencil setter
// (faces and one 32-bit value), are rows whose call is their name:
#define VKQ_SET1(X, op, name, type, arg) X(op, name, name, 20, (VkCommandBuffer cb, type arg), (cb, arg), F(type, arg))
// A stencil row stores the face flags and one 32-bit value. That is 8 bytes of the 20 reserved, so
// the struct size assert always holds.
#define VKQ_STENCIL(X, op, name, arg)                                                                                \
    X(op, name, name, 20, (VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t arg), (cb, faces, arg),            \
      F(VkStencilFaceFlags, faces) F(uint32_t, arg))
//
// clang-format off
#define VKQ_COMMANDS(X)                                                                                              \
X( 2, vkEndCommandBuffer, vkEndCommandBuffer, 0,                                                                     \
   (VkCommandBuffer cb), (cb))                                                                                       \
X( 3, vkCmdDraw, vkCmdDraw, 24,                                                                                      \
   (VkCommandBuffer cb, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance),  \
   (cb, vertexCount, instanceCount, firstVertex, firstInstance),                                                      \
   F(uint32_t, vertexCount) F(uint32_t, instanceCount) F(uint32_t, firstVertex) F(uint32_t, firstInstance))          \
X( 4, vkCmdDrawIndexed, vkCmdDrawIndexed, 24,                                                                        \
   (VkCommandBuffer cb, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex, int32_t vertexOffset,       \
    uint32_t firstInstance),                                                                                         \
   (cb, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance),                                          \
   F(uint32_t, indexCount) F(uint32_t, instanceCount) F(uint32_t, firstIndex) F(int32_t, vertexOffset)               \
   F(uint32_t, firstInstance))                                                                                       \
X( 5, vkCmdDispatch, vkCmdDispatch, 24,                                                                              \
   (VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z), (cb, x, y, z),                                          \
   F(uint32_t, x) F(uint32_t, y) F(uint32_t, z))                                                                     \
X( 6, vkCmdBindPipeline, vkCmdBindPipeline, 16,                                                                      \
   (VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipeline pipeline), (cb, bindPoint, pipeline),               \
   F(VkPipelineBindPoint, bindPoint) F(VkPipeline, pipeline))                                                        \
X( 7, vkCmdBindDescriptorSets, vkCmdBindDescriptorSets, 64,                                                          \
   (VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipelineLayout layout, uint32_t firstSet, uint32_t setCount, \
    const VkDescriptorSet *sets, uint32_t dynamicOffsetCount, const uint32_t *dynamicOffsets),                        \
   (cb, bindPoint, layout, firstSet, setCount, sets, dynamicOffsetCount, dynamicOffsets),                             \
   F(VkPipelineBindPoint, bindPoint) F(VkPipelineLayout, layout) F(uint32_t, firstSet) F(uint32_t, setCount)         \
   F(uint32_t, dynamicOffsetCount) A(VkDescriptorSet, sets, setCount) A(uint32_t, dynamicOffsets, dynamicOffsetCount)) \
X( 8, vkCmdPushConstants, vkCmdPushConstants, 40,                                                                    \
   (VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset, uint32_t size,           \
    const void *values),                                                                                             \
   (cb, layout, stages, offset, size, values),                                                                       \
   F(VkPipelineLayout, layout) F(VkShaderStageFlags, stages) F(uint32_t, offset) F(uint32_t, size)                   \
   A(uint8_t, values, size))                                                                                         \
X( 9, vkCmdBindVertexBuffers, vkCmdBindVertexBuffers, 40,                                                            \
   (VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers, const VkDeviceSize *offsets), \
   (cb, firstBinding, count, buffers, offsets),                                                                      \
   F(uint32_t, firstBinding) F(uint32_t, count) A(VkBuffer, buffers, count) A(VkDeviceSize, offsets, count))         \
X(10, vkCmdBindIndexBuffer, vkCmdBindIndexBuffer, 24,                                                                \
   (VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type), (cb, buffer, offset, type),         \
   F(VkBuffer, buffer) F(VkDeviceSize, offset) F(VkIndexType, type))                                                 \
X(11, vkCmdSetViewport, vkCmdSetViewport, 24,                                                                        \
   (VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *viewports), (cb, first, count, viewports),   \
   F(uint32_t, first) F(uint32_t, count) A(VkViewport, viewports, count))                                            \
X(12, vkCmdSetScissor, vkCmdSetScissor, 24,                                                                          \
   (VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *rects), (cb, first, count, rects),            \
   F(uint32_t, first) F(uint32_t, count) A(VkRect2D, rects, count))                                                  \
X(13, vkCmdSetBlendConstants, vkCmdSetBlendConstants, 16,                                                            \
   (VkCommandBuffer cb, const float constants[4]), (cb, constants),                                                  \
   D(vkq_float4, constants))                                                                                         \
X(14, vkCmdSetDepthBias, vkCmdSetDepthBias, 16,                                                                      \
   (VkCommandBuffer cb, float constantFactor, float clamp, float slopeFactor), (cb, constantFactor, clamp, slopeFactor), \
   F(float, constantFactor) F(float, clamp) F(float, slopeFactor))                                                   \
VKQ_SET1(X, 15, vkCmdSetDepthBiasEnable, VkBool32, enable)                                                           \
VKQ_SET1(X, 16, vkCmdSetDepthTestEnable, VkBool32, enable)                                                           \
VKQ_SET1(X, 17, vkCmdSetDepthWriteEnable, VkBool32, enable)                                                          \
VKQ_SET1(X, 18, vkCmdSetDepthCompareOp, VkCompareOp, op)                                                             \
VKQ_SET1(X, 19, vkCmdSetStencilTestEnable, VkBool32, enable)                                                         \
X(20, vkCmdSetStencilOp, vkCmdSetStencilOp, 20,                                                                      \
   (VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp failOp, VkStencilOp passOp, VkStencilOp depthFailOp,    \
    VkCompareOp compareOp),                                                                                          \
   (cb, faces, failOp, passOp, depthFailOp, compareOp),                                                              \
   F(VkStencilFaceFlags, faces) F(VkStencilOp, failOp) F(VkStencilOp, passOp) F(VkStencilOp, depthFailOp)            \
   F(VkCompareOp, compareOp))                                                                                        \
VKQ_STENCIL(X, 21, vkCmdSetStencilCompareMask, mask)                                                                 \
VKQ_STENCIL(X, 22, vkCmdSetStencilWriteMask, mask)                                                                   \
VKQ_STENCIL(X, 23, vkCmdSetStencilReference, reference)                                                              \
VKQ_SET1(X, 24, vkCmdSetCullMode, VkCullModeFlags, mode)                                                             \
VKQ_SET1(X, 25, vkCmdSetFrontFace, VkFrontFace, face)                                                                \
VKQ_SET1(X, 26, vkCmdSetPrimitiveTopology, VkPrimitiveTopology, topology)                                            \
VKQ_SET1(X, 27, vkCmdSetPrimitiveRestartEnable, VkBool32, enable)                                                    \
X(29, vkCmdEndRendering, g_vk.end_rendering, 0,                                                                      \
   (VkCommandBuffer cb), (cb))                                                                                       \
X(31, vkCmdCopyBuffer, vkCmdCopyBuffer, 48,                                                                          \
   (VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy *regions),                    \
   (cb, src, dst, count, regions),                                                                                   \
   F(VkBuffer, src) F(VkBuffer, dst) F(uint32_t, count) A(VkBufferCopy, regions, count))                             \
X(32, vkCmdCopyImage, vkCmdCopyImage, 48,                                                                            \
   (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout, uint32_t count,   \
    const VkImageCopy *regions),                                                                                     \
   (cb, src, srcLayout, dst, dstLayout, count, regions),                                                             \
   F(VkImage, src) F(VkImage, dst) F(VkImageLayout, srcLayout) F(VkImageLayout, dstLayout) F(uint32_t, count)        \
   A(VkImageCopy, regions, count))                                                                                   \
X(33, vkCmdCopyBufferToImage, vkCmdCopyBufferToImage, 48,                                                            \
   (VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dstLayout, uint32_t count,                          \
    const VkBufferImageCopy *regions),                                                                               \
   (cb, src, dst, dstLayout, count, regions),                                                                        \
   F(VkBuffer, src) F(VkImage, dst) F(VkImageLayout, dstLayout) F(uint32_t, count)                                   \
   A(VkBufferImageCopy, regions, count))                                                                             \
X(34, vkCmdCopyImageToBuffer, vkCmdCopyImageToBuffer, 48,                                                            \
   (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkBuffer dst, uint32_t count,                          \
    const VkBufferImageCopy *regions),                                                                               \
   (cb, src, srcLayout, dst, count, regions),                                                                        \
   F(VkImage, src) F(VkBuffer, dst) F(VkImageLayout, srcLayout) F(uint32_t, count)                                   \
   A(VkBufferImageCopy, regions, count))                                                                             \
X(35, vkCmdBlitImage, vkCmdBlitImage, 48,                                                                            \
   (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout, uint32_t count,   \
    const VkImageBlit *regions, VkFilter filter),                                                                    \
   (cb, src, srcLayout, dst, dstLayout, count, regions, filter),                                                     \
   F(VkImage, src) F(VkImage, dst) F(VkImageLayout, srcLayout) F(VkImageLayout, dstLayout) F(uint32_t, count)        \
   F(VkFilter, filter) A(VkImageBlit, regions, count))                                                               \
X(36, vkCmdResolveImage, vkCmdResolveImage, 48,                                                                      \
   (VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout, uint32_t count,   \
    const VkImageResolve *regions),                                                                                  \
   (cb, src, srcLayout, dst, dstLayout, count, regions),                                                             \
   F(VkImage, src) F(VkImage, dst) F(VkImageLayout, srcLayout) F(VkImageLayout, dstLayout) F(uint32_t, count)        \
   A(VkImageResolve, regions, count))                                                                                \
X(37, vkCmdClearColorImage, vkCmdClearColorImage, 48,                                                                \
   (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue *color, uint32_t count,         \
    const VkImageSubresourceRange *ranges),                                                                          \
   (cb, image, layout, color, count, ranges),                                                                        \
   F(VkImage, image) F(VkImageLayout, layout) F(uint32_t, count) D(VkClearColorValue, color)                         \
   A(VkImageSubresourceRange, ranges, count))                                                                        \
X(38, vkCmdClearDepthStencilImage, vkCmdClearDepthStencilImage, 48,                                                  \
   (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearDepthStencilValue *value, uint32_t count,  \
    const VkImageSubresourceRange *ranges),                                                                          \
   (cb, image, layout, value, count, ranges),                                                                        \
   F(VkImage, image) F(VkImageLayout, layout) F(uint32_t, count) D(VkClearDepthStencilValue, value)                  \
   A(VkImageSubresourceRange, ranges, count))                                                                        \
X(39, vkCmdClearAttachments, vkCmdClearAttachments, 40,                                                              \
   (VkCommandBuffer cb, uint32_t attachmentCount, const VkClearAttachment *attachments, uint32_t rectCount,          \
    const VkClearRect *rects),                                                                                       \
   (cb, attachmentCount, attachments, rectCount, rects),                                                             \
   F(uint32_t, attachmentCount) F(uint32_t, rectCount) A(VkClearAttachment, attachments, attachmentCount)            \
   A(VkClearRect, rects, rectCount))                                                                                 \
X(40, vkCmdResetQueryPool, vkCmdResetQueryPool, 24,                                                                  \
   (VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count), (cb, pool, first, count),                 \
   F(VkQueryPool, pool) F(uint32_t, first) F(uint32_t, count))                                                       \
X(41, vkCmdWriteTimestamp2, g_vk.write_timestamp2, 24,                                                               \
   (VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query), (cb, stage, pool, query),    \
   F(VkQueryPool, pool) F(uint32_t, query) F(VkPipelineStageFlags2, stage))                                          \
X(42, set_fbl, call_stored, 16,                                                                                      \
   (vkq_fbl_fn fn, VkCommandBuffer cb, uint32_t value), (fn, cb, value),                                             \
   F(vkq_fbl_fn, fn) F(uint32_t, value))                                                                             \
X(44, vkCmdBindVertexBuffers2, vkCmdBindVertexBuffers2, 72,                                                          \
   (VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers, const VkDeviceSize *offsets,  \
    const VkDeviceSize *sizes, const VkDeviceSize *strides),                                                         \
   (cb, firstBinding, count, buffers, offsets, sizes, strides),                                                      \
   F(uint32_t, firstBinding) F(uint32_t, count) A(VkBuffer, buffers, count) A(VkDeviceSize, offsets, count)          \
   A(VkDeviceSize, sizes, count) A(VkDeviceSize, strides, count))                                                    \
X(46, vkCmdBeginQuery, vkCmdBeginQuery, 24,                                                                          \
   (VkCommandBuffer cb, VkQueryPool pool, uint32_t query, VkQueryControlFlags flags), (cb, pool, query, flags),      \
   F(VkQueryPool, pool) F(uint32_t, query) F(VkQueryControlFlags, flags))                                            \
X(47, vkCmdEndQuery, vkCmdEndQuery, 24,                                                                              \
   (VkCommandBuffer cb, VkQueryPool pool, uint32_t query), (cb, pool, query),                                        \
   F(VkQueryPool, pool) F(uint32_t, query))                                                                          \
X(48, mark, call_stored, 32,                                                                                         \
   (vkq_mark_fn fn, VkCommandBuffer cb, uint32_t stage, VkBuffer buffer, VkDeviceSize offset, uint32_t marker),      \
   (fn, cb, stage, buffer, offset, marker),                                                                          \
   F(vkq_mark_fn, fn) F(VkBuffer, buffer) F(VkDeviceSize, offset) F(uint32_t, stage) F(uint32_t, marker))            \
X(49, vkCmdFillBuffer, vkCmdFillBuffer, 32,                                                                          \
   (VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, uint32_t data),                     \
   (cb, buffer, offset, size, data),                                                                                 \
   F(VkBuffer, buffer) F(VkDeviceSize, offset) F(VkDeviceSize, size) F(uint32_t, data))                              \
X(50, checkpoint, call_stored, 16,                                                                                   \
   (vkq_checkpoint_fn fn, VkCommandBuffer cb, const void *marker), (fn, cb, marker),                                 \
   F(vkq_checkpoint_fn, fn) F(const void *, marker))

// The commands written by hand below the generated wrappers, each with its
// reason. A record holds no extension chain: a chained call drains and is
// recorded directly.
#define VKQ_HAND_WRITTEN(X)                                                                                          \
X( 1, vkBeginCommandBuffer)  /* the begin info: chain or inheritance info go direct; only its flags are stored */    \
X(28, vkCmdBeginRendering)   /* the rendering info: a chain on it or any attachment goes direct; attachments copied */ \
X(30, vkCmdPipelineBarrier2) /* the dependency info: a chain on it or any barrier goes direct; three arrays copied */
// clang-format on

// What each field kind becomes in each piece generated from a row: the
// payload member, its share of the reserved bytes, the wrapper's copy and the
// replay's stand-in for the parameter.
#define VKQ_F_MEMBER(T, n) T n;
// An array field is stored as a pointer. fill aims it at the copy made behind the fixed fields, or
// sets it to null when the caller passed none.
#define VKQ_A_MEMBER(E, n, count) const E *n;
#define VKQ_D_MEMBER(T, n) T n;
#define VKQ_F_BYTES(T, n)
// Each array adds its full element count to the reservation. For example, vkCmdBindVertexBuffers
// with count 3 asks for 40 + 8*3 + 8*3 = 88 bytes.
#define VKQ_A_BYTES(E, n, count) +sizeof(E) * (uint64_t)(count)
#define VKQ_D_BYTES(T, n)
#define VKQ_F_FILL(T, n) p->n = n;
// The cursor starts right after the payload struct, not after the fixed reservation. This fits
// because the static_assert keeps the struct within the fixed bytes that are reserved.
#define VKQ_A_FILL(E, n, count) p->n = append(c, static_cast<const E *>(n), count);
// Copies the pointed-at value itself into the record, so the caller's memory can change as soon as
// the wrapper returns.
#define VKQ_D_FILL(T, n) std::memcpy(&p->n, n, sizeof p->n);
// Replay declares locals named like the wrapper's parameters. The row's own argument list then
// compiles unchanged against the stored values, and cb comes from the header.
#define VKQ_F_REPLAY(T, n) const auto n = p.n;
#define VKQ_A_REPLAY(E, n, count) const auto n = p.n;
// The replay gets a pointer again, aimed at the value stored in the ring.
#define VKQ_D_REPLAY(T, n) const auto n = pointer_to(p.n);
#define VKQ_CAT_(a, b) a##b
#define VKQ_CAT(a, b) VKQ_CAT_(a, b)
// F, A and D expand to the macro for whatever VKQ_PIECE names at the time. For example, under
// MEMBER, F(uint32_t, x) becomes uint32_t x;. The two-level VKQ_CAT expands VKQ_PIECE before the
// names are pasted together.
#define F(...) VKQ_CAT(VKQ_F_, VKQ_PIECE)(__VA_ARGS__)
#define A(...) VKQ_CAT(VKQ_A_, VKQ_PIECE)(__VA_ARGS__)
#define D(...) VKQ_CAT(VKQ_D_, VKQ_PIECE)(__VA_ARGS__)
// Strips the parentheses from a row's parameter or argument list, so it can be spliced into
// another list.
#define VKQ_UNPAREN(...) __VA_ARGS__

// Gives the blend constants a stored type that holds all four floats. The D copy then moves all 16
// bytes, and pointer_to hands back a const float*.
typedef float vkq_float4[4];

// Payload layouts, one per row.
namespace vkq_payload {
// In this section each field becomes a struct member, so every row yields a struct named after the
// command inside vkq_payload, apart from its q_ wrapper.
#define VKQ_PIECE MEMBER
// Rows with 0 fixed bytes store nothing and skip the check. Their record is just the 16-byte
// header, since vkq_record_size(0) is 16.
#define X(op_, name_, call_, fixed_, params_, args_, ...) \
    struct name_ {                                      \
        __VA_ARGS__                                     \
    };                                                  \
    static_assert(fixed_ == 0 || sizeof(name_) <= fixed_, #name_ ": the fixed fields outgrow the reserved payload");
VKQ_COMMANDS(X)
#undef X
#undef VKQ_PIECE
struct vkBeginCommandBuffer {
    // The begin info's usage flags, the only part of it that is stored. Replay rebuilds the info
    // with no chain and no inheritance info.
    uint32_t flags;
};
// 240 bytes hold the rendering info plus a depth and a stencil attachment. Each color attachment
// adds 72 bytes, which is the count q_vkCmdBeginRendering reserves.
static_assert(sizeof(VkRenderingInfo) + 2 * sizeof(VkRenderingAttachmentInfo) <= 240 &&
              sizeof(VkRenderingAttachmentInfo) == 72);
// These sizes back the 88 + 48/80/96-per-barrier count in q_vkCmdPipelineBarrier2.
static_assert(sizeof(VkDependencyInfo) <= 88 && sizeof(VkMemoryBarrier2) == 48 &&
              sizeof(VkBufferMemoryBarrier2) == 80 && sizeof(VkImageMemoryBarrier2) == 96);
// The element sizes the record format counts with.
static_assert(sizeof(VkViewport) == 24 && sizeof(VkRect2D) == 16 && sizeof(VkBufferCopy) == 24 &&
              sizeof(VkImageCopy) == 68 && sizeof(VkBufferImageCopy) == 56 && sizeof(VkImageBlit) == 80 &&
              sizeof(VkImageResolve) == 68 && sizeof(VkImageSubresourceRange) == 20 &&
              sizeof(VkClearAttachment) == 24 && sizeof(VkClearRect) == 24);
}  // namespace vkq_payload

namespace {

// One op code per command from both lists. Giving two commands the same code stops the build,
// because the switches in replay_one and vkq_op_name would get duplicate case values.
enum vkq_op : uint32_t {
#define X(code_, name_, ...) op_##name_ = code_,
    VKQ_COMMANDS(X) VKQ_HAND_WRITTEN(X)
#undef X
};

// The stand-in for a parameter that pointed at a stored value.
template <class T>
inline const T *pointer_to(const T &v)
{
    // For a stored struct such as a clear value, replay passes the address of the copy inside the
    // ring.
    return &v;
}
// For a stored array such as vkq_float4, replay passes the decayed element pointer, matching a
// const float[4] parameter.
template <class T, size_t N>
inline const T *pointer_to(const T (&v)[N])
{
    return v;
}

// Ops that call a command function the caller looked up: the function is
// called with the command buffer and the values behind it.
template <class Fn, class... Args>
inline auto call_stored(Fn fn, Args... args)
{
    // Because these rows list fn first in their arguments, call_stored(fn, cb, value) becomes
    // fn(cb, value), and the replay uses the function pointer saved in the record.
    return fn(args...);
}

// Begin and end of a command buffer return a result; a failure at replay
// cannot reach the caller any more, so it stops the run.
template <class Call>
inline void replay_call(Call call, const char *text, int line)
{
    // Chosen at compile time: void commands are just called, while commands returning VkResult
    // stop the run on anything other than VK_SUCCESS.
    if constexpr (std::is_void_v<decltype(call())>)
        call();
    else if (VkResult r = call(); r != VK_SUCCESS)
        replay_fail(text, r, line);
}

// Performs one queued command on the replay thread, with the command buffer taken from the header.
void replay_one(const vkq_record_header *h)
{
    // The header keeps the handle as a 64-bit integer, so it is cast back here.
    VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)h->cb;
    switch (h->op) {
#define VKQ_PIECE REPLAY
#define X(op_, name_, call_, fixed_, params_, args_, ...)                           \
    case op_: {                                                                     \
        [[maybe_unused]] const auto &p = payload<vkq_payload::name_>(h);            \
        __VA_ARGS__                                                                 \
        replay_call([&] { return call_ args_; }, "(" #call_ ")" #args_, __LINE__);  \
        break;                                                                      \
    }
        // Each generated case binds p to the row's payload, declares the stored parameters, then
        // makes the row's own call with them.
        VKQ_COMMANDS(X)
#undef X
#undef VKQ_PIECE
    case op_vkBeginCommandBuffer: {
        // Only the flags were queued, because a begin info with a chain or inheritance info went
        // direct. So a zeroed info with the right sType is complete.
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = payload<vkq_payload::vkBeginCommandBuffer>(h).flags;
        VkResult r = (vkBeginCommandBuffer)(cb, &bi);
        if (r != VK_SUCCESS) replay_fail("(vkBeginCommandBuffer)(cb, &bi)", r, __LINE__);
        break;
    }
    // The queued rendering and dependency infos are full copies, whose pointers were redirected at
    // copies in the same record, so they are passed as they are.
    case op_vkCmdBeginRendering: g_vk.begin_rendering(cb, &payload<VkRenderingInfo>(h)); break;
    case op_vkCmdPipelineBarrier2: g_vk.pipeline_barrier2(cb, &payload<VkDependencyInfo>(h)); break;
    // Padding records (op 0) never get here, because replay_main skips them.
    default: vk_fatal("FATAL: [vkq] bad record op %u\n", h->op);
    }
}

// The body of the replay thread. It replays everything published, then spins and sleeps until more
// is published; it never exits.
void *replay_main(void *)
{
    plat_thread_name("vk-record");
    uint64_t r = 0;
    for (;;) {
        // The acquire load pairs with publish's release store, so a record's bytes are visible
        // before its position is.
        uint64_t p = g_published.load(std::memory_order_acquire);
        if (r == p) {
            // Idle: a drainer waiting for us is told before we sleep.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (g_drainer.load(std::memory_order_relaxed)) {
                // The broadcast is made under the drain mutex, so it cannot fall between a
                // drainer's check and its wait.
                pthread_mutex_lock(&g_drain_mu);
                pthread_cond_broadcast(&g_drain_cv);
                pthread_mutex_unlock(&g_drain_mu);
            }
            for (int i = 0; i < g_spin && g_published.load(std::memory_order_acquire) == r; i++) cpu_pause();
            // Something arrived while spinning, so it is replayed without touching the wake mutex.
            if (g_published.load(std::memory_order_acquire) != r) continue;
            pthread_mutex_lock(&g_wake_mu);
            // The loop also covers spurious wakeups, raising the flag again before each wait.
            while (g_published.load(std::memory_order_acquire) == r) {
                g_sleeping.exchange(1);
                // Look once more after raising the flag: a record published
                // before the producer could see the flag would be missed.
                if (g_published.load(std::memory_order_seq_cst) != r) break;
                pthread_cond_wait(&g_wake_cv, &g_wake_mu);
            }
            // Cleared on the way out. A waker may already have cleared it, and storing 0 again is
            // harmless.
            g_sleeping.store(0);
            pthread_mutex_unlock(&g_wake_mu);
            continue;
        }
        uint64_t t0 = plat_now_ns();
        // Replays every record up to the published mark read above. Later records are picked up on
        // the next pass of the outer loop.
        while (r != p) {
            // The running position r wraps into the ring through the mask. For example, with a 4
            // MiB ring, position 4194320 is offset 16.
            const vkq_record_header *h = reinterpret_cast<const vkq_record_header *>(g_ring + (r & g_mask));
            // An op of 0 marks the filler that reserve writes at the ring's end, so its bytes are
            // only skipped.
            if (h->op != 0) replay_one(h);
            r += h->size;
            // The release store after each record lets the producer reuse those bytes, and tells a
            // drainer they were replayed, as soon as each one finishes.
            g_replayed.store(r, std::memory_order_release);
        }
        // Records the time spent replaying each batch; vkq_stats reports it as rec busy.
        st_busy_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
    }
    return nullptr;
}

// Reads a base-10 long. ok is false for null or for text with no leading digits; trailing text is
// ignored, so "12x" gives 12.
long parse_number(const char *v, bool *ok)
{
    *ok = false;
    if (!v) return 0;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    *ok = end != v;
    return n;
}

// Runs once under g_decide_mu. It reads the tuning variables, allocates the ring and starts the
// replay thread. On any failure the queue stays off for good.
int decide()
{
    std::lock_guard<std::mutex> lock(g_decide_mu);
    int s = g_state.load(std::memory_order_acquire);
    // Another thread may have decided while this one waited for the lock.
    if (s != kUndecided) return s;
    bool ok;
    long spin = parse_number(std::getenv("TOLVENAR_VKQ_SPIN"), &ok);
    // A spin count that is not positive or cannot be read gives 0 spins. Values above 2^30 are
    // clamped to 2^30.
    g_spin = ok && spin > 0 ? (spin > (1L << 30) ? 1 << 30 : (int)spin) : 0;
    g_batch_bytes = (uint64_t)vkq_batch_records(std::getenv("TOLVENAR_VKQ_BATCH")) * 32;
    // The batch and spin settings are stored even when the queue stays off.
    if (!vkq_switch_on(std::getenv("TOLVENAR_VKQ"))) {
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    uint64_t size = vkq_ring_bytes(std::getenv("TOLVENAR_VKQ_RING_MB"));
    // The size is a power of two of at least 1 MiB, so it is a multiple of the 64-byte alignment,
    // as aligned_alloc requires.
    uint8_t *ring = (uint8_t *)std::aligned_alloc(64, size);
    if (!ring) {
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    std::memset(ring, 0, size);  // no first-touch faults while recording
    g_ring = ring;
    g_ring_size = size;
    // With a power-of-two size, size - 1 is a mask of all low bits.
    g_mask = size - 1;
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached and never joined; it runs for the life of the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&th, &attr, replay_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Without a replayer the ring would never empty, so it is released and the queue is
        // switched off.
        std::free(ring);
        g_ring = nullptr;
        g_state.store(kOff, std::memory_order_release);
        return kOff;
    }
    std::fprintf(stderr, "[vkq] deferred command recording on (record thread, ring %llu MB)\n",
                 (unsigned long long)(size >> 20));
    g_state.store(kOn, std::memory_order_release);
    return kOn;
}

// The check every wrapper makes first. Only the first call, while the state is still undecided,
// can take decide's lock.
inline bool queue_on()
{
    int s = g_state.load(std::memory_order_acquire);
    if (__builtin_expect(s == kUndecided, 0)) s = decide();
    return s == kOn;
}

// Returns once the record ending at running position end fits. That means everything more than a
// ring's length behind end has been replayed.
void wait_room(uint64_t end)
{
    // Example: with a 4 MiB ring and 1000 bytes replayed, an end of 1000 + 4194304 still fits, and
    // one byte more would wait.
    if (end - g_replayed.load(std::memory_order_acquire) <= g_ring_size) return;
    uint64_t t0 = plat_now_ns();
    while (end - g_replayed.load(std::memory_order_acquire) > g_ring_size) {
        // The replayer only sleeps with nothing pending, but a record it
        // has not seen yet must never leave us spinning on a sleeper.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Below the batch size publish does not wake the replayer, so without this call the
        // producer could spin on a sleeping consumer forever.
        wake_replayer();
        cpu_pause();
    }
    bump(st_full_ns, plat_now_ns() - t0);
}

// Reserves a record; null when it cannot fit the ring at all, in which case
// everything queued has been replayed and the caller records directly.
uint8_t *reserve(uint32_t op, VkCommandBuffer cb, uint64_t payload_bytes)
{
    // The record is the 16-byte header plus the payload, rounded up to 16. Every position and
    // offset therefore stays 16-aligned.
    uint64_t size = vkq_record_size(payload_bytes);
    // A record larger than the ring less one header is refused. Everything queued is drained
    // first, so the caller's direct call keeps command order.
    if (size > g_ring_size - 16) {
        vkq_drain();
        if (!g_oversize_logged.exchange(true))
            std::fprintf(stderr, "[vkq] a %llu-byte command record does not fit the %llu MB ring; recorded directly\n",
                         (unsigned long long)size, (unsigned long long)(g_ring_size >> 20));
        return nullptr;
    }
    // The offset of the next record inside the ring.
    uint64_t o = g_reserve & g_mask;
    // A record never wraps around the ring's end. The tail is filled with a skip record, and the
    // real record starts at offset 0.
    if (o + size > g_ring_size) {
        // Because offsets are 16-aligned and o is less than the ring size, the pad is at least 16
        // bytes and holds a header. Example: a 4 MiB ring with o = 4194272 gives a 32-byte pad
        // before a 48-byte record.
        uint64_t pad = g_ring_size - o;
        // Both the pad and the record must fit in replayed space before either is written.
        wait_room(g_reserve + pad + size);
        auto *ph = reinterpret_cast<vkq_record_header *>(g_ring + o);
        ph->op = 0;
        ph->size = (uint32_t)pad;
        ph->cb = 0;
        // The pad is not published by itself. It is published with the record that follows,
        // because publish adds only the record's own size to the already advanced g_reserve.
        g_reserve += pad;
        o = 0;
    } else {
        wait_room(g_reserve + size);
    }
    auto *h = reinterpret_cast<vkq_record_header *>(g_ring + o);
    h->op = op;
    h->size = (uint32_t)size;
    h->cb = (uint64_t)(uintptr_t)cb;
    // Kept so that publish can read back this record's size.
    g_filling = g_ring + o;
    return g_ring + o + 16;
}

// Makes the record reserved last visible to the replayer and wakes it if enough work has built up.
void publish()
{
    auto *h = reinterpret_cast<vkq_record_header *>(g_filling);
    bump(st_records);
    // g_reserve advances only here, so a record being filled is never covered by the published
    // mark.
    g_reserve += h->size;
    g_published.store(g_reserve, std::memory_order_release);
    // Pairs with the replayer's flag raise and seq_cst reload. Either that reload sees the new
    // mark, or this load sees the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A sleeper is woken only when at least a batch of bytes is pending. Smaller backlogs wait for
    // more records, a drain, or a full ring.
    if (g_sleeping.load(std::memory_order_relaxed) &&
        g_reserve - g_replayed.load(std::memory_order_acquire) >= g_batch_bytes)
        wake_replayer();
}

// Reserves a record and types its payload as T. Null means the command must go direct.
template <class T>
inline T *record(uint32_t op, VkCommandBuffer cb, uint64_t payload_bytes)
{
    return reinterpret_cast<T *>(reserve(op, cb, payload_bytes));
}

// Copies n elements behind the fixed part; returns the copy.
template <class E>
inline const E *append(uint8_t *&cursor, const E *src, uint32_t n)
{
    // A missing array or a zero count stores a null pointer and takes no bytes. Its reserved bytes
    // still count in the record size.
    if (!src || n == 0) return nullptr;
    E *dst = reinterpret_cast<E *>(cursor);
    std::memcpy(dst, src, sizeof(E) * n);
    cursor += sizeof(E) * n;
    return dst;
}

template <class T>
inline uint8_t *after(T *p)
{
    // The first byte after a payload struct, where its arrays are copied.
    return reinterpret_cast<uint8_t *>(p + 1);
}

// The reserved payload and the copy of each row.
#define VKQ_PIECE BYTES
// Each row gets a bytes_ function that takes the wrapper's own parameters and returns the fixed
// bytes plus every array's full size.
#define X(op_, name_, call_, fixed_, params_, args_, ...) \
    inline uint64_t bytes_##name_ params_ { return fixed_ __VA_ARGS__; }
// Each row also gets a fill_ function, which copies F fields, copies arrays behind the struct and
// redirects their pointers, and copies D values in place.
VKQ_COMMANDS(X)
#undef X
#undef VKQ_PIECE
#define VKQ_PIECE FILL
#define X(op_, name_, call_, fixed_, params_, args_, ...)                  \
    inline void fill_##name_(vkq_payload::name_ *p, VKQ_UNPAREN params_)  \
    {                                                                      \
        [[maybe_unused]] uint8_t *c = after(p);                            \
        __VA_ARGS__                                                        \
    }
VKQ_COMMANDS(X)
#undef X
#undef VKQ_PIECE

// What a queued call returns: nothing, or success (a failure shows at replay).
template <class R>
inline R queued()
{
    // For a void call the body is empty, so nothing is returned. A VkResult call gets VK_SUCCESS,
    // because its real result only appears at replay.
    if constexpr (!std::is_void_v<R>) return VK_SUCCESS;
}

// Whether any of n structures carries an extension chain.
template <class T>
bool any_chained(const T *items, uint32_t n)
{
    // Returns false for n = 0 without reading items, so a null array with a zero count is
    // accepted.
    for (uint32_t i = 0; i < n; i++)
        if (items[i].pNext) return true;
    return false;
}

// The common path of the three: while the queue is on, a call whose
// structures carry a chain (chained()) drains the queue and goes direct;
// else fill(payload) makes the record. False when the call must go direct
// (queue off, chained, or no record fits the ring).
template <class Payload, class Chained, class Fill>
bool queue_unchained(uint32_t op, VkCommandBuffer cb, uint64_t bytes, Chained chained, Fill fill)
{
    // The chain test is made only when the queue is on. With the queue off nothing is queued, and
    // the direct call needs no ordering.
    if (!queue_on()) return false;
    if (chained()) {
        // Draining first lets the direct call land after every queued command, keeping each
        // command buffer's order.
        vkq_drain();
        return false;
    }
    Payload *p = record<Payload>(op, cb, bytes);
    // reserve has already drained in this case, so going direct keeps order too.
    if (!p) return false;
    fill(p);
    publish();
    return true;
}

}  // namespace

extern "C" {

// Turns a size in MiB into a power-of-two byte count. Missing, bad or non-positive input gives 4
// MiB, and the value is clamped to 64. For example, "5" rounds up to 8 MiB.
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

// Missing, bad or non-positive input gives 512 records, and the count is clamped to 4096. decide
// multiplies it by 32 bytes to get the wake threshold.
int vkq_batch_records(const char *value)
{
    bool ok;
    long n = parse_number(value, &ok);
    if (!ok || n <= 0) return 512;
    return n > 4096 ? 4096 : (int)n;
}

// Only a value whose first character is '1' turns the queue on, so "1" and "10" qualify and "yes"
// does not.
int vkq_switch_on(const char *value) { return value && value[0] == '1'; }

// Example: a 24-byte payload gives (24 + 16 + 15) & ~15 = 48 bytes. An empty payload gives just
// the 16-byte header.
uint64_t vkq_record_size(uint64_t payload_bytes) { return (payload_bytes + 16 + 15) & ~15ull; }

// A snapshot of the ring and its three running positions.
void vkq_debug_state(vkq_debug_view *out)
{
    out->ring = g_ring;
    out->ring_size = g_ring_size;
    out->reserve = g_reserve;
    out->published = g_published.load(std::memory_order_acquire);
    out->replayed = g_replayed.load(std::memory_order_acquire);
}

// Asking may itself trigger the one-time decision.
int vkq_enabled(void) { return queue_on() ? 1 : 0; }

// Blocks until every record published at entry has been replayed; records published later are not
// waited for. It returns at once when the queue is not on or when nothing is pending.
void vkq_drain(void)
{
    if (g_state.load(std::memory_order_acquire) != kOn) return;
    uint64_t target = g_published.load(std::memory_order_relaxed);
    if (g_replayed.load(std::memory_order_acquire) >= target) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Wakes a replayer that went to sleep with less than a batch pending.
    wake_replayer();
    uint64_t t0 = plat_now_ns();
    // A short spin first, since most drains finish within a few records.
    for (int i = 0; i < 2000 && g_replayed.load(std::memory_order_acquire) < target; i++) cpu_pause();
    if (g_replayed.load(std::memory_order_acquire) < target) {
        pthread_mutex_lock(&g_drain_mu);
        // Raised under the drain mutex. The replayer broadcasts only when idle and the flag is
        // set.
        g_drainer.exchange(1);
        // The seq_cst load pairs with the replayer's fence, so between this check and the flag, a
        // finished replay cannot go unnoticed.
        while (g_replayed.load(std::memory_order_seq_cst) < target) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // Woken again on every pass, in case the replayer slept without seeing the pending
            // records.
            wake_replayer();
            pthread_cond_wait(&g_drain_cv, &g_drain_mu);
        }
        g_drainer.store(0);
        pthread_mutex_unlock(&g_drain_mu);
    }
    bump(st_drains);
    bump(st_drain_ns, plat_now_ns() - t0);
}

// Formats and resets the counters, so each call covers the time since the last one. When the queue
// is not on, buf is emptied and the state value (-1 or 0) is returned; otherwise the snprintf
// length is returned.
int vkq_stats(char *buf, size_t size)
{
    int s = g_state.load(std::memory_order_acquire);
    if (s != kOn) {
        if (size > 0) buf[0] = '\0';
        return s;
    }
    // Reading with exchange(0) resets each counter at the moment it is read.
    unsigned long long recs = st_records.exchange(0), wakes = st_wakes.exchange(0), drains = st_drains.exchange(0);
    double drain_ms = st_drain_ns.exchange(0) / 1e6, full_ms = st_full_ns.exchange(0) / 1e6,
           busy_ms = st_busy_ns.exchange(0) / 1e6;
    return std::snprintf(buf, size, " | vkq %llu recs, %llu wakes, %llu drains %.0f ms, full %.0f ms, rec busy %.0f ms",
                         recs, wakes, drains, drain_ms, full_ms, busy_ms);
}

// Returns the command name for an op code. Padding op 0 and unknown or unused codes give null.
const char *vkq_op_name(uint32_t op)
{
    switch (op) {
#define X(op_, name_, ...) \
    case op_: return #name_;
        VKQ_COMMANDS(X) VKQ_HAND_WRITTEN(X)
#undef X
    default: return nullptr;
    }
}

// The wrappers of the command list: queued while the queue is on, else (or
// when a record cannot fit the ring) the call at once.
#define X(op_, name_, call_, fixed_, params_, args_, ...)                               \
    auto q_##name_ params_ -> decltype(call_ args_)                                     \
    {                                                                                   \
        if (queue_on()) {                                                               \
            if (auto *p = record<vkq_payload::name_>(op_, cb, bytes_##name_ args_)) {   \
                fill_##name_(p, VKQ_UNPAREN args_);                                     \
                publish();                                                              \
                return queued<decltype(call_ args_)>();                                 \
            }                                                                           \
        }                                                                               \
        return call_ args_;                                                             \
    }
// Each row becomes q_<name>, returning what its call returns. With the queue on, the wrapper
// reserves bytes_<name>, fills, publishes and returns queued's value; otherwise it makes the call
// at once.
VKQ_COMMANDS(X)
#undef X

// ---- the hand-written commands (VKQ_HAND_WRITTEN) ----

VkResult q_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo *info)
{
    // A begin info with a chain or inheritance info goes direct. Otherwise only the flags are
    // stored, in a 4-byte payload that makes a 32-byte record.
    if (queue_unchained<vkq_payload::vkBeginCommandBuffer>(
            op_vkBeginCommandBuffer, cb, 4, [&] { return info->pNext || info->pInheritanceInfo; },
            [&](vkq_payload::vkBeginCommandBuffer *p) { p->flags = info->flags; }))
        return VK_SUCCESS;
    // Reached when the queue is off, when the info is chained (after a drain), or when no record
    // fits.
    return vkBeginCommandBuffer(cb, info);
}

void q_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info)
{
    // A chain on the info itself or on any attachment forces the direct path. A null depth or
    // stencil attachment is checked with a count of 0.
    auto chained = [&] {
        return info->pNext || any_chained(info->pDepthAttachment, info->pDepthAttachment ? 1 : 0) ||
               any_chained(info->pStencilAttachment, info->pStencilAttachment ? 1 : 0) ||
               any_chained(info->pColorAttachments, info->colorAttachmentCount);
    };
    // The whole info is copied first, including counts and flags. Then its attachment pointers are
    // aimed at copies behind it in the same record, which the ring keeps until replay.
    auto fill = [&](VkRenderingInfo *p) {
        *p = *info;
        uint8_t *c = after(p);
        p->pColorAttachments = append(c, info->pColorAttachments, info->colorAttachmentCount);
        // Depth and stencil are copied only when present; otherwise their pointers stay null.
        p->pDepthAttachment = append(c, info->pDepthAttachment, info->pDepthAttachment ? 1 : 0);
        p->pStencilAttachment = append(c, info->pStencilAttachment, info->pStencilAttachment ? 1 : 0);
    };
    // Example: two color attachments reserve 240 + 144 = 384 payload bytes, which makes a 400-byte
    // record.
    if (!queue_unchained<VkRenderingInfo>(op_vkCmdBeginRendering, cb, 240 + 72ull * info->colorAttachmentCount,
                                          chained, fill))
        g_vk.begin_rendering(cb, info);
}

void q_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *info)
{
    // Any chain on the dependency info or on any of its barriers makes the call go direct.
    auto chained = [&] {
        return info->pNext || any_chained(info->pMemoryBarriers, info->memoryBarrierCount) ||
               any_chained(info->pBufferMemoryBarriers, info->bufferMemoryBarrierCount) ||
               any_chained(info->pImageMemoryBarriers, info->imageMemoryBarrierCount);
    };
    // The barrier arrays are copied in memory, then buffer, then image order, each right after the
    // last, and the info's pointers are redirected at the copies.
    auto fill = [&](VkDependencyInfo *p) {
        *p = *info;
        uint8_t *c = after(p);
        p->pMemoryBarriers = append(c, info->pMemoryBarriers, info->memoryBarrierCount);
        p->pBufferMemoryBarriers = append(c, info->pBufferMemoryBarriers, info->bufferMemoryBarrierCount);
        p->pImageMemoryBarriers = append(c, info->pImageMemoryBarriers, info->imageMemoryBarrierCount);
    };
    // Example: one image barrier gives 88 + 96 = 184 payload bytes, which makes a 208-byte record.
    const uint64_t bytes = 88 + 48ull * info->memoryBarrierCount + 80ull * info->bufferMemoryBarrierCount +
                           96ull * info->imageMemoryBarrierCount;
    // The direct path goes through the same function pointer that the replay uses.
    if (!queue_unchained<VkDependencyInfo>(op_vkCmdPipelineBarrier2, cb, bytes, chained, fill))
        g_vk.pipeline_barrier2(cb, info);
}

}  // extern "C"

#undef F
#undef A
#undef D
