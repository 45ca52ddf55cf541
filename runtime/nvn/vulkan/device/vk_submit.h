#pragma once
/* The submission timeline: all GPU work goes to the one queue through the
 * eight ring slots; every submission signals the timeline semaphore with
 * the next value of the submission sequence, and everything that waits for
 * the GPU names a sequence. Also the per-slot descriptor pools, the
 * device-lost trace and the deferred destruction list. */
#include <stdint.h>

#include <vk_mem_alloc.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

#define VK_RING_SLOTS 8
#define VK_SLOT_POOLS 16

typedef struct vk_ring_slot_rec {
    VkCommandBuffer main;
    VkCommandBuffer upload;
    uint8_t main_recording;
    uint8_t upload_recording;
    uint8_t main_timing_written;
    uint8_t upload_timing_written;
    uint64_t seq;
    uint64_t present_count;
    VkDescriptorPool pools[VK_SLOT_POOLS];
    int32_t npools;
    int32_t pool_index;
} vk_ring_slot_rec;

uint64_t vk_pending_seq(void);
uint64_t vk_completed_seq(void);
void vk_wait_seq(uint64_t v);
VkCommandBuffer vk_cmd(void);
VkCommandBuffer vk_upload_cmd(void);
void vk_submit_extra(VkSemaphore wait_semaphore, VkSemaphore signal_semaphore);
void renderer_submit(void);
void renderer_flush(void);
void renderer_sync(void);
uint64_t renderer_fence_seq(void);
void renderer_wait_seq(uint64_t f);
VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout);
void vk_end_pass(void);
void vk_full_barrier(VkCommandBuffer cb);
void vk_dynamic_state_reset(VkCommandBuffer cb);
void vk_external_state_changed(void);

void vk_devlost_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vk_dl_note_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level);
void vk_devlost_dump(void);

/* Deferred destruction: the object is destroyed by the first
 * vk_collect_dead (every submission runs one) after the submission now
 * being recorded has completed, so work recorded up to here may still use
 * it. Each returns that submission's sequence. */
uint64_t vk_defer_image(VkImage image, VmaAllocation allocation);
uint64_t vk_defer_buffer(VkBuffer buffer, VmaAllocation allocation);
uint64_t vk_defer_import(VkBuffer buffer, VkDeviceMemory memory);
uint64_t vk_defer_view(VkImageView view);
uint64_t vk_defer_pipeline(VkPipeline pipeline);
void vk_collect_dead(void);

/* The ring slot that is current now (taking it when needed). */
vk_ring_slot_rec *vk_ring_slot(void);
/* Read-only view of slot i (0..7) for the counters of other parts. */
const vk_ring_slot_rec *vk_ring_slot_at(int i);
int vk_ring_slot_index(void);

/* The readback of the calling thread that a wait invalidates (set by
 * vk_readback). */
void vk_pending_readback_set(VmaAllocation allocation, uint64_t seq);
/* Raised by vk_readback; the next submission ends with a barrier to host reads. */
void vk_readback_request(void);

/* Objects waiting on the deferred destruction list. */
uint32_t vk_deferred_count(void);

/* Wait-label statistics: copies up to max entries {label, ns, count}. */
typedef struct vk_wait_label_stat {
    const char *label;
    uint64_t ns;
    uint64_t count;
} vk_wait_label_stat;
int vk_wait_labels(vk_wait_label_stat *out, int max, int clear);

/* On the render-worker thread only: sets the activity label the stall
 * report prints (elsewhere nothing). */
void vk_rq_at(const char *label);

/* The queue lock (recursive): it serialises every submission, present and
 * device wait of the process (the queue and the device need external
 * synchronisation across threads). */
void vk_queue_lock(void);
void vk_queue_unlock(void);
/* Device wait through the swapchain function table, under the queue lock. */
void vk_device_wait(void);

/* The longest a GPU wait may take before the run stops; only tests shorten
 * it (0 restores the 10 s). */
void vk_wait_limit_set_ns(uint64_t ns);

#ifdef __cplusplus
}

/* Per-thread state. */
extern thread_local const char *vk_wait_reason;
extern thread_local bool vk_is_render_worker;

/* Holds the queue lock for a scope. */
struct vk_queue_guard {
    vk_queue_guard() { vk_queue_lock(); }
    ~vk_queue_guard() { vk_queue_unlock(); }
    vk_queue_guard(const vk_queue_guard &) = delete;
    vk_queue_guard &operator=(const vk_queue_guard &) = delete;
};
#endif
