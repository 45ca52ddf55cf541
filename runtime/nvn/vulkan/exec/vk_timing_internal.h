#pragma once
/* The decisions of GPU timing, the counter reports and the pacer as pure
 * functions over their records, and the seams the frame folder's tests and
 * benchmarks reach. */
#include <stdint.h>

/* ---- frame GPU time ---- */

constexpr int VK_GPU_FRAMES = 32;
constexpr uint64_t VK_GPU_MAX_AGE = 12;

/* GPU nanoseconds per presented frame; entry = frame mod 32. */
struct vk_gpu_table {
    uint64_t frame1[VK_GPU_FRAMES]; /* frame number + 1, 0 = empty */
    uint64_t ns[VK_GPU_FRAMES];
    uint64_t newest; /* frame + 1 of the newest reported entry, 0 = none */
    double ms;       /* its milliseconds */
};

/* Adds ns to the frame's entry (replacing an entry of another frame). */
void vk_gpu_table_add(vk_gpu_table *t, uint64_t frame, uint64_t ns);
/* Walks the entries in order: one counts when it is newer than the newest
 * reported, at most present_count, and no slot with unharvested timing
 * (pending_frames) belongs to it; each that counts becomes the newest.
 * Returns its milliseconds while it is at most 12 frames old, else -1. */
double vk_gpu_table_pick(vk_gpu_table *t, uint64_t present_count, const uint64_t *pending_frames, int npending);
/* end - start as the queue's valid bits give it (wraps included). */
uint64_t vk_timestamp_span(uint64_t start, uint64_t end, uint64_t valid_mask);
/* The queue family's timestamp mask (all ones for 64 valid bits). */
uint64_t vk_timestamp_mask(void);
/* The process's frame table (tests). */
vk_gpu_table *vk_gpu_table_global(void);

/* ---- counter reports ---- */

/* Host clock minus GPU time: the smallest difference seen at any harvest,
 * so the reports keep the order and the spacing of the GPU's clock and
 * never land after the harvest that wrote them. */
struct vk_calibration {
    bool calibrated;
    int64_t offset_ns;
};
void vk_calibrate(vk_calibration *c, uint64_t host_now_ns, uint64_t newest_gpu_ns);
uint64_t vk_calibrated_ns(const vk_calibration *c, uint64_t gpu_ns);

/* One program pair of the equal-depth check. */
struct vk_eq_pair {
    uint64_t vs, fs;
    uint64_t draws, empty, frames, last_frame;
    bool reported;
};
/* Accounts one query result of the pair in `frame`; true when the pair is
 * to be reported now (more than 29 frames, no draw passed a sample). */
bool vk_eq_account(vk_eq_pair *p, uint64_t samples, uint64_t frame);

/* ---- the pacer ---- */

constexpr int VK_PACE_WINDOW = 60;

struct vk_pacer {
    bool started;
    uint64_t prev_ns, prev_blocked;
    bool have_average;
    double average_ms;
    uint8_t over[VK_PACE_WINDOW];
    int pos, sum;
    bool thirty;
    int headroom;
};
enum vk_pace_event { VK_PACE_SKIP, VK_PACE_MEASURED, VK_PACE_ENTER, VK_PACE_LEAVE };
/* One frame: the time now and the presenting thread's blocked total. With
 * `log` the "[pace] period" line is printed; `over` counts the frame when
 * it was over budget. Returns what happened. */
vk_pace_event vk_pace_step(vk_pacer *p, uint64_t now_ns, uint64_t blocked_ns, int pacing_on, int log, int *over);
/* The process's pacer and its mode switch (tests put it into a state). */
vk_pacer *vk_pacer_global(void);
void vk_pace_thirty_sync(void);
/* Reads TOLVENAR_PACE and TOLVENAR_LOG_PACE again and starts the process's
 * pacer afresh (benchmarks that compare pacing on and off). */
void vk_pace_reload(void);

/* ---- the profiler ---- */

/* Marks taken this frame (tests). */
int vk_gpuprof_marks(void);
