/* Shader workers, the translation worker and the build wait. Queue mutexes
 * are held only to link and unlink jobs; jobs run outside them. */
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"

std::atomic<int32_t> g_shader_jobs_queued{0};
std::atomic<int32_t> g_shader_jobs_running{0};
std::atomic<int32_t> g_translation_pending{0};

namespace {

constexpr int MAX_WORKERS = 16;
constexpr int64_t MB_PER_WORKER = 1600;

struct job {
    vk_job_fn fn;
    void *object;
    job *next;
};

struct fifo {
    job *head = nullptr, *tail = nullptr;
    void push(job *j)
    {
        j->next = nullptr;
        (tail ? tail->next : head) = j;
        tail = j;
    }
    job *pop()
    {
        job *j = head;
        if (j && !(head = j->next)) tail = nullptr;
        return j;
    }
    /* Unlinks the first job of the object, moving the tail when it was last. */
    job *take(void *object)
    {
        for (job *prev = nullptr, *j = head; j; prev = j, j = j->next) {
            if (j->object != object) continue;
            (prev ? prev->next : head) = j->next;
            if (tail == j) tail = prev;
            return j;
        }
        return nullptr;
    }
};

job *make_job(vk_job_fn fn, void *object)
{
    job *j = new (std::nothrow) job{fn, object, nullptr};
    if (!j) rt_fatal("FATAL: [vk] cannot allocate shader worker job\n");
    return j;
}

/* A queue's lock and signal. Never destroyed: the workers wait on them
 * until the process ends, and destroying a condition variable that has
 * waiters blocks the exiting thread. */
struct queue_sync {
    std::mutex lock;
    std::condition_variable cv;
};

/* The pool: main and background queues under one mutex. */
queue_sync &g_pool = *new queue_sync;
fifo g_main, g_background;
std::once_flag g_pool_started;
std::atomic<int> g_workers{0};

/* The translation queue with its own worker. */
queue_sync &g_xq = *new queue_sync;
fifo g_xlat;
std::once_flag g_xlat_started;
thread_local bool t_translation_worker = false;

thread_local bool t_inline = false;

std::atomic<uint64_t> g_wait_count{0};
std::atomic<uint64_t> g_wait_ns{0};
uint64_t g_last_wait_ns = 0;

void worker_setup();
void worker_loop();

void start_workers()
{
    const int cpus = plat_cpu_count();
    const int n = vk_shader_worker_count(std::getenv("TAVO_SHADER_WORKERS"), cpus, vk_ram_mb());
    std::fprintf(stderr, "[vk] %d shader workers (%d logical CPUs)\n", n, cpus);
    /* Each worker names itself and lowers its priority before the pool
     * counts it as started: on a busy machine a worker may not run for a
     * while, and the pool's threads must be what they say from the start. */
    std::latch ready(n);
    for (int i = 0; i < n; i++)
        std::thread([&ready] {
            worker_setup();
            ready.count_down();
            worker_loop();
        }).detach();
    ready.wait();
    g_workers.store(n);
}

void translation_worker()
{
    plat_thread_name("translator");
    plat_thread_background();
    t_translation_worker = true;
    for (;;) {
        job *j;
        {
            std::unique_lock<std::mutex> lk(g_xq.lock);
            g_xq.cv.wait(lk, [] { return g_xlat.head != nullptr; });
            j = g_xlat.pop();
        }
        j->fn(j->object);
        g_translation_pending.fetch_sub(1);
        delete j;
    }
}

/* Runs the queued translation of the object on this thread, if there is one. */
bool steal_translation(void *object)
{
    job *j;
    {
        std::lock_guard<std::mutex> lk(g_xq.lock);
        j = g_xlat.take(object);
    }
    if (!j) return false;
    j->fn(j->object);
    g_translation_pending.fetch_sub(1);
    delete j;
    return true;
}

/* The same for the main queue; its queued count drops before the job runs. */
bool steal_build(void *object)
{
    job *j;
    {
        std::lock_guard<std::mutex> lk(g_pool.lock);
        j = g_main.take(object);
    }
    if (!j) return false;
    g_shader_jobs_queued.fetch_sub(1);
    j->fn(j->object);
    delete j;
    return true;
}

void worker_setup()
{
    plat_thread_name("shader worker");
    plat_thread_background();
}

void worker_loop()
{
    for (;;) {
        job *j;
        bool main_job;
        {
            std::unique_lock<std::mutex> lk(g_pool.lock);
            g_pool.cv.wait(lk, [] { return g_main.head || g_background.head; });
            main_job = g_main.head != nullptr;
            if (main_job) {
                j = g_main.pop();
                g_shader_jobs_running.fetch_add(1);
                g_shader_jobs_queued.fetch_sub(1);
            } else {
                j = g_background.pop();
            }
        }
        j->fn(j->object);
        if (main_job) g_shader_jobs_running.fetch_sub(1);
        delete j;
    }
}

}  // namespace

extern "C" {

int vk_shader_worker_count(const char *env, int cpus, int64_t ram)
{
    int n = 0;
    if (env) {
        char *end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v >= 1) n = v > MAX_WORKERS ? MAX_WORKERS : (int)v;
    }
    if (n) return n;
    int a = cpus - 4 + (cpus < 7 ? 2 : 0);
    if (a < 1) a = 1;
    int64_t b = ram <= 0 ? 2 : ram / MB_PER_WORKER;
    if (b < 1) b = 1;
    n = a < b ? a : (int)b;
    return n > MAX_WORKERS ? MAX_WORKERS : n;
}

int vk_shader_workers_started(void) { return g_workers.load(); }

int64_t vk_ram_mb(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    return (int64_t)((unsigned long long)si.totalram * si.mem_unit / (1024ull * 1024ull));
}

int vk_sync_shaders(void)
{
    static const int sync = std::getenv("TOLVENAR_SYNC_SHADERS") != nullptr || diag_deterministic();
    return sync;
}

void vk_shader_jobs_inline(int on) { t_inline = on != 0; }

void vk_shader_job_post(vk_job_fn fn, void *object)
{
    if (vk_sync_shaders() || t_inline) {
        fn(object);
        return;
    }
    std::call_once(g_pool_started, start_workers);
    job *j = make_job(fn, object);
    g_shader_jobs_queued.fetch_add(1);
    {
        std::lock_guard<std::mutex> lk(g_pool.lock);
        g_main.push(j);
    }
    g_pool.cv.notify_one();
}

void vk_background_job_post(vk_job_fn fn, void *object)
{
    std::call_once(g_pool_started, start_workers);
    job *j = make_job(fn, object);
    {
        std::lock_guard<std::mutex> lk(g_pool.lock);
        g_background.push(j);
    }
    g_pool.cv.notify_one();
}

void vk_shader_worker(void)
{
    worker_setup();
    worker_loop();
}

void vk_translation_job_post(vk_job_fn fn, void *object)
{
    std::call_once(g_xlat_started, [] { std::thread(translation_worker).detach(); });
    job *j = make_job(fn, object);
    {
        std::lock_guard<std::mutex> lk(g_xq.lock);
        g_xlat.push(j);
        g_translation_pending.fetch_add(1);
    }
    g_xq.cv.notify_one();
}

int vk_is_translation_worker(void) { return t_translation_worker; }

int vk_build_wait(const uint32_t *state, void *object)
{
    static const bool no_wait = std::getenv("TOLVENAR_ASYNC_SKIP") != nullptr;
    g_last_wait_ns = 0;
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 0 && !no_wait) {
        const uint64_t start = plat_now_ns();
        vk_rq_at("waiting for a shader / pipeline build");
        while (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 0) {
            if (steal_translation(object) || steal_build(object)) continue;
            // A prebuilt pipeline's build waits in a prewarm queue until its
            // program is ready: move it on, or nothing would ever run it.
            if (vk_prewarm_queued()) vk_build_sweep();
            sched_yield();
        }
        vk_rq_at("recording a command list");
        g_last_wait_ns = plat_now_ns() - start;
        g_wait_count.fetch_add(1);
        g_wait_ns.fetch_add(g_last_wait_ns);
    }
    return __atomic_load_n(state, __ATOMIC_ACQUIRE) == 1;
}

void vk_build_wait_totals(uint64_t *count, uint64_t *total_ns)
{
    *count = g_wait_count.load();
    *total_ns = g_wait_ns.load();
}

uint64_t vk_build_wait_last_ns(void) { return g_last_wait_ns; }

void vk_build_queue_counts(int32_t *build_queued, int32_t *build_busy, int32_t *translations_queued)
{
    *build_queued = g_shader_jobs_queued.load();
    *build_busy = g_shader_jobs_running.load();
    *translations_queued = g_translation_pending.load();
}

}  // extern "C"
