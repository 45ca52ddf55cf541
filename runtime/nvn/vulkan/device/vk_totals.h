#pragma once
/* Totals that the timeline, the transient ring and the render worker add to
 * and that the statistics and stall reports read from other threads. They
 * are relaxed atomics: each is a number on its own, never a hand-off. */
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>

struct vk_totals_t {
    std::atomic<uint64_t> wait_a_ns{0};         /* cleared by each statistics report */
    std::atomic<uint64_t> wait_b_ns{0};         /* never cleared */
    std::atomic<uint64_t> submit_ns{0};         /* time in vkQueueSubmit2 while profiling */
    std::atomic<uint64_t> submissions{0};       /* running total */
    std::atomic<uint64_t> report_submissions{0};/* since the last statistics report */
    std::atomic<uint64_t> flushes{0};
    std::atomic<uint64_t> upload_bytes{0};      /* statistics line, taken from the ring */
    std::atomic<uint64_t> upload_bytes_metrics{0};
    std::atomic<uint64_t> exec_ns{0};           /* command-list interpretation while profiling */
    std::atomic<uint64_t> exec_lists{0};
};
extern vk_totals_t vk_totals;

/* The render worker's current activity label and when it was set; the
 * stall watchdog reads them without a lock. */
extern "C" {
extern std::atomic<const char *> g_rq_where;
extern std::atomic<uint64_t> g_rq_where_ns;
}
#endif
