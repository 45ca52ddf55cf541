#pragma once
/* The cliff batch: a run of like indexed draws that differ only in the
 * 52-byte per-instance record stream 1 is bound to before each is drawn as
 * one instanced draw of the first, and the interpreter continues after the
 * run. Executor thread. */
#include <stdint.h>

#include "runtime/nvn/vulkan/exec/vk_exec_state.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_command_record;
struct vk_program;

#define VK_CLIFF_STRIDE 52u
#define VK_CLIFF_MAX_DRAWS 64u
#define VK_CLIFF_MAX_RECORDS 512u
#define VK_CLIFF_RECORD_MAX 65536u

/* A merged run: the record to continue at, the stream-1 binding after the
 * run, the number of draws (1 = no batch), and the absorbed
 * BIND_VERTEX_BUFFERS and BIND_VERTEX_STREAM_STATE records. */
typedef struct vk_cliff_run {
    uint64_t next;
    exec_range vb1;
    uint32_t count;
    uint32_t buffer_records, stream_records;
} vk_cliff_run;

/* The run after the draw record at `draw`, reading records only inside
 * [draw, block_end) (the draw's command block). `vb1` is stream 1's binding
 * and `streams` the two stream states {stride, divisor} in force. */
void vk_cliff_scan(vk_cliff_run *out, uint64_t draw, uint64_t block_end, exec_range vb1, const uint8_t streams[16]);
/* The batch of an indexed draw of a cliff-batch candidate program: every
 * condition on the state, the scan, the sampled textures; count 1 when
 * any refuses. Reads the draw's command block from the interpreter's
 * walk. TAVO_CLIFF_BATCH=0 turns it off. */
void vk_cliff_batch(vk_cliff_run *out, const struct nvn_command_record *draw, const struct vk_program *program);

#ifdef __cplusplus
}
#endif
