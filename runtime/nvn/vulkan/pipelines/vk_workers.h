#pragma once
/* The shader worker pool: program compiles, pipeline and library builds run
 * on a few background threads ("shader worker") fed by two FIFO queues: the
 * main queue, and a background queue for pipeline optimisations that runs
 * only when the main queue is empty. A draw that needs a build now takes the
 * queued job of its object out of either the translation queue or the main
 * queue and runs it on its own thread (vk_build_wait). */
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

typedef void (*vk_job_fn)(void *object);

/* Runs the job at once in synchronous shader mode or on a thread marked for
 * inline jobs; otherwise queues it on the main queue (starting the workers
 * on the first post). A job that cannot be allocated is fatal. */
void vk_shader_job_post(vk_job_fn fn, void *object);
/* Queues a job on the background queue (no counters). */
void vk_background_job_post(vk_job_fn fn, void *object);
/* The worker thread body; never returns. */
void vk_shader_worker(void);

/* Synchronous shader mode: TOLVENAR_SYNC_SHADERS present, or deterministic
 * mode; decided once. Translation, compiles and builds then run on the
 * calling thread and no worker thread is started. */
int vk_sync_shaders(void);
/* Marks the calling thread so that its posts run inline (precompile). */
void vk_shader_jobs_inline(int on);

/* The worker count: env (TAVO_SHADER_WORKERS, may be null) when a number of
 * at least 1, else from the logical CPUs and RAM in MB; at most 16. */
int vk_shader_worker_count(const char *env, int cpus, int64_t ram_mb);
/* The machine's RAM in MB (0 when it cannot be read); budgets and thread
 * counts follow it. */
int64_t vk_ram_mb(void);
/* Workers started so far (0 until the first queued post). */
int vk_shader_workers_started(void);

/* The translation queue's side, for the program table: one worker thread
 * started on the first post, FIFO, its own pending counter. */
void vk_translation_job_post(vk_job_fn fn, void *object);
/* Whether the calling thread is the translation worker. */
int vk_is_translation_worker(void);

/* Waits while *state is 0 (pending), running the queued job of object
 * itself when it finds one; returns whether the state is 1 (ready).
 * TOLVENAR_ASYNC_SKIP disables all waiting. */
int vk_build_wait(const uint32_t *state, void *object);
/* Waits so far and their total in ns; the last call's wait (0 when it did
 * not wait). */
void vk_build_wait_totals(uint64_t *count, uint64_t *total_ns);
uint64_t vk_build_wait_last_ns(void);

struct vk_program;
struct vk_pipeline;
/* A wait longer than this prints a report: TAVO_BUILD_WAIT_MS (a decimal
 * number of milliseconds, fractions allowed), else 8 ms. */
uint64_t vk_build_wait_threshold_ns(void);
/* One build-wait line for the program or the pipeline (the other null):
 * where the time went by the object's stamps (-1 where one is missing or
 * out of order). At most 400 in a run, 5000 with TAVO_BUILD_WAIT_MS set. */
void vk_build_wait_report(const struct vk_program *program, const struct vk_pipeline *pipeline, uint64_t wait_ns);
/* The report when the wait is longer than the threshold (one of exactly
 * the threshold prints nothing). */
void vk_build_wait_note(const struct vk_program *program, const struct vk_pipeline *pipeline, uint64_t wait_ns);

/* The draw's budget for pipeline waits in one presented frame:
 * TAVO_PIPE_WAIT_MS (0 or absent: wait always); announced once. */
long vk_pipe_wait_budget_ms(void);
typedef struct vk_pipe_wait_frame {
    uint64_t frame;     /* presented-frame number the total belongs to */
    uint64_t waited_ns; /* pipeline waits in that frame so far */
} vk_pipe_wait_frame;
/* Whether a pending pipeline may be waited for in `frame` (the total
 * starts again when the frame changes); the caller adds each wait. */
int vk_pipe_wait_allowed(vk_pipe_wait_frame *f, long budget_ms, uint64_t frame);

/* Pipeline build jobs queued and busy, translations queued (stall line). */
void vk_build_queue_counts(int32_t *build_queued, int32_t *build_busy, int32_t *translations_queued);

#ifdef __cplusplus
}
/* Main-queue jobs queued and running (the prewarm hold adds them up). */
extern std::atomic<int32_t> g_shader_jobs_queued;
extern std::atomic<int32_t> g_shader_jobs_running;
/* Translation jobs queued or running. */
extern std::atomic<int32_t> g_translation_pending;
#endif
