/*
 * Runs renderer jobs on one detached worker thread when async rendering is on. Producer threads
 * push execute, present, fence and texture-free jobs into a fixed ring under the queue mutex, and
 * the worker takes, runs and finishes them in push order. Each push returns a ticket, the ring
 * head after the push. rq_finish publishes the finished count in done, so waiters on the space
 * condition can block until one ticket, or the whole queue, is done. Small pool writes are queued
 * with the head at write time and applied by the worker just before the next job pushed after
 * them.
 */
#include "runtime/nvn/vulkan/device/vk_render_worker.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_render_worker_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"

namespace {

constexpr uint64_t k_prewalk_max = VK_EXEC_RECORDS_MAX;
constexpr int k_call_depth_max = 8;
// First capacity of the pool-write buffer, doubled each time it fills.
constexpr uint32_t k_first_writes = 4096;
// Bytes of a texture entry taken from the payload; the 4 bytes after them receive the target.
constexpr uint32_t k_texture_entry_copy = 44;
constexpr uint32_t k_no_texture_target = 255;

// Never destroyed: the worker still waits on its conditions when the process
// exits, and destroying a condition variable with a waiter blocks forever.
rq_queue &g_rq = *new rq_queue;
std::once_flag g_start_once;
std::atomic<bool> g_worker_on{false};

// ticket is handed to every fence sync found; visited counts records over all nested lists against
// k_prewalk_max.
struct prewalk_state {
    uint64_t ticket;
    uint64_t visited;
};

// One budget of records for the whole submission, lists it calls included
// (the walk runs under the queue mutex).
void prewalk(prewalk_state &st, uint64_t list, int depth)
{
    nvn_list_cursor cur;
    if (!nvn_cursor_start(&cur, list)) return;
    while (const nvn_command_record *r = nvn_cursor_next(&cur)) {
        if (st.visited >= k_prewalk_max) return;
        st.visited++;
        // A call is followed only below eight levels of nesting and only when its record names at
        // least one list.
        if (r->op == NVN_CMD_CALL && depth < k_call_depth_max && r->x[0]) {
            const auto *lists = reinterpret_cast<const uint64_t *>(r + 1);
            // The payload holds as many handles as the record has room for.
            const uint64_t room = (r->size - NVN_RECORD_HEADER) / 8;
            // Example: a record with 24 payload bytes has room for 3 handles, so a count of 5
            // walks 3. The count is read as 32 bits.
            const uint64_t n = (uint32_t)r->x[0] < room ? (uint32_t)r->x[0] : room;
            for (uint64_t i = 0; i < n && st.visited < k_prewalk_max; i++) prewalk(st, lists[i], depth + 1);
        } else if (r->op == NVN_CMD_FENCE_SYNC && r->x[0]) {
            nvn_sync_mark(r->x[0], st.ticket);
        }
    }
}

const char *job_label(uint32_t kind)
{
    switch (kind) {
    case rq_execute: return "recording a command list";
    case rq_present: return "presenting";
    case rq_fence: return "setting a fence";
    case rq_destroy: return "freeing a texture";
    default: return "a job";
    }
}

// Publishes what the worker is doing and since when, for backend_stall_report to display.
void set_where(const char *label)
{
    g_rq_where.store(label, std::memory_order_relaxed);
    g_rq_where_ns.store(plat_now_ns(), std::memory_order_relaxed);
}

void run_job(const rq_job &job)
{
    switch (job.kind) {
    case rq_execute: backend_execute(job.object); break;
    case rq_present:
        backend_present(job.object);
        // A fenced present also submits the recorded work, so *result receives the sequence of the
        // submission that holds the present.
        if (job.result) {
            vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
            *job.result = renderer_fence_seq();
        }
        break;
    case rq_fence: nvn_sync_set_seq(job.object, renderer_fence_seq()); break;
    case rq_destroy:
        nvn_pools_forget_texture(job.object);
        backend_texture_destroyed(job.object);
        nvn_texture_release(job.object);
        break;
    default: break;
    }
}

// rq_finish comes only after the job has run, so a ticket counts as done only once its work is
// done.
[[noreturn]] void worker_main()
{
    // Marks this thread so that its waits and vk_rq_at calls update the stall-report label.
    vk_is_render_worker = true;
    for (;;) {
        const rq_job job = rq_take(&g_rq);
        set_where(job_label(job.kind));
        run_job(job);
        set_where("idle (queue empty)");
        rq_finish(&g_rq, job);
    }
}

// Runs once through backend_async. g_worker_on is set only after the thread has started, so
// callers see async as off when the worker is not wanted.
void start_worker()
{
    const bool on = vk_render_worker_wanted(std::getenv("TAVO_ASYNC_RENDER"), g_settings.session_fix,
                                            diag_deterministic()) != 0;
    if (!on) {
        std::fprintf(stderr, "[vk] async render worker off (session_fix)\n");
        return;
    }
    std::thread(worker_main).detach();
    g_worker_on.store(true);
    std::fprintf(stderr, "[vk] async render worker on\n");
}

// Read once; when set, pool writes are applied at once instead of being queued.
bool pool_immediate()
{
    static const bool on = std::getenv("TAVO_POOL_IMMEDIATE") != nullptr;
    return on;
}

// Copies size bytes into the payload; the only caller keeps size within k_rq_pool_payload.
rq_pool_write make_write(uint64_t dst, const void *src, uint32_t size, uint32_t mode)
{
    rq_pool_write w{};
    w.dst = dst;
    w.size = size;
    w.mode = mode;
    std::memcpy(w.payload, src, size);
    return w;
}

}  // namespace

// Blocks while the ring is full or the present limit is reached, then stores the job. Returns its
// ticket, one more than its ring index, so the first job ever pushed gets ticket 1.
uint64_t rq_push(rq_queue *q, uint32_t kind, uint64_t object, uint64_t *result)
{
    std::unique_lock<std::mutex> lock(q->mu);
    while (q->head - q->tail >= k_rq_ring || (kind == rq_present && q->presents >= k_rq_max_presents)) {
        q->space_waiters++;
        q->space.wait(lock);
        q->space_waiters--;
    }
    // Under the lock: a fenced sync carries its ticket before the job can run.
    if (kind == rq_execute) rq_prewalk(object, q->head + 1);
    q->ring[q->head % k_rq_ring] = {kind, object, result};
    q->head++;
    if (kind == rq_present) q->presents++;
    q->work.notify_one();
    return q->head;
}

// Waits for a job without removing it. The tail moves only in rq_finish, so a full ring stays full
// until the job is done. Time spent waiting is added to g_blocked_ns.
rq_job rq_take(rq_queue *q)
{
    std::unique_lock<std::mutex> lock(q->mu);
    if (q->tail == q->head) {
        const uint64_t t0 = plat_now_ns();
        q->work_waiters++;
        q->work.wait(lock, [q] { return q->tail != q->head; });
        q->work_waiters--;
        g_blocked_ns += plat_now_ns() - t0;
    }
    const rq_job job = q->ring[q->tail % k_rq_ring];
    while (q->start < q->nwrites && q->writes[q->start].ticket <= q->tail) rq_pool_write_apply(q->writes[q->start++]);
    // Once every write is applied the buffer restarts from slot 0, so it grows only when writes
    // pile up between takes.
    if (q->start == q->nwrites) q->start = q->nwrites = 0;
    return job;
}

// Wakes every space waiter, because pushers blocked on a full ring and callers waiting for a
// ticket share this condition.
void rq_finish(rq_queue *q, const rq_job &job)
{
    std::lock_guard<std::mutex> lock(q->mu);
    q->tail++;
    if (job.kind == rq_present) q->presents--;
    q->done = q->tail;
    q->space.notify_all();
}

// Returns once the job with this ticket has finished; ticket 0 returns at once.
void rq_wait_ticket(rq_queue *q, uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(q->mu);
    q->space.wait(lock, [q, ticket] { return q->done >= ticket; });
}

// Waits only for jobs pushed before the call, not for later pushes.
void rq_drain(rq_queue *q)
{
    std::unique_lock<std::mutex> lock(q->mu);
    const uint64_t head = q->head;
    q->space.wait(lock, [q, head] { return q->done >= head; });
}

// Returns false only when the buffer cannot grow; the caller then applies the write itself.
bool rq_pool_write_add(rq_queue *q, uint64_t dst, const void *src, uint32_t size, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->nwrites == q->cap) {
        const uint64_t cap = q->cap ? q->cap * 2 : k_first_writes;
        auto *grown = static_cast<rq_pool_write *>(std::realloc(q->writes, cap * sizeof(rq_pool_write)));
        if (!grown) return false;
        q->writes = grown;
        q->cap = cap;
    }
    q->writes[q->nwrites] = make_write(dst, src, size, mode);
    // Stamped with the current head, so the write is ordered after every job pushed so far.
    q->writes[q->nwrites].ticket = q->head;
    q->nwrites++;
    return true;
}

// Mode 1 writes a texture entry; every other mode is a plain copy.
void rq_pool_write_apply(const rq_pool_write &w)
{
    void *dst = reinterpret_cast<void *>(w.dst);
    if (w.mode != 1) {
        std::memcpy(dst, w.payload, w.size);
        return;
    }
    // The texture word is only changed atomically: clearing a dying
    // texture's entries (a compare-and-swap on it) may run on another
    // thread while the worker is off.
    auto *word = static_cast<uint64_t *>(dst);
    const uint64_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // Keeps the target of the texture the entry held before; an empty entry gets
    // k_no_texture_target.
    const uint32_t target = old ? nvn_texture_target(old) : k_no_texture_target;
    uint64_t texture;
    std::memcpy(&texture, w.payload, 8);
    // The body is written before the release store of the word, so a thread that loads the word
    // with acquire sees the matching body.
    std::memcpy(static_cast<uint8_t *>(dst) + 8, w.payload + 8, k_texture_entry_copy - 8);
    std::memcpy(static_cast<uint8_t *>(dst) + k_texture_entry_copy, &target, 4);
    __atomic_store_n(word, texture, __ATOMIC_RELEASE);
}

// Returns the number of records visited, at most k_prewalk_max.
uint64_t rq_prewalk(uint64_t list, uint64_t ticket)
{
    prewalk_state st{ticket, 0};
    prewalk(st, list, 0);
    return st.visited;
}

extern "C" {

// A deterministic run always stays synchronous. Otherwise a set environment value decides ("0"
// turns the worker off); without it the worker runs unless session_fix is 1.
int vk_render_worker_wanted(const char *env, int32_t session_fix, int deterministic)
{
    if (deterministic) return 0;
    if (env) return std::atoi(env) != 0;
    return session_fix != 1;
}

// The first call starts the worker; later calls only read whether it runs.
int backend_async(void)
{
    std::call_once(g_start_once, start_worker);
    return g_worker_on.load();
}

void backend_queue_execute(uint64_t list) { rq_push(&g_rq, rq_execute, list, nullptr); }
void backend_queue_present(uint64_t texture) { rq_push(&g_rq, rq_present, texture, nullptr); }
// Returns the ticket of the present job; *result is filled when that job runs.
uint64_t backend_queue_present_fenced(uint64_t texture, uint64_t *result)
{
    return rq_push(&g_rq, rq_present, texture, result);
}
uint64_t backend_queue_fence(uint64_t sync) { return rq_push(&g_rq, rq_fence, sync, nullptr); }
void backend_queue_destroy(uint64_t texture) { rq_push(&g_rq, rq_destroy, texture, nullptr); }
void backend_wait_ticket(uint64_t ticket) { rq_wait_ticket(&g_rq, ticket); }
void backend_drain(void) { rq_drain(&g_rq); }

// Writes larger than the queue payload go straight to dst now, whatever the mode.
void backend_pool_write(uint64_t dst, const void *src, uint32_t size, uint32_t mode)
{
    if (size > k_rq_pool_payload) {
        std::memcpy(reinterpret_cast<void *>(dst), src, size);
        return;
    }
    // Queues only while the worker runs and the immediate switch is off. Otherwise, or when the
    // buffer cannot grow, the write is applied on this thread.
    if (!pool_immediate() && backend_async() && rq_pool_write_add(&g_rq, dst, src, size, mode)) return;
    rq_pool_write_apply(make_write(dst, src, size, mode));
}

// Records the list, then submits it. With the sync-submit switch set it also waits for that
// submission, vk_pending_seq() - 1 being the one just made.
void backend_execute(uint64_t list)
{
    vk_exec_draws_reset();
    const bool profiling = vk_exec_profiling() != 0;
    const uint64_t t0 = profiling ? plat_now_ns() : 0;
    vk_exec_list(list, 0);
    if (profiling) {
        vk_totals.exec_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
        vk_totals.exec_lists.fetch_add(1, std::memory_order_relaxed);
    }
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    static const bool sync_submit = std::getenv("TOLVENAR_SYNC_SUBMIT") != nullptr;
    if (sync_submit) {
        if (!vk_wait_reason) vk_wait_reason = "flush";
        vk_wait_seq(vk_pending_seq() - 1);
    }
}

uint64_t backend_present_fenced_sync(uint64_t texture)
{
    backend_present(texture);
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    return renderer_fence_seq();
}

// The counters are copied together under the queue mutex so they agree with each other; the
// worker's label is read without it.
void backend_stall_report(FILE *out)
{
    uint64_t tail, head;
    int32_t presents;
    {
        std::lock_guard<std::mutex> lock(g_rq.mu);
        tail = g_rq.tail;
        head = g_rq.head;
        presents = g_rq.presents;
    }
    const char *where = g_rq_where.load(std::memory_order_relaxed);
    const uint64_t since = g_rq_where_ns.load(std::memory_order_relaxed);
    // secs stays 0 until the worker has published a label.
    const double secs = since ? (double)(plat_now_ns() - since) / 1e9 : 0.0;
    int32_t build_queued = 0, build_busy = 0, translations = 0;
    vk_build_queue_counts(&build_queued, &build_busy, &translations);
    std::fprintf(out,
                 "[stall] render worker: %s (for %.1f s); jobs run %llu, queued %llu, presents queued %d; submissions "
                 "%llu; build jobs queued %d busy %d, translations queued %d\n",
                 where ? where : "?", secs, (unsigned long long)tail, (unsigned long long)head, presents,
                 (unsigned long long)(vk_pending_seq() - 1), build_queued, build_busy, translations);
}

// Only the worker thread publishes labels; calls from any other thread are ignored.
void vk_rq_at(const char *label)
{
    if (vk_is_render_worker) set_where(label);
}
}
