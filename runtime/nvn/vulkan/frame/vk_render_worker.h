#pragma once
/* The render worker and its job queue, and the one way a command list is
 * executed. With asynchronous rendering on, guest threads only enqueue jobs
 * (execute a list, present, fence, free a texture) and one host thread runs
 * them in order; writes into texture and sampler pools are held back and
 * applied exactly between the jobs queued before and after them. Off, the
 * same operations run on the calling thread. A ticket is a job's position
 * plus 1; job n is finished when the done count reaches n + 1. */
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the worker on the first call (once per process) and says whether
 * it runs. */
int backend_async(void);
void backend_queue_execute(uint64_t list);
void backend_queue_present(uint64_t texture);
/* The present's fence sequence is stored through result when it has run. */
uint64_t backend_queue_present_fenced(uint64_t texture, uint64_t *result);
/* `sync` is the game's sync object: its sequence is set when the job runs. */
uint64_t backend_queue_fence(uint64_t sync);
/* The worker frees the nvn_texture (a malloc'd object) after releasing it. */
void backend_queue_destroy(uint64_t texture);
/* Block until the job of this ticket has finished (0: at once). */
void backend_wait_ticket(uint64_t ticket);
/* Block until every job queued so far has finished. */
void backend_drain(void);
/* An ordered write of size bytes into pool memory; mode 1 for a 48-byte
 * texture-pool entry (its word at byte 44 gets the target of the texture
 * the entry named before), 0 for anything else. Writes over 128 bytes, and
 * all writes while the worker is off, are made at once. */
void backend_pool_write(uint64_t dst, const void *src, uint32_t size, uint32_t mode);
/* Interprets one command list on the calling thread and submits it. */
void backend_execute(uint64_t list);
/* The direct form of a fenced present: presents, submits, returns the
 * fence sequence. */
uint64_t backend_present_fenced_sync(uint64_t texture);
/* The stall watchdog's line about the worker. */
void backend_stall_report(FILE *out);

/* The worker decision: TAVO_ASYNC_RENDER (null when unset) on when its
 * number is non-zero; unset, on unless session_fix is on (1); never in
 * deterministic mode. */
int vk_render_worker_wanted(const char *env, int32_t session_fix, int deterministic);

#ifdef __cplusplus
}
#endif
