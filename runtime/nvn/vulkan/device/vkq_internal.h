#pragma once
/* Inside view of the recording queue, for its tests and benchmarks. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vkq_record_header {
    uint32_t op;   /* 1 to 50; 0 pads to the end of the block */
    uint32_t size; /* whole record, a multiple of 16 */
    uint64_t cb;   /* the command buffer (first argument of stored functions) */
} vkq_record_header;

/* Ring size in bytes for a TOLVENAR_VKQ_RING_MB value (null when absent). */
uint64_t vkq_ring_bytes(const char *value);
/* Replay-thread wake threshold in records for a TOLVENAR_VKQ_BATCH value. */
int vkq_batch_records(const char *value);
/* Whether a TOLVENAR_VKQ value switches the queue on. */
int vkq_switch_on(const char *value);
/* Record size for a reserved payload. */
uint64_t vkq_record_size(uint64_t payload);
/* The command an op records (the Vulkan name, or the stored-function
 * wrapper's name without its q_); null for padding, unused and unknown ops. */
const char *vkq_op_name(uint32_t op);

typedef struct vkq_debug_view {
    const uint8_t *ring;
    uint64_t ring_size;
    uint64_t reserve, published, replayed;
} vkq_debug_view;
void vkq_debug_state(vkq_debug_view *out);

#ifdef __cplusplus
}
#endif
