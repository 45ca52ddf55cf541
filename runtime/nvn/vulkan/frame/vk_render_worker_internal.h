#pragma once
/* The job queue as an object of its own, so that tests can drive a queue
 * step by step in place of the worker thread. */
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum rq_kind : uint32_t { rq_execute = 0, rq_present = 1, rq_fence = 2, rq_destroy = 3 };

struct rq_job {
    uint32_t kind;
    uint64_t object;
    uint64_t *result;
};

constexpr uint32_t k_rq_pool_payload = 128;
struct rq_pool_write {
    uint64_t ticket; /* head at the write: the next job to be queued */
    uint64_t dst;
    uint32_t size;
    uint32_t mode;
    uint8_t payload[k_rq_pool_payload];
};

constexpr uint32_t k_rq_ring = 4096;
constexpr int32_t k_rq_max_presents = 2;

struct rq_queue {
    std::mutex mu;
    std::condition_variable work, space;
    rq_job ring[k_rq_ring];
    uint64_t head = 0, tail = 0, done = 0;
    int32_t presents = 0;
    rq_pool_write *writes = nullptr;
    uint64_t nwrites = 0, cap = 0, start = 0;
    uint32_t space_waiters = 0; /* threads waiting for room (tests watch both) */
    uint32_t work_waiters = 0;
};

/* Enqueues a job (blocking for room, or while two presents are queued);
 * an execute job's list is pre-walked first. Returns the ticket. */
uint64_t rq_push(rq_queue *q, uint32_t kind, uint64_t object, uint64_t *result);
/* The worker's side: waits for the next job and applies the pool writes
 * made before it was queued; then rq_finish once it has run. */
rq_job rq_take(rq_queue *q);
void rq_finish(rq_queue *q, const rq_job &job);
void rq_wait_ticket(rq_queue *q, uint64_t ticket);
void rq_drain(rq_queue *q);
/* Appends an ordered pool write; false when the list cannot grow. */
bool rq_pool_write_add(rq_queue *q, uint64_t dst, const void *src, uint32_t size, uint32_t mode);
/* The write as it lands in pool memory. */
void rq_pool_write_apply(const rq_pool_write &w);
/* Marks every sync fenced in the list (and in lists it calls up to depth
 * 8) as pending on ticket, looking at no more records than the executor
 * runs for one submission; the records looked at. */
uint64_t rq_prewalk(uint64_t list, uint64_t ticket);
